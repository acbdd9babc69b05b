// The POSIX layer: listing a directory, and the lock on one.
#include "os/os.h"
#include "os/posix/posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): the POSIX header
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace os {

// --- Directory search -----------------------------------------------------

namespace {

dir_entry::kind_t listed_kind(unsigned char type) {
  switch (type) {
    case DT_REG:
      return dir_entry::file;
    case DT_LNK:
    case DT_UNKNOWN:
      return dir_entry::unknown;
    default:
      return dir_entry::not_file;
  }
}

}  // namespace

bool dir_entry::looks_like_file() const {
  if (OS_HOOK(look_up, std::string(name).c_str()) != 0) return false;
  // The name ends the entry's record in the listing, so it is terminated.
  // stat follows a link; whatever stops it (ENOENT for a dangling link or
  // an entry removed since, ELOOP, ENAMETOOLONG, EACCES, ENOTDIR on the
  // way) says the entry cannot be read as a file, and one such entry must
  // not stop the listing of all the others.
  struct stat st;
  return fstatat(static_cast<int>(dir), name.data(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

error list_directory(const char *dir, std::string_view prefix,
                     const std::function<void(const dir_entry &)> &seen) {
  std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir), closedir);
  if (!d) return last_error();
  const int dfd = dirfd(d.get());
  std::size_t handed = 0;  // entries handed over so far (for the hook)
  for (;;) {
    errno = 0;
    const dirent *e = readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return last_error();
      break;
    }
    const std::string_view name(e->d_name);
    if (!name.starts_with(prefix) || name == "." || name == "..") continue;
    if (const int code = OS_HOOK(list_entry, dir, handed)) return from_errno(code);
    ++handed;
    // The type in the directory entry spares a stat per file on the file
    // systems that fill it in; the inode number comes with every entry.
    seen(dir_entry{name, static_cast<std::uint64_t>(e->d_ino), listed_kind(e->d_type), dfd});
  }
  if (closedir(d.release()) != 0) return last_error();
  return {};
}

directory_lock::~directory_lock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

error directory_lock::lock(const char *dir) { return lock(dir, {}); }

error directory_lock::lock(const char *dir, const std::function<void()> &waiting) {
  if (const int code = OS_HOOK(lock_directory, dir)) return from_errno(code);
  // flock on the directory itself needs no lock file, which could take a
  // name in the spool; the kernel lets it go with the last descriptor, so a
  // killed run never leaves the directory locked. O_RDONLY is all flock
  // needs, and O_DIRECTORY refuses anything but a directory.
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  // On descriptor 0, 1 or 2 (one of them closed at start) the lock would
  // receive what the program writes to standard output or error.
  if (fd <= STDERR_FILENO) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const error failed = last_error();
    ::close(fd);
    if (moved < 0) return failed;
    fd = moved;
  }
  // A first try that does not wait tells whether another holder has it.
  int how = LOCK_EX | LOCK_NB;
  while (flock(fd, how) != 0) {
    if (how == (LOCK_EX | LOCK_NB) && errno == EWOULDBLOCK) {
      if (waiting) waiting();
      how = LOCK_EX;
    } else if (errno != EINTR) {
      const error failed = last_error();
      ::close(fd);
      return failed;
    }
  }
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = fd;
  return {};
}

}  // namespace os
