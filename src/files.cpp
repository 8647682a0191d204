#include "files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace {

// How many random names replaceFile tries before it gives up on a folder full of them.
constexpr int kMaxTempTries = 16;

// Reads fd to its end; nothing when a read fails.
std::optional<std::string> readAll(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// A name beside path that nobody can guess: ".<name>.<16 hex digits>" in path's folder.
Result<std::string> tempNameBeside(const std::string& path) {
  unsigned char random[8];
  if (::getentropy(random, sizeof random) != 0) return fail(osError("getentropy", path, errno));
  static constexpr char kHex[] = "0123456789abcdef";
  size_t slash = path.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::string temp = path.substr(0, base) + "." + path.substr(base) + ".";
  for (unsigned char b : random) {
    temp += kHex[b >> 4];
    temp += kHex[b & 15];
  }
  return temp;
}

// The whole content of the file open on fd; empty when it cannot be read.
std::string readWhole(const Fd& fd) {
  std::optional<std::string> text = readAll(fd.get());
  return text ? std::move(*text) : std::string();
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool Fd::close() { return ::close(release()) == 0; }

std::string osError(std::string_view what, std::string_view path, int err) {
  std::string text(what);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(err);
  return text;
}

Done makeDirs(const std::string& dir, mode_t mode) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), mode) == 0 || errno == EEXIST) continue;
    return fail(osError("mkdir", part, errno));
  }
  return {};
}

Done makeFolder(const std::string& dir) {
  if (Done made = makeDirs(dir, 0755); !made) return made;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fail(osError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return fail(osError("mkdir", dir, ENOTDIR));
  return {};
}

Done writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && path.empty()) return fail(std::string("write: ") + std::strerror(errno));
    if (n < 0) return fail(osError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Done writeFile(const std::string& path, std::string_view data, int flags) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644));
  if (!fd.valid()) return fail(osError("open", path, errno));
  Done written = writeAll(fd.get(), path, data);
  if (!fd.close() && written) written = fail(osError("close", path, errno));
  return written;
}

Result<Fd> openOwnFolder(const std::string& dir) {
  // O_NOFOLLOW: a link at dir is never followed (the open fails, and lstat tells why).
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return fail("refusing " + dir + ": it is a symbolic link");
    }
    return fail(osError("open", dir, err));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(osError("stat", dir, errno));
  if (st.st_uid != ::geteuid()) return fail("refusing " + dir + ": it belongs to another user");
  return fd;
}

bool inFolder(std::string_view path, std::string_view folder) {
  if (folder.empty() || !path.starts_with(folder)) return false;
  return path.size() == folder.size() || folder.ends_with('/') || path[folder.size()] == '/';
}

Result<Fd> openOwnFolderIn(const std::string& base, const std::string& dir, bool create) {
  if (!inFolder(dir, base)) return fail("refusing " + dir + ": it lies outside " + base);
  // The base as the environment names it: links in its own path are the system's or were made
  // by whoever set the variable. What lies below it is the user's to arrange, so no link there
  // is followed.
  if (create) {
    if (Done made = makeFolder(base); !made) return std::unexpected(made.error());
  }
  Fd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    if (!create && (errno == ENOENT || errno == ENOTDIR)) return Fd();
    return fail(osError("open", base, errno));
  }
  // One folder below the other: the name of each is dir up to its end.
  size_t at = base.size();
  std::string path = base;
  for (;;) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(osError("stat", path, errno));
    if (st.st_uid != ::geteuid()) return fail("refusing " + path + ": it belongs to another user");
    while (at < dir.size() && dir[at] == '/') ++at;
    if (at >= dir.size()) return fd;
    size_t end = std::min(dir.find('/', at), dir.size());
    std::string name = dir.substr(at, end - at);
    path = dir.substr(0, end);
    at = end;
    if (create && ::mkdirat(fd.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return fail(osError("mkdir", path, errno));
    }
    Fd next(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      int err = errno;
      bool link =
          ::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      if (link) return fail("refusing " + path + ": it is a symbolic link");
      if (!create && (err == ENOENT || err == ENOTDIR)) return Fd();
      if (err == ENOTDIR) {
        // Something other than a folder where one belongs: the error names the folder that
        // cannot be made, that one itself when it is the last.
        size_t after = dir.find_first_not_of('/', end);
        if (after != std::string::npos)
          path = dir.substr(0, std::min(dir.find('/', after), dir.size()));
        return fail(osError("mkdir", path, ENOTDIR));
      }
      return fail(osError("open", path, err));
    }
    fd = std::move(next);
  }
}

Result<NewFile> createNew(int dirFd, mode_t mode, int tries,
                          const std::function<Result<std::string>(int)>& nameFor) {
  NewFile made{Fd(), "", EEXIST};
  for (int attempt = 1; attempt <= tries; ++attempt) {
    Result<std::string> name = nameFor(attempt);
    if (!name) return std::unexpected(name.error());
    made.name = std::move(*name);
    made.fd.reset(::openat(dirFd, made.name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (made.fd.valid()) {
      made.err = 0;
      return made;
    }
    made.err = errno;
    if (made.err != EEXIST) return made;
  }
  return made;
}

Done replaceFileAt(int dirfd, std::string_view name, const std::string& path, std::string_view data,
                   std::optional<mode_t> keepMode) {
  // O_EXCL and O_NOFOLLOW (createNew): in a folder others can write to, nothing planted under the
  // temporary name is ever opened.
  Result<NewFile> temp = createNew(dirfd, 0644, kMaxTempTries,
                                   [name](int) { return tempNameBeside(std::string(name)); });
  if (!temp) return std::unexpected(temp.error());
  // The folder is what fails here (missing, not writable), or a folder full of such names; the
  // error names the file meant.
  if (!temp->fd.valid()) return fail(osError("open", path, temp->err));
  Done written = writeAll(temp->fd.get(), path, data);
  if (written && keepMode && ::fchmod(temp->fd.get(), *keepMode) != 0) {
    written = fail(osError("chmod", path, errno));
  }
  if (!temp->fd.close() && written) written = fail(osError("close", path, errno));
  if (written && ::renameat(dirfd, temp->name.c_str(), dirfd, std::string(name).c_str()) != 0) {
    written = fail(osError("rename", path, errno));
  }
  if (!written) ::unlinkat(dirfd, temp->name.c_str(), 0);
  return written;
}

Done replaceFile(const std::string& path, std::string_view data) {
  return replaceFileAt(AT_FDCWD, path, path, data, std::nullopt);
}

std::string readText(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "";
  return readWhole(fd);
}

std::string readOwnFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer that never comes.
  // It changes nothing for the regular file that is read below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return "";
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return "";
  return readWhole(fd);
}
