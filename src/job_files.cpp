#include "job_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <thread>

#include "files.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kJobFileLife = 120s;

// Job files whose delayed removal is still to come. Never destroyed, so that a removal thread
// that wakes while the process ends never meets a destroyed lock.
struct Pending {
  std::mutex mu;
  std::set<std::string> paths;
};

Pending& pending() {
  static Pending* p = new Pending;
  return *p;
}

// Opens the job folder, refusing one that is a link, not a folder, not this user's or open to
// others: files written there must be out of every other user's reach.
Result<int> openJobFolder(const std::string& folder) {
  if (Done made = makeDirs(folder, 0700); !made) return std::unexpected(made.error());
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    if (fd >= 0) ::close(fd);
    return fail("job folder " + folder + " is not a private folder of this user");
  }
  return fd;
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

std::string randomDigits() {
  static std::mt19937_64 gen{std::random_device{}()};
  return std::to_string(gen() % 10'000'000'000ull);
}

}  // namespace

std::string jobFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path base = (tmp && *tmp) ? tmp : "/tmp";
  std::string folder = (base / "label-helper").lexically_normal().string();
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  return folder;
}

Result<std::string> tempFile(std::string_view suffix, std::string_view data) {
  const std::string folder = jobFolder();
  Result<int> folderFd = openJobFolder(folder);
  if (!folderFd) return std::unexpected(folderFd.error());
  sweepOldJobFiles(*folderFd);

  std::string name;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    name = "job-" + randomDigits() + std::string(suffix);
    fd = ::openat(*folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
    if (fd < 0 && (errno != EEXIST || attempt > 1000)) {
      int err = errno;
      ::close(*folderFd);
      return fail(osError("open", folder + "/" + name, err));
    }
  }

  const std::string path = folder + "/" + name;
  Done written = writeAll(fd, path, data);
  ::close(fd);
  if (!written) {
    // A file that never held the whole job is of no use to anyone: it goes at once.
    ::unlinkat(*folderFd, name.c_str(), 0);
    ::close(*folderFd);
    return std::unexpected(written.error());
  }
  ::close(*folderFd);
  return path;
}

void cleanupLater(const std::string& path) {
  {
    std::lock_guard lock(pending().mu);
    pending().paths.insert(path);
  }
  try {
    std::thread([path] {
      std::this_thread::sleep_for(kJobFileLife);
      std::lock_guard lock(pending().mu);
      ::unlink(path.c_str());
      pending().paths.erase(path);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the file stays registered and goes when the host ends, or with the
    // sweep of a later job.
  }
}

void removePendingJobFiles() {
  std::lock_guard lock(pending().mu);
  for (const std::string& path : pending().paths) ::unlink(path.c_str());
  pending().paths.clear();
}
