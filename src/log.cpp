#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

#include "files.h"

Logger::~Logger() { close(); }

Logger::Logger(Logger&& other) noexcept : fd_(other.fd_), owned_(other.owned_) {
  other.fd_ = -1;
  other.owned_ = false;
}

Logger& Logger::operator=(Logger&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

Logger Logger::toFile(const std::string& path) {
  Logger logger;
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, 0644);
  if (fd < 0 && errno == ENOENT) {
    // The folders are made only when they are missing, which spares every later start the
    // work. When they cannot be made the host runs without a log.
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && makeDirs(path.substr(0, slash), 0755)) {
      fd = ::open(path.c_str(), kFlags, 0644);
    }
  }
  if (fd >= 0) {
    logger.fd_ = fd;
    logger.owned_ = true;
  }
  return logger;
}

void Logger::close() {
  if (owned_ && fd_ >= 0) ::close(fd_);
  fd_ = -1;
  owned_ = false;
}

std::string logLine(long long unixSeconds, std::string_view message) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm;
  localtime_r(&t, &tm);
  char stamp[64];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(stamp, n > 0 ? static_cast<size_t>(n) : 0);
  line.append(message);
  if (!line.ends_with('\n')) line.push_back('\n');
  return line;
}

void Logger::log(std::string_view message) const {
  if (fd_ < 0) return;
  std::string line = logLine(static_cast<long long>(std::time(nullptr)), message);
  // One write per line keeps lines whole when several threads log; an O_APPEND write to a
  // regular file is not cut short in practice, and a failed log write has nowhere to go.
  ssize_t n;
  do {
    n = ::write(fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}
