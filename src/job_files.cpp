#include "job_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "files.h"
#include "mutex.h"
#include "platform.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kJobFileLife = 120s;
// How many random names a job file tries before its folder counts as full.
constexpr int kMaxNameTries = 1000;

// A folder's listing, closed when it goes.
struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, CloseDir>;

// Opens an existing folder when it is a real folder of this user that nobody else may enter;
// no descriptor for anything else (missing, a link, not a folder, someone else's, open to others).
Fd openPrivateFolder(const std::string& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Fd();
  }
  return fd;
}

bool isPrivateFolder(const std::string& folder) {
  return !folder.empty() && openPrivateFolder(folder).valid();
}

// Opens the job folder, creating it with its parents (mode 0700) when missing, and refusing one
// that is not a private folder of this user: files written there must be out of every other
// user's reach.
Result<Fd> openJobFolder(const std::string& folder) {
  if (Done made = makeDirs(folder, 0700); !made) return std::unexpected(made.error());
  Fd fd = openPrivateFolder(folder);
  if (!fd.valid()) return fail("job folder " + folder + " is not a private folder of this user");
  return fd;
}

// TMPDIR as a folder path without "." parts or trailing slashes; empty when unset or empty.
std::string tmpdir() {
  const char* tmp = std::getenv("TMPDIR");
  if (!tmp || !*tmp) return "";
  std::string folder = std::filesystem::path(tmp).lexically_normal().string();
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  return folder;
}

// Whether other users may create names in a folder: it is someone else's, or writable by its
// group or by all (as /tmp is, sticky bit or not). A missing folder is made by this user, private.
bool sharedFolder(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return false;
  return st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The shared folder in which job files go under a name of this user's, which anyone may take
// first: TMPDIR when it names such a folder (TMPDIR=/tmp), /tmp when TMPDIR is unset. Empty for a
// TMPDIR of this user's own, which is used as it stands or not at all.
std::string sharedBase() {
  std::string tmp = tmpdir();
  if (tmp.empty()) return "/tmp";
  return sharedFolder(tmp) ? tmp : "";
}

// This user's folder in a shared one, "label-helper-<uid>". A folder of that name that is not
// this user's own is left alone; the files then go to a fresh folder "label-helper-<uid>-XXXXXX"
// beside it, made by mkdtemp, which later processes find again.
std::string userFolderIn(const std::string& base) {
  return (base == "/" ? "" : base) + "/label-helper-" + std::to_string(::geteuid());
}

// This user's private mkdtemp folders in a shared folder.
std::vector<std::string> userMadeFolders(const std::string& base) {
  std::vector<std::string> found;
  const std::string prefix = "label-helper-" + std::to_string(::geteuid()) + "-";
  DirStream dir(::opendir(base.c_str()));
  if (!dir) return found;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    std::string path = (base == "/" ? "" : base) + "/" + std::string(name);
    if (openPrivateFolder(path).valid()) found.push_back(std::move(path));
  }
  std::sort(found.begin(), found.end());
  return found;
}

struct OpenFolder {
  std::string path;
  Fd fd;
};

// The folder that a new job file goes to, open. jobFolder() when it is fit; unless TMPDIR names a
// folder of this user's own (used as it stands or not at all), the per-user folder in the shared
// one (TMPDIR's or /tmp), then one of this user's mkdtemp folders there, then a new one. last is
// the folder found or made for an earlier job of this process, and is set to the one found or made
// now.
Result<OpenFolder> openFolderForJob(std::string& last) {
  const std::string preferred = jobFolder();
  Result<Fd> fd = openJobFolder(preferred);
  if (fd) return OpenFolder{preferred, std::move(*fd)};
  const std::string base = sharedBase();
  if (base.empty()) return std::unexpected(fd.error());

  if (const std::string own = userFolderIn(base); own != preferred) {
    if (Result<Fd> ownFd = openJobFolder(own)) return OpenFolder{own, std::move(*ownFd)};
  }
  // The folder found or made for an earlier job of this process comes first: /tmp is read only
  // when there is none yet.
  if (!last.empty()) {
    if (Fd lastFd = openPrivateFolder(last); lastFd.valid()) {
      return OpenFolder{last, std::move(lastFd)};
    }
  }
  for (const std::string& made : userMadeFolders(base)) {
    if (Fd madeFd = openPrivateFolder(made); madeFd.valid()) {
      last = made;
      return OpenFolder{made, std::move(madeFd)};
    }
  }
  std::string made = userFolderIn(base) + "-XXXXXX";
  if (!::mkdtemp(made.data())) return fail(osError("mkdir", made, errno));
  Fd madeFd = openPrivateFolder(made);
  if (!madeFd.valid()) return fail("job folder " + made + " is not a private folder of this user");
  last = made;
  return OpenFolder{made, std::move(madeFd)};
}

bool isJobFileName(std::string_view name) {
  if (name.size() < 9 || !name.starts_with("job-")) return false;
  if (!name.ends_with(".pdf") && !name.ends_with(".bin")) return false;
  std::string_view digits = name.substr(4, name.size() - 8);
  return digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// Removes job files that outlived their 120 s, left by runs that ended before their removal.
void sweepOldJobFiles(int folderFd) {
  // The listing takes a descriptor of its own, which it closes.
  Fd copy(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return;
  DirStream dir(::fdopendir(copy.get()));
  if (!dir) return;
  copy.release();
  const auto now = std::chrono::system_clock::now();
  while (dirent* e = ::readdir(dir.get())) {
    if (!isJobFileName(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(folderFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto written = std::chrono::system_clock::from_time_t(st.st_mtime);
    if (now - written > kJobFileLife) ::unlinkat(folderFd, e->d_name, 0);
  }
}

// True at most once per job-file life for each folder: left-over files of earlier runs are
// looked for now and then, not at every job (a folder of thousands of recent files would make
// every job pay for reading them all).
bool sweepDue(std::map<std::string, SteadyTime>& swept, const std::string& folder, SteadyTime now) {
  auto [it, first] = swept.try_emplace(folder, now);
  if (!first && now - it->second < kJobFileLife) return false;
  it->second = now;
  return true;
}

// Sweeps the job files older than 120 s from this user's job folders: the one jobFolder() names
// and this user's other folders in the shared folder (TMPDIR when others may write to it, /tmp
// when TMPDIR is unset). Creates nothing.
void sweepJobFolders() {
  std::vector<std::string> folders = {jobFolder()};
  if (const std::string base = sharedBase(); !base.empty()) {
    if (userFolderIn(base) != folders[0]) folders.push_back(userFolderIn(base));
    for (std::string& made : userMadeFolders(base)) folders.push_back(std::move(made));
  }
  for (const std::string& folder : folders) {
    if (Fd fd = openPrivateFolder(folder); fd.valid()) sweepOldJobFiles(fd.get());
  }
}

}  // namespace

std::string jobFolder() {
  std::string base;
  if (std::string tmp = tmpdir(); !tmp.empty()) {
    if (sharedFolder(tmp)) return userFolderIn(tmp);
    base = tmp;
  } else if (std::string runtime = userRuntimeDir(); isPrivateFolder(runtime)) {
    base = runtime;
  } else {
    return userFolderIn("/tmp");
  }
  std::string folder = (std::filesystem::path(base) / "label-helper").lexically_normal().string();
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  return folder;
}

// What a JobFiles holds, behind one lock.
struct JobFiles::State {
  explicit State(SteadyClock clock) : now(std::move(clock)) {}

  const SteadyClock now;
  Mutex mu;
  CondVar wake{&mu};
  // Job files whose removal is still to come, in the order they fall due (every file has the
  // same life, so that is the order of creation). A file is here from the moment it is created.
  std::deque<std::pair<SteadyTime, std::string>> due GUARDED_BY(mu);
  std::thread timer GUARDED_BY(mu);  // started with the first file
  bool stopped GUARDED_BY(mu) = false;
  bool ending GUARDED_BY(mu) = false;  // the timer is to return
  // When each job folder was last swept of old files.
  std::map<std::string, SteadyTime> swept GUARDED_BY(mu);
  // The mkdtemp folder that jobs went to when the usual one was taken.
  std::string madeFolder GUARDED_BY(mu);
  // The source of the names' random digits, seeded at the first job. One generator may not be
  // drawn from by two threads at once: it is drawn from under the lock only.
  std::optional<std::mt19937_64> names GUARDED_BY(mu);

  // Removes the files whose time has come by now, the first of them first.
  void removeDueBy(SteadyTime now) REQUIRES(mu) {
    while (!due.empty() && due.front().first <= now) {
      ::unlink(due.front().second.c_str());
      due.pop_front();
    }
  }
};

JobFiles::JobFiles(SteadyClock now) : state_(std::make_unique<State>(std::move(now))) {}

// The timer is joined without the lock, which it needs to return; no write, which could start
// it, runs any more while the object is destroyed.
JobFiles::~JobFiles() {
  State& s = *state_;
  {
    MutexLock lock(&s.mu);
    s.ending = true;
  }
  s.wake.signalAll();
  if (s.timer.joinable()) s.timer.join();
}

// The timer: removes each file when its time has come, and sleeps while none is due, for what
// is left of the first file's life by the object's clock. A test whose clock stands still until
// it moves it calls removeDue itself.
void JobFiles::removeWhenDue() {
  State& s = *state_;
  MutexLock lock(&s.mu);
  while (!s.ending) {
    const SteadyTime now = s.now();
    s.removeDueBy(now);
    if (s.due.empty()) {
      s.wake.wait();
    } else {
      s.wake.waitFor(s.due.front().first - now);
    }
  }
}

void JobFiles::removeDue() {
  State& s = *state_;
  MutexLock lock(&s.mu);
  s.removeDueBy(s.now());
}

Result<std::string> JobFiles::write(std::string_view suffix, std::string_view data) {
  return writeWith(suffix, [data](const Sink& sink) { return sink(data); });
}

namespace {

// Gathers the pieces of a job file into writes of kBufferSize bytes; what is left of a piece at
// least that long, once the gathered bytes are topped up and written, goes to the file as it is.
class BufferedFile {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;

  // stopped: whether the job files were stopped, asked before each write.
  BufferedFile(int fd, const std::string& path, std::function<bool()> stopped)
      : fd_(fd), path_(path), stopped_(std::move(stopped)) {}

  Done put(std::string_view bytes) {
    if (buffer_.size() + bytes.size() < kBufferSize) {
      buffer_ += bytes;
      return {};
    }
    if (!buffer_.empty()) {
      const size_t room = kBufferSize - buffer_.size();
      buffer_ += bytes.substr(0, room);
      bytes.remove_prefix(room);
      if (Done d = flush(); !d) return d;
    }
    if (bytes.size() >= kBufferSize) return writeNow(bytes);
    buffer_ += bytes;
    return {};
  }

  Done flush() {
    Done d = buffer_.empty() ? Done() : writeNow(buffer_);
    buffer_.clear();
    return d;
  }

 private:
  Done writeNow(std::string_view bytes) {
    if (stopped_()) return fail(ErrorKind::kStopping, "the helper is stopping");
    return writeAll(fd_, path_, bytes);
  }

  const int fd_;
  const std::string& path_;
  const std::function<bool()> stopped_;
  std::string buffer_;
};

}  // namespace

Result<std::string> JobFiles::writeWith(std::string_view suffix,
                                        const std::function<Done(const Sink&)>& fill) {
  State& s = *state_;
  std::string name, path;
  Fd file, folderFd;
  {
    // The file is created and registered under the lock that stop() takes, so that a stop
    // either comes first (and no file is made) or finds the file and removes it.
    MutexLock lock(&s.mu);
    if (s.stopped) return fail(ErrorKind::kStopping, "the helper is stopping");
    Result<OpenFolder> opened = openFolderForJob(s.madeFolder);
    if (!opened) return std::unexpected(opened.error());
    const std::string& folder = opened->path;
    folderFd = std::move(opened->fd);
    if (sweepDue(s.swept, folder, s.now())) sweepOldJobFiles(folderFd.get());

    if (!s.names) s.names.emplace(std::random_device{}());
    std::mt19937_64& names = *s.names;  // drawn from below, with the lock still held
    Result<NewFile> made = createNew(folderFd.get(), 0600, kMaxNameTries, [&](int) {
      return Result<std::string>("job-" + std::to_string(names() % 10'000'000'000ull) +
                                 std::string(suffix));
    });
    if (!made) return std::unexpected(made.error());
    if (!made->fd.valid()) return fail(osError("open", folder + "/" + made->name, made->err));
    name = made->name;
    file = std::move(made->fd);
    path = folder + "/" + name;
    s.due.emplace_back(s.now() + kJobFileLife, path);
    if (!s.timer.joinable()) {
      try {
        s.timer = std::thread(&JobFiles::removeWhenDue, this);
      } catch (const std::system_error&) {
        // No thread to be had: the file stays registered and goes when the object is stopped,
        // or with a later job, which tries again to start the timer.
      }
    }
  }
  s.wake.signal();

  BufferedFile out(file.get(), path, [&s] {
    MutexLock lock(&s.mu);
    return s.stopped;
  });
  Done written = fill([&out](std::string_view bytes) { return out.put(bytes); });
  if (written) written = out.flush();
  if (!file.close() && written) written = fail(osError("close", path, errno));
  MutexLock lock(&s.mu);
  if (!written) {
    // A file that never held the whole job is of no use to anyone: it goes at once.
    ::unlinkat(folderFd.get(), name.c_str(), 0);
    std::erase_if(s.due, [&](const auto& d) { return d.second == path; });
  }
  if (!written) return std::unexpected(written.error());
  // A stop that came during the write has removed the file.
  if (s.stopped) return fail(ErrorKind::kStopping, "the helper is stopping");
  return path;
}

void JobFiles::stop() {
  State& s = *state_;
  {
    MutexLock lock(&s.mu);
    s.stopped = true;
    for (const auto& [when, path] : s.due) ::unlink(path.c_str());
    s.due.clear();
  }
  sweepJobFolders();
}
