#include "job_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "files.h"
#include "platform.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kJobFileLife = 120s;
// How many random names a job file tries before its folder counts as full.
constexpr int kMaxNameTries = 1000;

// Job files whose removal is still to come, in the order they fall due (every file has the same
// life, so that is the order of writing), served by one timer thread for the whole process,
// started with the first file. Never destroyed, so that the timer, which nobody waits for, never
// meets a destroyed lock while the process ends.
struct Pending {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> due;
  bool timerRunning = false;
  // When each job folder was last swept of old files.
  std::map<std::string, std::chrono::steady_clock::time_point> swept;
  // The mkdtemp folder that jobs went to when the usual one was taken (only ever touched by the
  // thread that writes jobs).
  std::string madeFolder;
};

Pending& pending() {
  static Pending* p = new Pending;
  return *p;
}

// The timer: removes each file when its time has come, and sleeps while none is due.
void removeWhenDue() {
  Pending& p = pending();
  std::unique_lock lock(p.mu);
  for (;;) {
    if (p.due.empty()) {
      p.wake.wait(lock);
    } else if (auto next = p.due.front().first; std::chrono::steady_clock::now() < next) {
      p.wake.wait_until(lock, next);
    } else {
      ::unlink(p.due.front().second.c_str());
      p.due.pop_front();
    }
  }
}

// Opens an existing folder when it is a real folder of this user that nobody else may enter;
// -1 for anything else (missing, a link, not a folder, someone else's, open to others).
int openPrivateFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

bool isPrivateFolder(const std::string& folder) {
  if (folder.empty()) return false;
  int fd = openPrivateFolder(folder);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Opens the job folder, creating it with its parents (mode 0700) when missing, and refusing one
// that is not a private folder of this user: files written there must be out of every other
// user's reach.
Result<int> openJobFolder(const std::string& folder) {
  if (Done made = makeDirs(folder, 0700); !made) return std::unexpected(made.error());
  int fd = openPrivateFolder(folder);
  if (fd < 0) return fail("job folder " + folder + " is not a private folder of this user");
  return fd;
}

bool tmpdirSet() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp;
}

// Without TMPDIR, job files go to shared /tmp under a name of this user's, which anyone may take
// first. A folder of such a name that is not this user's own is left alone; the files then go to
// a fresh folder "label-helper-<uid>-XXXXXX" made by mkdtemp, which later processes find again.
std::string userTmpFolder() { return "/tmp/label-helper-" + std::to_string(::geteuid()); }

// This user's private mkdtemp folders in /tmp.
std::vector<std::string> userTmpFolders() {
  std::vector<std::string> found;
  const std::string prefix = "label-helper-" + std::to_string(::geteuid()) + "-";
  DIR* dir = ::opendir("/tmp");
  if (!dir) return found;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    std::string path = "/tmp/" + std::string(name);
    if (int fd = openPrivateFolder(path); fd >= 0) {
      ::close(fd);
      found.push_back(std::move(path));
    }
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

struct OpenFolder {
  std::string path;
  int fd = -1;
};

// The folder that a new job file goes to, open. jobFolder() when it is fit; without TMPDIR (whose
// folder is used as it stands or not at all) the per-user folder in /tmp, then one of this user's
// mkdtemp folders, then a new one.
Result<OpenFolder> openFolderForJob() {
  const std::string preferred = jobFolder();
  Result<int> fd = openJobFolder(preferred);
  if (fd) return OpenFolder{preferred, *fd};
  if (tmpdirSet()) return std::unexpected(fd.error());

  if (const std::string own = userTmpFolder(); own != preferred) {
    if (Result<int> ownFd = openJobFolder(own)) return OpenFolder{own, *ownFd};
  }
  // The folder found or made for an earlier job of this process comes first: /tmp is read only
  // when there is none yet.
  std::string& last = pending().madeFolder;
  if (!last.empty()) {
    if (int lastFd = openPrivateFolder(last); lastFd >= 0) return OpenFolder{last, lastFd};
  }
  for (const std::string& made : userTmpFolders()) {
    if (int madeFd = openPrivateFolder(made); madeFd >= 0) {
      last = made;
      return OpenFolder{made, madeFd};
    }
  }
  std::string made = userTmpFolder() + "-XXXXXX";
  if (!::mkdtemp(made.data())) return fail(osError("mkdir", made, errno));
  int madeFd = openPrivateFolder(made);
  if (madeFd < 0) return fail("job folder " + made + " is not a private folder of this user");
  last = made;
  return OpenFolder{made, madeFd};
}

bool isJobFileName(std::string_view name) {
  if (name.size() < 9 || !name.starts_with("job-")) return false;
  if (!name.ends_with(".pdf") && !name.ends_with(".bin")) return false;
  std::string_view digits = name.substr(4, name.size() - 8);
  return digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// Removes job files that outlived their 120 s, left by runs that ended before their removal.
void sweepOldJobFiles(int folderFd) {
  int fd = ::dup(folderFd);
  if (fd < 0) return;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  const auto now = std::chrono::system_clock::now();
  while (dirent* e = ::readdir(dir)) {
    if (!isJobFileName(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(folderFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto written = std::chrono::system_clock::from_time_t(st.st_mtime);
    if (now - written > kJobFileLife) ::unlinkat(folderFd, e->d_name, 0);
  }
  ::closedir(dir);
}

// True at most once per job-file life for each folder: left-over files of earlier runs are
// looked for now and then, not at every job (a folder of thousands of recent files would make
// every job pay for reading them all).
bool sweepDue(const std::string& folder) {
  Pending& p = pending();
  std::lock_guard lock(p.mu);
  const auto now = std::chrono::steady_clock::now();
  auto [it, first] = p.swept.try_emplace(folder, now);
  if (!first && now - it->second < kJobFileLife) return false;
  it->second = now;
  return true;
}

std::string randomDigits() {
  static std::mt19937_64 gen{std::random_device{}()};
  return std::to_string(gen() % 10'000'000'000ull);
}

}  // namespace

std::string jobFolder() {
  std::string base;
  if (tmpdirSet()) {
    base = std::getenv("TMPDIR");
  } else if (std::string runtime = userRuntimeDir(); isPrivateFolder(runtime)) {
    base = runtime;
  } else {
    return userTmpFolder();
  }
  std::string folder = (std::filesystem::path(base) / "label-helper").lexically_normal().string();
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  return folder;
}

Result<std::string> tempFile(std::string_view suffix, std::string_view data) {
  Result<OpenFolder> opened = openFolderForJob();
  if (!opened) return std::unexpected(opened.error());
  const std::string& folder = opened->path;
  const int folderFd = opened->fd;
  if (sweepDue(folder)) sweepOldJobFiles(folderFd);

  Result<NewFile> made = createNew(folderFd, 0600, kMaxNameTries, [&](int) {
    return Result<std::string>("job-" + randomDigits() + std::string(suffix));
  });
  if (!made || made->fd < 0) {
    ::close(folderFd);
    if (!made) return std::unexpected(made.error());
    return fail(osError("open", folder + "/" + made->name, made->err));
  }
  const std::string& name = made->name;
  const int fd = made->fd;

  const std::string path = folder + "/" + name;
  Done written = writeAll(fd, path, data);
  ::close(fd);
  if (!written) {
    // A file that never held the whole job is of no use to anyone: it goes at once.
    ::unlinkat(folderFd, name.c_str(), 0);
    ::close(folderFd);
    return std::unexpected(written.error());
  }
  ::close(folderFd);
  return path;
}

void cleanupLater(const std::string& path) {
  Pending& p = pending();
  std::lock_guard lock(p.mu);
  p.due.emplace_back(std::chrono::steady_clock::now() + kJobFileLife, path);
  if (!p.timerRunning) {
    try {
      std::thread(removeWhenDue).detach();
      p.timerRunning = true;
    } catch (const std::system_error&) {
      // No thread to be had: the file stays registered and goes when the host ends, or with a
      // later job, which tries again to start the timer.
    }
  }
  p.wake.notify_one();
}

void removePendingJobFiles() {
  Pending& p = pending();
  std::lock_guard lock(p.mu);
  for (const auto& [when, path] : p.due) ::unlink(path.c_str());
  p.due.clear();
}

void sweepJobFolders() {
  std::vector<std::string> folders = {jobFolder()};
  if (!tmpdirSet()) {
    if (userTmpFolder() != folders[0]) folders.push_back(userTmpFolder());
    for (std::string& made : userTmpFolders()) folders.push_back(std::move(made));
  }
  for (const std::string& folder : folders) {
    int fd = openPrivateFolder(folder);
    if (fd < 0) continue;
    sweepOldJobFiles(fd);
    ::close(fd);
  }
}
