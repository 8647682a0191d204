#include "log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "files.h"
#include "mutex.h"
#include "text.h"

Logger::Logger(Logger&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), owned_(std::move(other.owned_)) {}

Logger& Logger::operator=(Logger&& other) noexcept {
  if (this != &other) {
    owned_ = std::move(other.owned_);  // closes the file this logger opened
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

namespace {

// Writes one line of the log: the line for now, in one write.
void writeLine(int fd, std::string_view message) {
  std::string line = logLine(static_cast<long long>(std::time(nullptr)), message);
  // One write per line keeps lines whole when several threads log; an O_APPEND write to a
  // regular file is not cut short in practice, and a failed log write has nowhere to go.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

// Whether path names the file st describes.
bool names(const std::string& path, const struct stat& st) {
  struct stat now {};
  return ::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// Opens the log for appending the way a file in a folder that others might reach is opened: never
// through a link, never waiting on a FIFO or device (O_NONBLOCK), and only when what stands there
// is a regular file of this user's; none for anything else. st is the file's state.
Fd openOwnLog(const std::string& path, struct stat& st) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  Fd fd(::open(path.c_str(), kFlags, 0644));
  if (!fd.valid() && errno == ENOENT) {
    // The folders are made only when they are missing, which spares every later start the
    // work. When they cannot be made the host runs without a log.
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && makeDirs(path.substr(0, slash), 0755)) {
      fd.reset(::open(path.c_str(), kFlags, 0644));
    }
  }
  if (!fd.valid()) return {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return {};
  // Writes to a regular file never wait anyway; the flag goes so that none is ever cut short.
  ::fcntl(fd.get(), F_SETFL, O_APPEND);
  return fd;
}

// Moves a log that has reached kLogLimit aside to path.1 (replacing the one moved before), and
// opens a new one in its place. The move is made under a lock on the old file and only while
// path still names it, so that of two hosts starting together one moves it and the other finds
// the new log. A lock already taken, by whoever, skips the move: the log is then moved at a later
// start. When the move fails while path still names the log (a folder stands at path.1, which
// rename cannot replace with a file), the log is emptied instead, so that it never grows without
// bound, and its first line says why; hosts that still write to it go on at its new end.
Fd rotateLog(const std::string& path, Fd fd, struct stat& st) {
  if (st.st_size < kLogLimit || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fd;
  const std::string aside = path + ".1";
  bool moved = false;
  int err = 0;
  if (names(path, st)) {
    moved = ::rename(path.c_str(), aside.c_str()) == 0;
    if (!moved) err = errno;
  }
  if (err != 0 && names(path, st)) {
    std::string why =
        "log: cannot move to " + aside.substr(aside.rfind('/') + 1) + ": " + std::strerror(err);
    if (::ftruncate(fd.get(), 0) == 0) {
      st.st_size = 0;
      why += "; the full log was emptied";
    } else {
      why += "; nor can it be emptied: " + std::string(std::strerror(errno));
    }
    writeLine(fd.get(), why);
    ::flock(fd.get(), LOCK_UN);
    return fd;
  }
  struct stat now {};
  bool replaced = !moved && ::lstat(path.c_str(), &now) == 0 &&
                  (now.st_dev != st.st_dev || now.st_ino != st.st_ino);
  if (!moved && !replaced) {
    ::flock(fd.get(), LOCK_UN);
    return fd;
  }
  // The old log is closed, which releases the lock, only once the new one is open.
  Fd fresh = openOwnLog(path, now);
  fd.reset();
  if (fresh.valid()) st = now;
  return fresh;
}

}  // namespace

Logger Logger::toFile(const std::string& path) {
  Logger logger;
  if (path.empty()) return logger;
  struct stat st {};
  Fd fd = openOwnLog(path, st);
  if (fd.valid()) fd = rotateLog(path, std::move(fd), st);
  if (fd.valid()) {
    logger.fd_ = fd.get();
    logger.owned_ = std::move(fd);
  }
  return logger;
}

void Logger::close() {
  owned_.reset();
  fd_ = -1;
}

std::string logLine(long long unixSeconds, std::string_view message) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm;
  localtime_r(&t, &tm);
  char stamp[64];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(stamp, n > 0 ? static_cast<size_t>(n) : 0);
  // Messages carry texts from outside (a refused caller's arguments, a fault's description):
  // written escaped, no line break or escape sequence of theirs can forge or hide a line.
  if (message.ends_with('\n')) message.remove_suffix(1);
  line += showable(message);
  line.push_back('\n');
  return line;
}

void Logger::log(std::string_view message) const {
  if (fd_ >= 0) writeLine(fd_, message);
}

namespace {

// The record log, with the lock that keeps it from being cleared, and the host's log closed,
// while a record is being written. Never destroyed: a thread may still record after main returns.
struct RecordLog {
  Mutex mu;
  const Logger* log GUARDED_BY(mu) = nullptr;
};

RecordLog& recordLog() {
  static RecordLog* r = new RecordLog;
  return *r;
}

}  // namespace

void setRecordLog(const Logger* log) {
  RecordLog& r = recordLog();
  MutexLock lock(&r.mu);
  r.log = log;
}

void recordToLog(std::string_view message) {
  RecordLog& r = recordLog();
  MutexLock lock(&r.mu);
  if (r.log) r.log->log(message);
}

std::string printRecord(std::string_view printer, std::string_view jobId, std::string_view size,
                        std::string_view key) {
  return std::string(kPrintRecordPrefix) + quote(printer) + ": job " + std::string(jobId) + ", " +
         std::string(size) + ", " + (key.empty() ? std::string("no key") : "key " + quote(key));
}
