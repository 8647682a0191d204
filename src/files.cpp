#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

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
    if (n < 0) return fail(osError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Done writeFile(const std::string& path, std::string_view data, int flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  if (fd < 0) return fail(osError("open", path, errno));
  Done written = writeAll(fd, path, data);
  if (::close(fd) != 0 && written) written = fail(osError("close", path, errno));
  return written;
}

std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::ostringstream s;
  s << f.rdbuf();
  return std::move(s).str();
}
