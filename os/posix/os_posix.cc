// The operating-system layer on POSIX systems (Linux first).
#include "os/os.h"
#include "os/undo_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): the POSIX header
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
int (*faults::list_entry)(const char *, std::size_t) = nullptr;
int (*faults::sync_directory)(const char *) = nullptr;
namespace {
int real_fsync(std::intptr_t fd) { return ::fsync(static_cast<int>(fd)); }
int real_close(std::intptr_t fd) { return ::close(static_cast<int>(fd)); }
}  // namespace
int (*faults::fsync)(std::intptr_t) = real_fsync;
int (*faults::close)(std::intptr_t) = real_close;
// The calls that tests can take over; the same call site either way.
#define OS_CALL(f) faults::f
#else
#define OS_CALL(f) ::f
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
#ifdef OS_FAULT_HOOKS
  std::size_t handed = 0;  // entries handed over so far
#endif
  for (;;) {
    errno = 0;
    const dirent *e = readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return last_error();
      break;
    }
    const std::string_view name(e->d_name);
    if (!name.starts_with(prefix) || name == "." || name == "..") continue;
#ifdef OS_FAULT_HOOKS
    if (faults::list_entry != nullptr) {
      if (int code = faults::list_entry(dir, handed)) return from_errno(code);
    }
    ++handed;
#endif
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

error sync_directory(const char *dir) {
#ifdef OS_FAULT_HOOKS
  if (faults::sync_directory != nullptr) {
    if (int code = faults::sync_directory(dir)) return from_errno(code);
  }
#endif
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  error failed;
  if (::fsync(fd) != 0) failed = last_error();
  if (::close(fd) != 0 && !failed.failed()) failed = last_error();
  return failed;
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

// The delivery that a terminating signal must undo. Everything else is
// stored before the descriptor, and the handler reads the descriptor first.
volatile sig_atomic_t armed_fd = -1;
off_t armed_start = -1;
const char *armed_record = nullptr;  // the undo record, or nullptr
const char *armed_notice = nullptr;
std::size_t armed_notice_length = 0;
std::string notice_text;
std::string record_text;

extern "C" void cancel_delivery(int) {
  // Only async-signal-safe calls: cut back, say so, end.
  const int fd = armed_fd;
  if (fd >= 0 && armed_start >= 0) {
    if (ftruncate(fd, armed_start) == 0 && fsync(fd) == 0 && armed_record != nullptr)
      (void)unlink(armed_record);  // cut back: a record left over cuts nothing
  }
  if (armed_notice != nullptr) {
    ssize_t ignored = ::write(STDOUT_FILENO, armed_notice, armed_notice_length);
    (void)ignored;
  }
  _exit(255);
}

// Every signal whose default action ends the process, but those that tell of
// a fault in the program itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP,
// SIGSYS), and SIGPIPE and SIGXFSZ, which stay ignored: their failures come
// back from the calls. SIGKILL cannot be caught; the undo record covers it.
template <typename F>
void for_each_cancelling_signal(F f) {
  for (int sig : {
           SIGHUP,
           SIGINT,
           SIGQUIT,
           SIGTERM,
           SIGABRT,
           SIGALRM,
           SIGUSR1,
           SIGUSR2,
           SIGXCPU,
           SIGVTALRM,
           SIGPROF,
#ifdef SIGIO
           SIGIO,
#endif
#ifdef SIGPWR
           SIGPWR,
#endif
#ifdef SIGSTKFLT
           SIGSTKFLT,
#endif
#ifdef SIGLOST
           SIGLOST,
#endif
#ifdef SIGEMT
           SIGEMT,
#endif
       })
    f(sig);
#ifdef SIGRTMIN
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
#endif
}

void set_cancelling_signals(void (*action)(int)) {
  struct sigaction sa {};
  sa.sa_handler = action;
  sigfillset(&sa.sa_mask);
  // A signal the system will not let us catch keeps its action; there is
  // nothing better to do about it.
  for_each_cancelling_signal([&](int sig) { sigaction(sig, &sa, nullptr); });
}

// After this, a terminating signal no longer undoes anything. `after` is
// what such a signal does from now on.
void disarm(void (*after)(int)) {
  armed_fd = -1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  set_cancelling_signals(after);
}

// --- The undo record --------------------------------------------------------
//
// Its text is in os/undo_record.h; here the file is named by its device and
// inode. It is written without a sync: after a killed process the kernel
// still holds it, which is the case it is for.

using undo_point = undo::point;

enum class record_state { none, unusable, read };

// Reads the record at `path`. `unusable` when the name is taken by something
// that is not a record file of ours (a directory, a link, a device); such a
// name is left alone.
record_state read_record(const char *path, undo_point &p, error &failed) {
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return record_state::none;
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) return record_state::unusable;
    failed = last_error();
    return record_state::unusable;
  }
  struct stat st;
  record_state state = record_state::unusable;
  if (fstat(fd, &st) != 0) {
    failed = last_error();
  } else if (S_ISREG(st.st_mode)) {
    char buf[128];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) < 0 && errno == EINTR) {
    }
    if (n < 0) {
      failed = last_error();
    } else {
      p = undo::parse(std::string_view(buf, static_cast<std::size_t>(n)));
      state = record_state::read;
    }
  }
  if (::close(fd) != 0 && !failed.failed()) failed = last_error();
  return state;
}

// Makes a new record at `path`; false when it cannot be made. A part of one
// never ends in its line end, so it is never taken for a record.
bool write_record(const char *path, const undo_point &p) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                        new_mailbox_mode);
  if (fd < 0) return false;
  const std::string line = undo::line_of(p);
  ssize_t n;
  while ((n = ::write(fd, line.data(), line.size())) < 0 && errno == EINTR) {
  }
  const bool whole = n == static_cast<ssize_t>(line.size());
  if (::close(fd) == 0 && whole) return true;
  (void)unlink(path);  // if it stays, it is harmless, as said; the next delivery removes it
  return false;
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
  name_ = name;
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
  file_system_ = static_cast<std::uint64_t>(st.st_dev);
  file_ = static_cast<std::uint64_t>(st.st_ino);
  return {};
}

error appender::keep_undo_record() {
  if (start_ < 0) return {};
  const int fd = static_cast<int>(handle_);
  const std::string record = undo_record();
  undo_point found;
  error failed;
  const record_state state = read_record(record.c_str(), found, failed);
  if (failed.failed()) return failed;
  if (state == record_state::read) {
    // A delivery was killed before it could cut back. Under the lock the
    // file is still as long as begin() found it.
    if (found.size >= 0 && found.file_system == file_system_ && found.file == file_ &&
        start_ > found.size) {
      if (ftruncate(fd, found.size) != 0 || fsync(fd) != 0) return last_error();
      start_ = found.size;
    }
    // Left in place, it would cut this delivery off later.
    if (unlink(record.c_str()) != 0 && errno != ENOENT) return last_error();
  }
  if (state != record_state::unusable) {
    recorded_ = write_record(record.c_str(), {file_system_, file_, start_});
  }
  return {};
}

void appender::cancel_on_signal(const std::string &notice) {
  // Called again once the undo point is known: the handler must never see
  // the strings half replaced, so no signal is taken while they change.
  sigset_t all, before;
  sigfillset(&all);
  (void)pthread_sigmask(SIG_BLOCK, &all, &before);  // fails only for a bad `how`
  notice_text = notice;
  record_text = recorded_ ? undo_record() : std::string();
  armed_notice = notice_text.c_str();
  armed_notice_length = notice_text.size();
  armed_record = recorded_ ? record_text.c_str() : nullptr;
  armed_start = start_;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  armed_fd = static_cast<int>(handle_);
  set_cancelling_signals(cancel_delivery);
  (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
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

error appender::sync() {
  // Devices and pipes have nothing to sync; a regular file must reach the
  // disk before the sender is told the mail is delivered.
  if (start_ >= 0 && OS_CALL(fsync)(static_cast<int>(handle_)) != 0) return last_error();
  return {};
}

error appender::commit() {
  const int fd = static_cast<int>(handle_);
  // The record goes only once the message is safe: a process killed before
  // this point has not told its sender of success, so the next delivery
  // rightly cuts the message off and the sender's retry brings it back.
  if (recorded_) {
    if (unlink(undo_record().c_str()) != 0) return last_error();
    recorded_ = false;
  }
  // Delivered: from here a terminating signal must not turn it into a
  // failure, and neither may the close, with the data already on disk.
  disarm(SIG_IGN);
  handle_ = -1;
  // A failed close loses nothing and leaves nothing to undo; the lock goes
  // with the descriptor either way.
  (void)OS_CALL(close)(fd);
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
  // After a failed cut the record stays, so that the next delivery finishes
  // the job. After a good one, a record that cannot be removed names the
  // size the file now has, and so cuts nothing.
  if (recorded_ && !failed.failed()) {
    (void)unlink(undo_record().c_str());
    recorded_ = false;
  }
  disarm(SIG_DFL);
  handle_ = -1;
  if (::close(fd) != 0 && !failed.failed()) failed = last_error();
  return failed;
}

}  // namespace os
