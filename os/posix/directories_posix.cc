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

// The locks on directories this process holds, whose lock files go at its
// exit: seqfix ends with exit(), which runs no destructor.
namespace {
directory_lock *held_locks = nullptr;
}  // namespace

void release_held_locks(directory_lock *only);

namespace {

// A descriptor above standard input, output and error: on one of them the
// lock would receive what the program writes there. Closes `fd` on failure.
int above_standard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int code = errno;
  ::close(fd);
  errno = code;
  return moved;
}

// The lock file cannot be used here: the directory takes no new file from
// this user (EACCES, EPERM, EROFS), or the file system keeps no fcntl locks
// (ENOLCK, EOPNOTSUPP).
bool no_lock_file(int code) {
  return code == EACCES || code == EPERM || code == EROFS || code == ENOLCK || code == EOPNOTSUPP;
}

// Opens the lock file in the directory `dir`, made when missing: -1 with
// `code` 0 when no lock file can be made here, with the error else (also
// EINVAL: something that is no regular file has the name).
int open_lock_file(int dir, struct stat &held, int &code) {
  code = 0;
  int fd = ::openat(dir, directory_lock::lock_file_name,
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0 && no_lock_file(errno)) return -1;
  fd = above_standard(fd);
  if (fd < 0) {
    code = errno;
    return -1;
  }
  if (fstat(fd, &held) != 0) code = errno;
  else if (!S_ISREG(held.st_mode)) code = EINVAL;
  if (code == 0) return fd;
  ::close(fd);
  return -1;
}

// Takes the lock file in the directory `dir`: opened, locked, and kept only
// if the name still leads to it once the lock is held (a holder that let go
// removed it: the next one makes it anew). -1 with `code` 0: no lock file
// can be used here.
int take_lock_file(int dir, const std::function<void()> &busy, int &code) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    struct stat held {};
    const int fd = open_lock_file(dir, held, code);
    if (fd < 0) return -1;
    bool own = false;
    if (const int failed = lock_whole(fd, F_WRLCK, own, busy)) {
      ::close(fd);
      code = no_lock_file(failed) ? 0 : failed;
      return -1;
    }
    struct stat named {};
    const int got = fstatat(dir, directory_lock::lock_file_name, &named, AT_SYMLINK_NOFOLLOW);
    if (got == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) return fd;
    code = got == 0 || errno == ENOENT ? 0 : errno;
    ::close(fd);
    if (code != 0) return -1;
  }
  code = EAGAIN;
  return -1;
}

}  // namespace

// Lets go of the lock `only` holds (and forgets it), or of every lock file
// this process holds (at its exit).
void release_held_locks(directory_lock *only) {
  for (directory_lock **l = &held_locks; *l != nullptr;) {
    directory_lock *const held = *l;
    if (only != nullptr && held != only) {
      l = &held->next_held_;
      continue;
    }
    if (held->file_handle_ >= 0) {
      // Removed while still held, so that whoever opens the name next
      // makes a new file rather than waiting on this one in vain.
      (void)unlinkat(static_cast<int>(held->handle_), directory_lock::lock_file_name, 0);
      ::close(static_cast<int>(held->file_handle_));
      held->file_handle_ = -1;
    }
    if (only == nullptr) {
      l = &held->next_held_;
      continue;
    }
    *l = held->next_held_;
    ::close(static_cast<int>(held->handle_));
    held->handle_ = -1;
    return;
  }
}

directory_lock::~directory_lock() { release_held_locks(this); }

error directory_lock::lock(const char *dir) { return lock(dir, {}); }

error directory_lock::lock(const char *dir, const std::function<void()> &waiting) {
  if (const int code = OS_HOOK(lock_directory, dir)) return from_errno(code);
  // flock on the directory itself: what earlier versions take on this
  // machine. The kernel lets it go with the last descriptor, so a killed run
  // never leaves the directory locked. O_RDONLY is all flock needs, and
  // O_DIRECTORY refuses anything but a directory.
  const int fd = above_standard(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0) return last_error();
  // A first try that does not wait tells whether another holder has it.
  bool announced = false;
  int how = LOCK_EX | LOCK_NB;
  while (flock(fd, how) != 0) {
    if (how == (LOCK_EX | LOCK_NB) && errno == EWOULDBLOCK) {
      if (waiting) waiting();
      announced = true;
      how = LOCK_EX;
    } else if (errno != EINTR) {
      const error failed = last_error();
      ::close(fd);
      return failed;
    }
  }
  // Then the lock every host of a shared file system sees.
  int code = 0;
  const int file = take_lock_file(
      fd,
      [&] {
        if (!announced && waiting) waiting();
        announced = true;
      },
      code);
  if (file < 0 && code != 0) {
    ::close(fd);
    return from_errno(code);
  }
  release_held_locks(this);  // a lock taken again: the one before goes
  handle_ = fd;
  file_handle_ = file;
  static const bool registered = std::atexit([] { release_held_locks(nullptr); }) == 0;
  (void)registered;
  next_held_ = held_locks;
  held_locks = this;
  return {};
}

}  // namespace os
