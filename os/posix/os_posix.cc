// The operating-system layer on POSIX systems (Linux first).
#include "os/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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

// --- Paths ----------------------------------------------------------------

std::size_t directory_length(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

// --- Directory search -----------------------------------------------------

error find_files(const char *dir, std::string_view prefix,
                 const std::function<void(std::string_view)> &found) {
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
    if (!name.starts_with(prefix)) continue;
    // The type in the directory entry spares a stat per file on the file
    // systems that fill it in; links and unknown types are looked up, with
    // stat following the link, and never opened.
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dfd, e->d_name, &st, 0) != 0) {
        // A dangling link, a loop, or an entry removed since readdir
        // saw it: none of them is a mail file.
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
        return last_error();
      }
      if (!S_ISREG(st.st_mode)) continue;
    } else if (e->d_type != DT_REG) {
      continue;
    }
    found(name);
  }
  if (closedir(d.release()) != 0) return last_error();
  return {};
}

// --- Renaming -------------------------------------------------------------

error rename_new(const char *from, const char *to) {
#ifdef OS_FAULT_HOOKS
  if (faults::rename != nullptr) {
    if (int code = faults::rename(from, to)) return from_errno(code);
  }
#endif
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // The file system (or the kernel) does not take RENAME_NOREPLACE. A hard
  // link under the new name fails atomically when the name is taken, and the
  // file keeps its old name until the link exists; a check for the new name
  // followed by rename() could replace a file created in between.
  if (link(from, to) != 0) return last_error();
  if (unlink(from) != 0) {
    const error failed = last_error();
    unlink(to);  // back to the old name alone, as before the call
    return failed;
  }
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
