// The operating-system layer on POSIX systems (Linux first): errors, the
// standard streams, paths. The other sections of os/os.h each have a file
// of their own here: directories_posix.cc, renaming_posix.cc,
// mailbox_posix.cc (the mailbox's calls) and signals_posix.cc.
#include "os/os.h"
#include "os/posix/posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): the POSIX header
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace os {

int faults::real_fsync(std::intptr_t handle) { return ::fsync(static_cast<int>(handle)); }
int faults::real_close(std::intptr_t handle) { return ::close(static_cast<int>(handle)); }

error from_errno(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return {error::not_found, code};
    case EEXIST:
      return {error::exists, code};
    default:
      return {error::other, code};
  }
}

error last_error() { return from_errno(errno); }

namespace {

// A file system in user space (statfs's f_type "FUSE").
constexpr long fuse_magic = 0x65735546;

}  // namespace

bool on_fuse(int fd) {
  struct statfs fs {};
  return fstatfs(fd, &fs) == 0 && fs.f_type == fuse_magic;
}

// On FUSE the lock is asked for without waiting, again and again (every
// millisecond at first, then up to every 20): a replicated GlusterFS volume
// takes a lock brick by brick, and two programs that wait there can each
// hold a part of it and wait for the other's for ever (GlusterFS 10.3, a
// replica-3 volume: a delivery holding the lock on one brick, a reader on
// the other two). A request that does not wait holds nothing once refused.
// Elsewhere the system's own wait, which hands the lock on in order. The
// file system is asked for its kind only when the lock is held by another:
// on FUSE that question is a round trip of its own.
int lock_whole(int fd, short type, bool &own, const std::function<void()> &busy) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file
  int setlk = F_OFD_SETLK;
  int setlkw = F_OFD_SETLKW;
  // A first try that does not wait tells whether another holds it (for
  // busy, and whether to wait or to ask again and again).
  int how = setlk;
  bool told = false;
  bool polling = false;
  long pause_ns = 1000000;
  for (;;) {
    if (fcntl(fd, how, &lock) == 0) break;
    if (errno == EINVAL && setlk == F_OFD_SETLK) {
      setlk = F_SETLK;  // Linux before 3.15: the classic lock only
      setlkw = F_SETLKW;
      how = how == F_OFD_SETLK ? setlk : setlkw;
    } else if (how == setlk && (errno == EAGAIN || errno == EACCES)) {
      if (!told) {
        if (busy) busy();
        polling = on_fuse(fd);
      }
      told = true;
      if (!polling) {
        how = setlkw;
      } else {
        const timespec pause{0, pause_ns};
        (void)nanosleep(&pause, nullptr);  // a signal cuts it short: its handler decides
        pause_ns = std::min(pause_ns * 2, 20000000L);
      }
    } else if (errno != EINTR) {
      return errno;
    }
  }
  own = setlk == F_OFD_SETLK;
  return 0;
}

const char *reason(const error &e) {
  if (e.kind == error::misplaced)
    return "the file system put a write meant for inside the file at its end instead";
  if (e.kind == error::stale_size)
    return "the file system showed a size under the lock that was not the file's end";
  return std::strerror(e.code);
}

void ensure_standard_streams() {
  // Descriptors are handed out lowest first: while one of 0, 1 and 2 is
  // closed, the next open takes it. Each null device opened here fills the
  // lowest gap, so the loop ends once all three are taken.
  for (;;) {
    const int fd = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (fd < 0) _exit(255);  // nothing can be reported without them
    if (fd > STDERR_FILENO) {
      if (::close(fd) != 0) _exit(255);
      return;
    }
  }
}

void keep_running_on_pipe_and_size_signals() {
  // SIGPIPE would end a run halfway when the reader of standard output goes
  // away; SIGXFSZ would kill a delivery at a file-size limit before it could
  // cut the mailbox back. Ignored, both turn into write errors (EPIPE,
  // EFBIG) that the caller handles.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

// --- Paths ----------------------------------------------------------------

std::size_t directory_length(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

// --- Standard input -------------------------------------------------------

error read_input(char *buf, std::size_t cap, std::size_t &got) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, cap);
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return {};
    }
    if (errno != EINTR) return last_error();
  }
}

char *input_room(std::size_t n) {
  void *room = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) return nullptr;
  // Where the system cannot keep it from a child, the child shares it: the
  // room still serves, at the cost of copies after a fork.
  (void)madvise(room, n, MADV_DONTFORK);
  return static_cast<char *>(room);
}

void free_input_room(char *room, std::size_t n) {
  if (room != nullptr) (void)munmap(room, n);  // fails only for a range never mapped
}

error write_all(int fd, const char *data, std::size_t n) {
  while (n > 0) {
    const ssize_t done = ::write(fd, data, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (done == 0) return from_errno(EIO);
    data += done;
    n -= static_cast<std::size_t>(done);
  }
  return {};
}

error write_output(const char *data, std::size_t n) { return write_all(STDOUT_FILENO, data, n); }

}  // namespace os
