// The operating-system layer on POSIX systems (Linux first).
#include "os/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace os {

#ifdef OS_FAULT_HOOKS
int (*faults::rename)(const char *, const char *) = nullptr;
int (*faults::rename_noreplace)(const char *, const char *) = nullptr;
int (*faults::after_link)(const char *, const char *) = nullptr;
int (*faults::look_up)(const char *) = nullptr;
int (*faults::lock_directory)(const char *) = nullptr;
int (*faults::open_append)(const char *) = nullptr;
int (*faults::sync)() = nullptr;
#endif

namespace {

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

}  // namespace

const char *reason(const error &e) { return std::strerror(e.code); }

void keep_running_on_pipe_and_size_signals() {
  // SIGPIPE would end a run halfway when the reader of standard output goes
  // away; SIGXFSZ would kill a delivery at a file-size limit before it could
  // cut the mailbox back. Ignored, both turn into write errors (EPIPE,
  // EFBIG) that the caller handles.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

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
#ifdef OS_FAULT_HOOKS
  if (faults::look_up != nullptr && faults::look_up(std::string(name).c_str()) != 0) return false;
#endif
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
  for (;;) {
    errno = 0;
    const dirent *e = readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return last_error();
      break;
    }
    const std::string_view name(e->d_name);
    if (!name.starts_with(prefix) || name == "." || name == "..") continue;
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

error directory_lock::lock(const char *dir) {
#ifdef OS_FAULT_HOOKS
  if (faults::lock_directory != nullptr) {
    if (int code = faults::lock_directory(dir)) return from_errno(code);
  }
#endif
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
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const error failed = last_error();
      ::close(fd);
      return failed;
    }
  }
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = fd;
  return {};
}

// --- Renaming -------------------------------------------------------------

namespace {

int rename_noreplace(const char *from, const char *to) {
#ifdef OS_FAULT_HOOKS
  if (faults::rename_noreplace != nullptr) {
    if (int code = faults::rename_noreplace(from, to)) return code;
  }
#endif
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int unlink_after_link(const char *from, const char *to) {
#ifdef OS_FAULT_HOOKS
  if (faults::after_link != nullptr) {
    if (int code = faults::after_link(from, to)) return code;
  }
#else
  (void)to;
#endif
  return unlink(from) == 0 ? 0 : errno;
}

}  // namespace

error rename_new(const char *from, const char *to) {
#ifdef OS_FAULT_HOOKS
  if (faults::rename != nullptr) {
    if (int code = faults::rename(from, to)) return from_errno(code);
  }
#endif
  const int code = rename_noreplace(from, to);
  if (code == 0) return {};
  if (code != EINVAL && code != ENOSYS) return from_errno(code);
  // The file system (or the kernel) does not take RENAME_NOREPLACE. A hard
  // link under the new name fails atomically when the name is taken, and the
  // file keeps its old name until the link exists; a check for the new name
  // followed by rename() could replace a file created in between. A process
  // killed between the link and the unlink leaves the file under both
  // names, which remove_second_name undoes.
  if (link(from, to) != 0) return last_error();
  if (const int failed = unlink_after_link(from, to)) {
    unlink(to);  // back to the old name alone, as before the call
    return from_errno(failed);
  }
  return {};
}

error remove_second_name(const char *keep, const char *extra, bool &removed) {
  removed = false;
  // Both looked up without following links: a link made by link(2) on a
  // symbolic link is a second name of the link itself. A second name is
  // removed only when the file demonstrably keeps another one, so that the
  // removal can never take away the last name of any file.
  struct stat k, x;
  if (fstatat(AT_FDCWD, keep, &k, AT_SYMLINK_NOFOLLOW) != 0 ||
      fstatat(AT_FDCWD, extra, &x, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? error{} : last_error();
  }
  if (k.st_dev != x.st_dev || k.st_ino != x.st_ino || x.st_nlink < 2) return {};
  if (unlink(extra) != 0) return last_error();
  removed = true;
  return {};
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

// --- Appending to a mailbox -----------------------------------------------

namespace {

// Mail is private: a mailbox created here is for its owner alone.
constexpr int append_flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY;
constexpr mode_t new_mailbox_mode = 0600;

// The delivery that a terminating signal must undo. The size is stored
// before the descriptor, and the handler reads the descriptor first.
volatile sig_atomic_t armed_fd = -1;
off_t armed_start = -1;
const char *armed_notice = nullptr;
std::size_t armed_notice_length = 0;
std::string notice_text;

const int cancelling_signals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void cancel_delivery(int) {
  // Only async-signal-safe calls: cut back, say so, end.
  const int fd = armed_fd;
  if (fd >= 0 && armed_start >= 0) {
    if (ftruncate(fd, armed_start) == 0) fsync(fd);
  }
  if (armed_notice != nullptr) {
    ssize_t ignored = ::write(STDOUT_FILENO, armed_notice, armed_notice_length);
    (void)ignored;
  }
  _exit(255);
}

void set_cancelling_signals(void (*action)(int)) {
  struct sigaction sa {};
  sa.sa_handler = action;
  sigfillset(&sa.sa_mask);
  for (int sig : cancelling_signals) sigaction(sig, &sa, nullptr);
}

// After this, a terminating signal no longer undoes anything. `after` is
// what such a signal does from now on.
void disarm(void (*after)(int)) {
  armed_fd = -1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  set_cancelling_signals(after);
}

}  // namespace

error touch_for_append(const char *name) {
  const int fd = ::open(name, append_flags, new_mailbox_mode);
  if (fd < 0) return last_error();
  if (::close(fd) != 0) return last_error();
  return {};
}

appender::~appender() {
  if (handle_ >= 0) rollback();
}

error appender::open(const char *name) {
#ifdef OS_FAULT_HOOKS
  if (faults::open_append != nullptr) {
    if (int code = faults::open_append(name)) return from_errno(code);
  }
#endif
  const int fd = ::open(name, append_flags, new_mailbox_mode);
  if (fd < 0) return last_error();
  handle_ = fd;
  return {};
}

error appender::begin() {
  const int fd = static_cast<int>(handle_);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, however long
  while (fcntl(fd, F_SETLKW, &lock) != 0) {
    if (errno != EINTR) return last_error();
  }
  // Only under the lock is the end of the file the end of the last complete
  // delivery; a rollback to it can never cut into another one.
  struct stat st;
  if (fstat(fd, &st) != 0) return last_error();
  start_ = S_ISREG(st.st_mode) ? st.st_size : -1;
  return {};
}

void appender::cancel_on_signal(const std::string &notice) {
  notice_text = notice;
  armed_notice = notice_text.c_str();
  armed_notice_length = notice_text.size();
  armed_start = start_;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  armed_fd = static_cast<int>(handle_);
  set_cancelling_signals(cancel_delivery);
}

error appender::write(const char *data, std::size_t n) {
  const int fd = static_cast<int>(handle_);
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

error appender::commit() {
  const int fd = static_cast<int>(handle_);
  // Devices and pipes have nothing to sync; a regular file must reach the
  // disk before the sender is told the mail is delivered.
#ifdef OS_FAULT_HOOKS
  if (faults::sync != nullptr) {
    if (int code = faults::sync()) return from_errno(code);
  }
#endif
  if (start_ >= 0 && fsync(fd) != 0) return last_error();
  // Delivered: from here a terminating signal must not turn it into a failure.
  disarm(SIG_IGN);
  handle_ = -1;
  if (::close(fd) != 0) return last_error();
  return {};
}

error appender::rollback() {
  if (handle_ < 0) return {};
  const int fd = static_cast<int>(handle_);
  error failed;
  // Cut back while still armed: a signal in the middle does the same cut.
  if (start_ >= 0) {
    if (ftruncate(fd, start_) != 0 || fsync(fd) != 0) failed = last_error();
  }
  disarm(SIG_DFL);
  handle_ = -1;
  if (::close(fd) != 0 && !failed.failed()) failed = last_error();
  return failed;
}

}  // namespace os
