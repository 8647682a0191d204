// The file-system steps that the log, the installer, the test printer and the job files share:
// the one owner of a descriptor (Fd), creating folders, writing and reading whole files, and the
// "what path: reason" form of their errors.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"

// The one owner of a descriptor, which closes it when it goes, on every path: at the end of its
// scope, when another descriptor is put in its place, when it is moved over. -1 holds nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over to the caller, or to what takes it (fdopendir), which closes it
  // from then on.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd = -1);
  // Closes the descriptor now: false (errno set) when close reports an error, as it may for a
  // file just written. It is closed either way.
  [[nodiscard]] bool close();

 private:
  int fd_ = -1;
};

// "what path: " and the system's message for err, as in "mkdir /a/b: Permission denied".
std::string osError(std::string_view what, std::string_view path, int err);

// Creates dir and its missing parents with the given mode (less the umask), stopping at the first
// that cannot be made. Whatever already stands at dir is accepted.
[[nodiscard]] Done makeDirs(const std::string& dir, mode_t mode);

// makeDirs with mode 0755, after which dir must be a folder ("mkdir dir: Not a directory").
[[nodiscard]] Done makeFolder(const std::string& dir);

// Writes all of data to fd, which is open on path: the name its errors give ("write path:
// reason"); an empty path, as for a pipe, gives "write: reason".
[[nodiscard]] Done writeAll(int fd, const std::string& path, std::string_view data);

// A file that createNew made.
struct NewFile {
  Fd fd;             // open for writing, close-on-exec; none when no file was made
  std::string name;  // the name it was made under; when none was made, the last name tried
  int err = 0;       // when none was made: the system's error, EEXIST when every name was taken
};

// Makes a new file (mode, less the umask) under the first of the names nameFor(1), nameFor(2),
// ..., nameFor(tries) under which nothing stands yet, in the folder open on dirFd (AT_FDCWD:
// the names are paths as they are). Nothing that stands under a name, a link included, is ever
// opened, replaced or written through, so the folder may be one that others can write to. Stops
// at the first failure other than a taken name; an error of nameFor ends it with that error.
[[nodiscard]] Result<NewFile> createNew(int dirFd, mode_t mode, int tries,
                                        const std::function<Result<std::string>(int)>& nameFor);

// Creates path (mode 0644, less the umask) with data as its content; flags such as O_TRUNC,
// O_EXCL or O_NOFOLLOW say how it is opened.
[[nodiscard]] Done writeFile(const std::string& path, std::string_view data, int flags);

// Opens dir, a folder of this user's own (the effective user) that is not a symbolic link, for
// the *at steps below: what is written or removed through it stays in that folder. Fails with
// "refusing DIR: it is a symbolic link" or "... it belongs to another user", or the system's
// message ("open DIR: No such file or directory").
[[nodiscard]] Result<Fd> openOwnFolder(const std::string& dir);

// True when path is folder or lies below it ("/home/a/.config" below "/home/a" or "/home/a/").
bool inFolder(std::string_view path, std::string_view folder);

// Opens dir, a folder in base (the user's home folder, or another folder that the environment
// names), for the *at steps below, one folder at a time from base down: base as it is named,
// every folder below it without following a symbolic link, and each of them, base included, of
// this user's own (the effective user). With create, base and its parents are made as by
// makeFolder, and each missing folder below base on the way (0755, less the umask). Fails with
// "refusing PATH: it is a symbolic link" or "... it belongs to another user" for the first folder
// on the way that is one, "refusing DIR: it lies outside BASE", or the system's message
// ("mkdir PATH: Not a directory"). Without create, a folder on the way that is missing, or a file
// in its place, gives no descriptor and no error: there is nothing in it.
[[nodiscard]] Result<Fd> openOwnFolderIn(const std::string& base, const std::string& dir,
                                         bool create);

// replaceFile for the file name in the folder open on dirfd (path, the name its errors give):
// the new file gets keepMode when given (the permissions of the file it replaces), else 0644
// less the umask.
[[nodiscard]] Done replaceFileAt(int dirfd, std::string_view name, const std::string& path,
                                 std::string_view data, std::optional<mode_t> keepMode);

// Replaces path by a file holding data (mode 0644, less the umask). The data goes into a new file
// of a random name in the same folder, which is then renamed over path: a reader sees the old
// content or the new one, never a part of either. A link standing at path is replaced, never
// written through.
[[nodiscard]] Done replaceFile(const std::string& path, std::string_view data);

// The whole content of a file; empty when it cannot be read.
std::string readText(const std::string& path);

// The whole content of path when it is a regular file owned by this user (the effective user),
// opened without following a link and without waiting on a FIFO or device; empty for anything
// else. For files in folders that other users may write to, such as the shared /tmp.
std::string readOwnFile(const std::string& path);
