// The operating-system layer on POSIX systems (Linux first).
#include "os/os.h"
#include "os/undo_record.h"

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

#ifdef OS_FAULT_HOOKS
int (*faults::rename)(const char *, const char *) = nullptr;
int (*faults::rename_noreplace)(const char *, const char *) = nullptr;
int (*faults::link)(const char *, const char *) = nullptr;
int (*faults::after_link)(const char *, const char *) = nullptr;
int (*faults::placeholder)(const char *, faults::placeholder_step) = nullptr;
int (*faults::remove_name)(const char *) = nullptr;
int (*faults::look_up)(const char *) = nullptr;
int (*faults::lock_directory)(const char *) = nullptr;
int (*faults::open_append)(const char *) = nullptr;
int (*faults::list_entry)(const char *, std::size_t) = nullptr;
int (*faults::set_record)(const char *) = nullptr;
int (*faults::remove_record)(const char *) = nullptr;
int (*faults::read_record)(const char *) = nullptr;
int (*faults::read_back)(const char *) = nullptr;
int (*faults::cut_back)(const char *) = nullptr;
int (*faults::sync_directory)(const char *) = nullptr;
int (*faults::sync_file_system)(const char *) = nullptr;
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

int hard_link(const char *from, const char *to) {
#ifdef OS_FAULT_HOOKS
  if (faults::link != nullptr) {
    if (int code = faults::link(from, to)) return code;
  }
#endif
  return ::link(from, to) == 0 ? 0 : errno;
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

// What link(2) says on a file system that has no hard links: EPERM from
// the kernel's FAT and from FUSE, ENOSYS or EOPNOTSUPP from some others.
bool no_hard_links(int code) { return code == EPERM || code == ENOSYS || code == EOPNOTSUPP; }

// The note beside a new name `to` while a file is renamed onto an empty
// file there: `to` with this after it, holding the old name's bare name
// and a line end.
constexpr std::string_view note_suffix = ".seqfix-renaming";
constexpr std::size_t note_most = 512;  // more than any note of ours holds

#ifdef OS_FAULT_HOOKS
using placeholder_step = faults::placeholder_step;
#else
enum class placeholder_step { note, claim, rename, unnote };
#endif

int placeholder_hook(const char *to, placeholder_step step) {
#ifdef OS_FAULT_HOOKS
  if (faults::placeholder != nullptr) return faults::placeholder(to, step);
#else
  (void)to;
  (void)step;
#endif
  return 0;
}

// Creates the note `note` exclusively and writes `text` into it; removes
// it again when that fails.
int write_note(const std::string &note, const std::string &text) {
  const int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return errno;
  const ssize_t n = ::write(fd, text.data(), text.size());
  int code = n < 0 ? errno : (static_cast<std::size_t>(n) == text.size() ? 0 : EIO);
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code != 0) unlink(note.c_str());
  return code;
}

// Whether `name` still holds the empty regular file `claimed`.
bool still_claimed(const char *name, const struct stat &claimed) {
  struct stat st;
  return fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_size == 0 && st.st_dev == claimed.st_dev && st.st_ino == claimed.st_ino;
}

// rename_new on a file system with neither a no-replace rename nor hard
// links (FAT and exFAT through FUSE). rename(2) replaces whatever has the
// new name, so the name is first taken by an empty file created with
// O_EXCL, which fails when anything has it: the rename can then replace
// nothing but that file. The note beside it, made first, is what tells the
// next run that an empty file there is no mail. The steps, and what a
// process killed after each leaves (the caller holds the directory's lock,
// so no other run comes in between; the next one settles it with
// settle_rename):
error rename_onto_placeholder(const char *from, const char *to) {
  const std::size_t dir = directory_length(to);
  // Only within one directory: the note names the old file by its bare name.
  if (std::string_view(from, directory_length(from)) != std::string_view(to, dir)) {
    return {error::other, EXDEV};
  }
  const std::string note = std::string(to) + std::string(note_suffix);
  // 1. The note, naming the old name. Killed after it: the note alone (an
  //    empty one when killed before its write); the next run finds no empty
  //    file the note's old name needed, and removes the note.
  int code = placeholder_hook(to, placeholder_step::note);
  if (code == 0) code = write_note(note, std::string(from + dir) + "\n");
  // A note already there is no run's of ours (the scan settles those
  // before any rename): something else has that name.
  if (code != 0) return code == EEXIST ? error{error::other, EEXIST} : from_errno(code);
  // 2. The new name, taken exclusively: EEXIST when anything has it.
  //    Killed after it: the file under its old name, an empty file under
  //    the new one, the note; the next run sees the old name still there
  //    and removes the empty file, then the note. (A program that opens an
  //    existing file of a mail name to write into it, which it did not
  //    create, would write into the empty file until the rename replaces
  //    it: the one write this way can lose.) The empty file is closed at
  //    once: FUSE keeps a file replaced while open under a hidden name.
  code = placeholder_hook(to, placeholder_step::claim);
  const int fd =
      code != 0 ? -1 : ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    if (code == 0) code = errno;
    unlink(note.c_str());
    return from_errno(code);
  }
  struct stat claimed;
  if (fstat(fd, &claimed) != 0) code = errno;
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code != 0) {
    if (unlink(to) == 0) unlink(note.c_str());
    return from_errno(code);
  }
  // 3. The rename, which replaces the empty file and nothing else. Killed
  //    after it: the file under its new name alone, the note; the next run
  //    finds the old name gone and removes the note only.
  code = placeholder_hook(to, placeholder_step::rename);
  if (code == 0 && ::rename(from, to) != 0) code = errno;
  if (code != 0) {
    // Back to the old name alone: the empty file goes, then the note. When
    // the empty file cannot go, the note stays with it for the next run.
    if (!still_claimed(to, claimed) || unlink(to) == 0) unlink(note.c_str());
    return from_errno(code);
  }
  // 4. The note removed. Should that fail, the file has its new name all
  //    the same: the note stays, and the next run, finding the old name
  //    gone, removes it.
  if (placeholder_hook(to, placeholder_step::unnote) == 0) unlink(note.c_str());
  return {};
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
  const int linked = hard_link(from, to);
  if (no_hard_links(linked)) return rename_onto_placeholder(from, to);
  if (linked != 0) return from_errno(linked);
  if (const int failed = unlink_after_link(from, to)) {
    unlink(to);  // back to the old name alone, as before the call
    return from_errno(failed);
  }
  return {};
}

bool is_rename_note(std::string_view name) {
  return name.size() > note_suffix.size() && name.ends_with(note_suffix);
}

namespace {

// Reads the note `note` into `text` (at most note_most bytes). `ours` is
// set when it is a note rename_new may have left: a regular file, empty (the
// run killed before its write, which is made whole or not at all at this
// length) or the old name's bare name and a line end.
error read_note(const char *note, std::string &text, bool &ours) {
  ours = false;
  text.clear();
  const int fd = ::open(note, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT || errno == ELOOP ? error{} : last_error();
  char buf[note_most];
  struct stat st;
  ssize_t n = 0;
  if (fstat(fd, &st) != 0) n = -1;
  else if (S_ISREG(st.st_mode)) n = ::read(fd, buf, sizeof buf);
  error failed = n < 0 ? last_error() : error{};
  if (::close(fd) != 0 && !failed.failed()) failed = last_error();
  if (failed.failed() || !S_ISREG(st.st_mode)) return failed;
  text.assign(buf, static_cast<std::size_t>(n));
  const std::string_view old_name = std::string_view(text).substr(0, text.size() - 1);
  ours =
      text.empty() || (text.back() == '\n' && !old_name.empty() && old_name != "." &&
                       old_name != ".." && old_name.find_first_of("/\n") == std::string_view::npos);
  return {};
}

// Removes `to` when it is an empty regular file and `from` still has a
// file (another one): the rename from `from` was not made, and `to` is the
// empty file that held the new name for it.
error remove_placeholder(const std::string &from, const std::string &to, std::string &removed) {
  struct stat f, t;
  if (fstatat(AT_FDCWD, from.c_str(), &f, AT_SYMLINK_NOFOLLOW) != 0 ||
      fstatat(AT_FDCWD, to.c_str(), &t, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? error{} : last_error();
  }
  if (!S_ISREG(t.st_mode) || t.st_size != 0 || (f.st_dev == t.st_dev && f.st_ino == t.st_ino)) {
    return {};
  }
  if (unlink(to.c_str()) != 0) return last_error();
  removed = to;
  return {};
}

}  // namespace

error settle_rename(const char *note, std::string &removed) {
  removed.clear();
  const std::string_view note_path(note);
  if (!is_rename_note(note_path.substr(directory_length(note_path)))) return {};
  const std::string to(note_path.substr(0, note_path.size() - note_suffix.size()));
  std::string text;
  bool ours = false;
  error e = read_note(note, text, ours);
  if (e.failed() || !ours) return e;
  // An empty note was made before the new name was taken: nothing else is
  // left. Otherwise, when the old name still has its file, the rename was
  // not made. The one case this misjudges: a run killed between the note
  // and taking the name, then another program creating the new name itself
  // and not yet writing to it when the next run comes.
  if (!text.empty()) {
    text.pop_back();
    e = remove_placeholder(to.substr(0, directory_length(to)) + text, to, removed);
    if (e.failed()) return e;
  }
  if (unlink(note) != 0 && errno != ENOENT) return last_error();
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
#ifdef OS_FAULT_HOOKS
  if (faults::remove_name != nullptr) {
    if (int code = faults::remove_name(extra)) return from_errno(code);
  }
#endif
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

// Mail is private: a mailbox created here is for its owner alone. With
// O_NONBLOCK an open never waits: a FIFO that nobody reads fails (ENXIO)
// instead of waiting for a reader for ever, before any signal that
// cancels a delivery could be answered.
constexpr int mailbox_flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
constexpr mode_t new_mailbox_mode = 0600;

// The undo record is an extended attribute of the mailbox in the user
// namespace: only someone who may write the file may set it (xattr(7)), it
// belongs to the file whatever name the file is reached by, and it goes
// when the file goes, so a new file that happens to get the same inode
// number starts without one.
constexpr const char *record_attribute = "user.gulpit-undo";

// The delivery that a terminating signal must undo. Everything else is
// stored before the descriptor, and the handler reads the descriptor first.
volatile sig_atomic_t armed_fd = -1;
off_t armed_start = -1;
const char *armed_name = "";  // the mailbox, for the fault hooks
bool armed_recorded = false;  // an undo record of ours is on the mailbox
// The lock is held, and no point to cut back to is armed yet: the wait is
// over, though nothing of the message is written.
volatile sig_atomic_t armed_locked = 0;
const char *armed_notice = nullptr;
std::size_t armed_notice_length = 0;
const char *armed_failed_notice = nullptr;  // when the cut fails
std::size_t armed_failed_notice_length = 0;
// The texts behind armed_name, armed_notice and armed_failed_notice. Made
// by the first delivery and never destroyed: strings of static storage
// would have their destructors registered at every start, a delivery or
// not, and the handler may use them up to the process's last instruction.
struct armed_texts {
  std::string name;
  std::string notice;
  std::string failed_notice;
};
armed_texts *armed_text = nullptr;

// The message is on the disk: from here a terminating signal is ignored. A
// flag rather than new actions for every signal, which would cost the
// delivery as much again as arming them did.
volatile sig_atomic_t armed_delivered = 0;
bool handlers_set = false;  // cancel_delivery is the action of every one

// The stage a signal's handler sets when it cannot remove the record
// after its cut: "nothing of ours from START", which cuts nothing.
char armed_harmless[undo::binary_stage_length];
volatile sig_atomic_t armed_harmless_ready = 0;

error cut_back(int fd, const char *name, off_t size);
error remove_record(int fd, const char *name);

extern "C" void cancel_delivery(int) {
  if (armed_delivered != 0) return;
  // Only async-signal-safe calls (cut_back and remove_record are plain
  // system calls): cut back, sync, remove the record, say so, end.
  const int fd = armed_fd;
  bool cut = true;
  if (fd >= 0 && armed_start >= 0) {
    cut = !cut_back(fd, armed_name, armed_start).failed();
    // Only after a good cut: a record left in place lets the next
    // delivery finish a cut that failed here. One that cannot be removed
    // after a good cut is made to say that nothing from START is ours, so
    // that it never cuts what another program adds later.
    if (cut && armed_recorded && remove_record(fd, armed_name).failed() &&
        armed_harmless_ready != 0)
      (void)fsetxattr(fd, record_attribute, armed_harmless, sizeof armed_harmless, 0);
  } else if (armed_locked != 0) {
    cut = false;  // nothing to cut, but no longer waiting: the second notice
  }
  const char *text = cut ? armed_notice : armed_failed_notice;
  const std::size_t length = cut ? armed_notice_length : armed_failed_notice_length;
  if (text != nullptr) {
    ssize_t ignored = ::write(STDOUT_FILENO, text, length);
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
// what such a signal does from now on: ignored (the message is delivered),
// or the default action.
void disarm(void (*after)(int)) {
  if (after == SIG_IGN) {
    armed_delivered = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    armed_fd = -1;
    return;
  }
  armed_fd = -1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // Where no handler was set (settling a mailbox, a delivery that failed
  // before it armed any) every signal still has the action it came with.
  if (handlers_set) set_cancelling_signals(after);
  handlers_set = false;
}

// Holds back every cancelling signal for the life of the object: one that
// arrives meanwhile is taken when it goes, by whatever action is set then.
// The full set, as cancel_on_signal holds it: the others are ignored or stop
// the process by default and may as well wait, a fault that cannot wait
// ends the process as it would anyway, and the set is made without two
// more calls of the C library to bind at every start.
class signals_held {
 public:
  signals_held() {
    sigset_t held;
    sigfillset(&held);
    (void)pthread_sigmask(SIG_BLOCK, &held, &before_);  // fails only for a bad `how`
  }
  ~signals_held() { (void)pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  signals_held(const signals_held &) = delete;
  signals_held &operator=(const signals_held &) = delete;

 private:
  sigset_t before_{};
};

// The fault hooks that take the name of the file or directory concerned; 0
// (go on) in the programs themselves.
#ifdef OS_FAULT_HOOKS
#define OS_HOOK(f, arg) (faults::f != nullptr ? faults::f(arg) : 0)
#else
#define OS_HOOK(f, arg) ((void)(arg), 0)
#endif

// --- The undo record --------------------------------------------------------
//
// Its text is in os/undo_record.h. The order of the calls that use it is
// appender's: see keep_undo_record, sync and commit.

// The attribute cannot be used on this file: the file system keeps no user
// attributes (vfat, NFS before 4.2: ENOTSUP), or the file takes none
// (EPERM: append-only or immutable), or we may not read it (EACCES: a
// mailbox we may write but not read).
bool attribute_refused(int code) {
  return code == ENOTSUP || code == EOPNOTSUPP || code == EPERM || code == EACCES;
}

// No room for the attribute: the inode's and the attribute block's space
// taken by other attributes (ENOSPC; E2BIG where one value is too long for
// the file system), or the owner's quota used up (EDQUOT). The record's
// room must never decide whether mail is taken: such a mailbox takes it as
// one on a file system without attributes does.
bool no_room_for_record(int code) { return code == ENOSPC || code == E2BIG || code == EDQUOT; }

enum class found_record { none, read, unreadable, unsupported };

// What the attribute holds: a stage of the current layout, a record of the
// earlier layout, or neither (another program's value, never taken for
// one).
struct found_value {
  undo::stage now;
  undo::record earlier;
};

// Reads the mailbox's record. `read` with neither form valid when the
// attribute holds something else; `none` with `failed` set when the read
// failed otherwise.
found_record read_record(int fd, const char *name, found_value &v, error &failed) {
  char buf[2 * undo::longest_stage];
  ssize_t n = -1;
  if (const int code = OS_HOOK(read_record, name)) errno = code;
  else n = fgetxattr(fd, record_attribute, buf, sizeof buf);
  if (n >= 0) {
    const std::string_view text(buf, static_cast<std::size_t>(n));
    v.now = undo::parse_stage(text);
    v.earlier = undo::parse(text);
    return found_record::read;
  }
  if (errno == ENODATA) return found_record::none;
  if (errno == ERANGE) return found_record::read;  // longer than any record
  if (errno == EACCES || errno == EPERM) return found_record::unreadable;
  if (attribute_refused(errno)) return found_record::unsupported;
  failed = last_error();
  return found_record::none;
}

// Every stage has the same length, so that replacing one by the next
// never needs more room than the first took; the binary form, which an
// ext4 inode holds without a block of its own.
error set_stage(int fd, const char *name, const undo::stage &st) {
  if (const int code = OS_HOOK(set_record, name)) return from_errno(code);
  const std::string text = undo::bytes_of(st);
  if (fsetxattr(fd, record_attribute, text.data(), text.size(), 0) != 0) return last_error();
  return {};
}

error remove_record(int fd, const char *name) {
  if (const int code = OS_HOOK(remove_record, name)) return from_errno(code);
  if (fremovexattr(fd, record_attribute) != 0 && errno != ENODATA) return last_error();
  return {};
}

// Cuts the mailbox back to `size` and syncs it: only a cut that is on the
// disk may lose its record. A file open for writing refuses a cut only when
// it is append-only (EPERM). Async-signal-safe: the handler cuts with it.
error cut_back(int fd, const char *name, off_t size) {
  int code = OS_HOOK(cut_back, name);
  if (code == 0 && ftruncate(fd, size) != 0) code = errno;
  if (code == EPERM) return {error::append_only, code};
  if (code != 0) return from_errno(code);
  if (OS_CALL(fsync)(fd) != 0) return last_error();
  return {};
}

// Reads exactly `n` bytes of the mailbox `name` at `at`; false at an early
// end of the file.
bool read_at(int fd, const char *name, char *buf, std::size_t n, off_t at, error &failed) {
  if (const int code = OS_HOOK(read_back, name)) {
    failed = from_errno(code);
    return false;
  }
  while (n > 0) {
    const ssize_t got = pread(fd, buf, n, at);
    if (got < 0) {
      if (errno == EINTR) continue;
      failed = last_error();
      return false;
    }
    if (got == 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
    at += got;
  }
  return true;
}

// Whether `name` leads to the file `held` describes; false when nothing has
// the name. Only the type and the inode are asked for (the device always
// comes): on ext4 with a journal, a look-up that reads the file's times
// makes the fsync that follows it slower.
error names_file(const std::string &name, const struct stat &held, bool &same) {
  same = false;
#ifdef STATX_INO
  struct statx named {};
  if (statx(AT_FDCWD, name.c_str(), 0, STATX_TYPE | STATX_INO, &named) == 0) {
    same = makedev(named.stx_dev_major, named.stx_dev_minor) == held.st_dev &&
           named.stx_ino == held.st_ino;
    return {};
  }
#else
  struct stat named {};
  if (stat(name.c_str(), &named) == 0) {
    same = named.st_dev == held.st_dev && named.st_ino == held.st_ino;
    return {};
  }
#endif
  if (errno == ENOENT || errno == ENOTDIR) return {};
  return last_error();
}

// The digest of the (up to before_span) bytes just before `start`: what
// binds a record to the text it was written after.
error digest_before(int fd, const char *name, std::int64_t start, std::uint64_t &value) {
  const auto n = static_cast<std::size_t>(
      start < static_cast<std::int64_t>(undo::before_span) ? start : undo::before_span);
  char buf[undo::before_span];
  error failed;
  if (!read_at(fd, name, buf, n, static_cast<off_t>(start - static_cast<std::int64_t>(n)), failed))
    return failed.failed() ? failed : from_errno(EIO);
  undo::digest d;
  d.add(buf, n);
  value = d.value();
  return {};
}

// Whether the bytes from `from` to `to` of the mailbox have the digest
// `check`. Read through the locked descriptor itself (see
// open_for_delivery); a read that fails judges nothing.
error digest_matches(int fd, const char *name, std::int64_t from, std::int64_t to,
                     std::uint64_t check, bool &matches) {
  static char buf[std::size_t{256} * 1024];
  undo::digest d;
  matches = false;
  error failed;
  for (std::int64_t at = from; at < to;) {
    const auto n = static_cast<std::size_t>(
        to - at < static_cast<std::int64_t>(sizeof buf) ? to - at : sizeof buf);
    if (!read_at(fd, name, buf, n, static_cast<off_t>(at), failed)) return failed;
    d.add(buf, n);
    at += static_cast<std::int64_t>(n);
  }
  matches = d.value() == check;
  return {};
}

// Puts the name of the mailbox `name`, open as `fd`, on the disk: POSIX
// promises a new name only after a sync of its directory, and a file
// system without a journal does not write it with the file. The directory
// is the one that holds the file itself (past every symbolic link on the
// way).
error sync_directory_of(const std::string &name, int fd) {
  error failed;
  const std::unique_ptr<char, void (*)(void *)> real(realpath(name.c_str(), nullptr), std::free);
  if (real) {
    std::string dir(real.get(), directory_length(real.get()));
    if (dir.size() > 1) dir.pop_back();  // "/var/spool/waffle", "/"
    failed = sync_directory(dir.c_str());
  } else {
    failed = last_error();
  }
  if (failed.code != EACCES && failed.code != EPERM) return failed;
  // A spool its deliverers may write and search but not read (0333, 1733):
  // the directory does not open for its sync. A sync of the whole file
  // system that holds the mailbox writes the name as well, and only once
  // it has succeeded is the message delivered.
  if (const int code = OS_HOOK(sync_file_system, name.c_str())) return from_errno(code);
  if (syncfs(fd) != 0) return last_error();
  return {};
}

// How far a killed delivery's own bytes reach, judged from its last stage
// `st` and the mailbox's size under the lock. Each write is made so: the
// stage "writing from BEGUN to END" set; the file extended to END
// (ftruncate: zeros); the bytes written in place from BEGUN. A delivery
// killed anywhere lets other writers append at the size it left, so:
//   - size below END: killed before the file was extended; its bytes end
//     at BEGUN, and anything after BEGUN is another program's;
//   - size END or more, and START..END as the stage's digest says: that
//     write is all there; anything after END is another program's;
//   - size END or more, the digest failing: either the write did not
//     finish (the file was extended first, so its last byte, END-1, is
//     still a zero) and the bytes to END are ours; or the delivery was
//     killed before the extension and another program's text, reaching
//     END at least, begins at BEGUN (its byte at END-1 is text). Only
//     another program's text of exactly the unwritten block's length and
//     ending in a NUL byte could be taken for ours.
// After a power cut the stage and the size come back in the order they
// were made (both are journaled), so the same holds; another program that
// appends after a power cut without settling first is what gulpit cannot
// know (gulpit --settle at boot).
error own_end(int fd, const char *name, const undo::stage &st, std::int64_t size, std::int64_t &end,
              bool &intact) {
  intact = false;
  if (size < st.end) {
    end = size < st.begun ? size : st.begun;
    return {};
  }
  end = st.end;
  if (const error failed = digest_matches(fd, name, st.start, st.end, st.check, intact);
      failed.failed())
    return failed;
  if (intact || st.end == st.begun) return {};
  char last = 0;
  error failed;
  if (!read_at(fd, name, &last, 1, static_cast<off_t>(st.end - 1), failed))
    return failed.failed() ? failed : from_errno(EIO);
  if (last != 0) end = st.begun;
  return {};
}

// Cuts the mailbox back to `start` (a part of ours reaching the end of the
// file), or syncs it as it is: what was judged must be on the disk before
// the record that guards it goes. Then removes the record; a power cut
// before the removal reaches the disk brings back a record that judges the
// same again. `size` follows the cut.
error cut_or_keep(const std::string &name, int fd, bool cut, bool kept_message, std::int64_t start,
                  std::int64_t &size) {
  if (cut) {
    // A cut that fails leaves the record: the next delivery tries again.
    // An append-only mailbox refuses it for as long as it stays so.
    if (const error failed = cut_back(fd, name.c_str(), static_cast<off_t>(start)); failed.failed())
      return failed;
    size = start;
  } else if (OS_CALL(fsync)(fd) != 0) {
    return last_error();
  }
  // A message kept from the file's first byte may be as new as the file:
  // its delivery may have been killed before it synced the directory, and
  // once the record goes nothing tells the name may not be on the disk.
  if (kept_message && start == 0) {
    if (const error failed = sync_directory_of(name, fd); failed.failed()) return failed;
  }
  const error failed = remove_record(fd, name.c_str());
  // An append-only mailbox keeps its attributes as they are. A record that
  // cuts nothing now cuts nothing later either (what follows it then is
  // another program's, or later mail: see own_end), and may stay.
  if (failed.code == EPERM) return error{};
  return failed;
}

// 2. An earlier delivery ended without removing its record (killed, or
// the power went). `size` is the mailbox's under the lock, and becomes
// what it is after; `left` is set when a part had to stay.
error settle_stage(const std::string &name, int fd, const undo::stage &st, std::int64_t &size,
                   left_part &left) {
  struct stat now;
  if (fstat(fd, &now) != 0) return last_error();
  // Bound to the file it was written on, and to the text before its
  // start: a record that came with a copy (cp -a, rsync -X) or outlived a
  // rewrite of the mailbox judges bytes it never saw, and goes without
  // cutting anything. So does one whose start lies past the end (emptied
  // since): a file is never lengthened.
  bool bound = static_cast<std::uint64_t>(now.st_ino) == st.file && size >= st.start;
  if (bound) {
    std::uint64_t before = 0;
    if (const error failed = digest_before(fd, name.c_str(), st.start, before); failed.failed())
      return failed;
    bound = before == st.before;
  }
  if (!bound) return cut_or_keep(name, fd, false, false, st.start, size);
  std::int64_t end = 0;
  bool intact = false;
  if (const error failed = own_end(fd, name.c_str(), st, size, end, intact); failed.failed())
    return failed;
  // A complete, intact message is kept: its sender may have been told it
  // was delivered.
  if (st.kind == undo::stage::complete && intact)
    return cut_or_keep(name, fd, false, true, st.start, size);
  // Ours to the end of the file: cut. Otherwise another program's text
  // follows ours, and cutting ours out would move it: ours stays, said.
  if (end >= size) return cut_or_keep(name, fd, size > st.start, false, st.start, size);
  if (end > st.start) left = {st.start, end};
  return cut_or_keep(name, fd, false, false, st.start, size);
}

// A record of the earlier layout, left when an earlier version was
// replaced by this one. It tells where that delivery began, and for a
// complete one where it ended, but neither where its writes reached nor
// which file it was written on: whatever follows START may be another
// program's text. So it never cuts: an intact complete message is kept
// (checked as that version checked it), and anything else stays, said.
error settle_earlier(const std::string &name, int fd, const undo::record &r, std::int64_t &size,
                     left_part &left) {
  bool intact = false;
  if (r.complete() && size >= r.end) {
    const auto length = static_cast<std::uint64_t>(r.end - r.start);
    const std::size_t head_length = length < undo::check_span ? length : undo::check_span;
    const std::uint64_t tail_from = undo::tail_offset(length);
    const auto tail_length = static_cast<std::size_t>(length - tail_from);
    char head[undo::check_span], tail[undo::check_span];
    error failed;
    if (read_at(fd, name.c_str(), head, head_length, r.start, failed) &&
        read_at(fd, name.c_str(), tail, tail_length, static_cast<off_t>(r.start + tail_from),
                failed)) {
      intact = undo::check_of(length, head, head_length, tail, tail_length) == r.check;
    }
    if (failed.failed()) return failed;
  }
  if (!intact && size > r.start) left = {r.start, -1};
  return cut_or_keep(name, fd, false, intact, r.start, size);
}

// The mailbox opened for a delivery. Read-write where the permissions
// allow: a complete record's message is read back through this very
// descriptor, since closing a second one would release the process's
// classic fcntl locks on the file with it. Write-only otherwise (a mailbox
// one may only append to, whose record cannot be read either). A FIFO is
// write-only whatever the permissions: open read-write, it would have a
// reader in us and never fail for want of one. The open waits only for a
// lease that another program holds on a regular file (an NFS server's
// delegation, Samba), which the system asks it to give up within a bound;
// writes to a FIFO or a device wait as usual, without O_NONBLOCK.
int open_for_delivery(const char *name, bool create = true) {
  const int creating = create ? mailbox_flags : mailbox_flags & ~O_CREAT;
  int flags = creating;
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = ::open(name, O_RDWR | flags, new_mailbox_mode);
    if (fd < 0 && (errno == EACCES || errno == EPERM))
      fd = ::open(name, O_WRONLY | flags, new_mailbox_mode);
    if (fd < 0 && errno != EWOULDBLOCK) return -1;
    flags &= ~O_NONBLOCK;
  }
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    errno = code;
    return -1;
  }
  if (S_ISREG(st.st_mode)) return fd;
  if (S_ISFIFO(st.st_mode) && (fcntl(fd, F_GETFL) & O_ACCMODE) != O_WRONLY) {
    ::close(fd);
    fd = ::open(name, O_WRONLY | creating, new_mailbox_mode);
    if (fd < 0) return -1;
  }
  const int now = fcntl(fd, F_GETFL);
  if (now < 0 || fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) {
    const int code = errno;
    ::close(fd);
    errno = code;
    return -1;
  }
  return fd;
}

// Waits for a write lock on the whole file, however long it grows. An
// open-file-description lock belongs to this descriptor alone: a classic
// fcntl lock goes with the first close of any descriptor the process has
// of the file. The two kinds exclude each other, so a program that takes
// the classic lock excludes a delivery and is excluded by it. Where the
// system knows only the classic lock (EINVAL: Linux before 3.15), it holds
// as well, since a delivery opens no second descriptor of its mailbox.
error lock_whole_file(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file
  int how = F_OFD_SETLKW;
  while (fcntl(fd, how, &lock) != 0) {
    if (errno == EINVAL && how == F_OFD_SETLKW) how = F_SETLKW;
    else if (errno != EINTR) return last_error();
  }
  return {};
}

}  // namespace

error touch_for_append(const char *name) {
  const int fd = ::open(name, O_WRONLY | mailbox_flags, new_mailbox_mode);
  // EWOULDBLOCK: a regular file, past the permission checks, that another
  // program holds a lease on (see open_for_delivery); it takes mail.
  if (fd < 0) return errno == EWOULDBLOCK ? error{} : last_error();
  if (::close(fd) != 0) return last_error();
  return {};
}

appender::~appender() {
  (void)rollback();  // a delivered message is committed instead; nobody left to tell
}

error appender::open(const char *name) {
  if (const int code = OS_HOOK(open_append, name)) return from_errno(code);
  const int fd = open_for_delivery(name);
  if (fd < 0) return last_error();
  handle_ = fd;
  name_ = name;
  create_ = true;
  return {};
}

error appender::open_existing(const char *name) {
  if (const int code = OS_HOOK(open_append, name)) return from_errno(code);
  const int fd = open_for_delivery(name, false);
  if (fd < 0) return last_error();
  handle_ = fd;
  name_ = name;
  create_ = false;
  return {};
}

error appender::begin() {
  for (;;) {
    const int fd = static_cast<int>(handle_);
    if (const error failed = lock_whole_file(fd); failed.failed()) return failed;
    struct stat held;
    if (fstat(fd, &held) != 0) return last_error();
    // 1. While we waited, the board may have removed the mailbox or put
    // another file in its place: a message written now would go into a
    // file that nobody reads any more. Start over with the file that the
    // name leads to now, created when missing, as the check before did.
    bool same = false;
    if (const error failed = names_file(name_, held, same); failed.failed()) return failed;
    if (same) {
      // Only under the lock is the end of the file the end of the last
      // complete delivery; a rollback to it can never cut into another one.
      start_ = S_ISREG(held.st_mode) ? held.st_size : -1;
      file_ = static_cast<std::uint64_t>(held.st_ino);
      created_ = start_ == 0;
      armed_locked = 1;
      return {};
    }
    const int again = open_for_delivery(name_.c_str(), create_);
    if (again < 0) return last_error();
    // Nothing was written through the old descriptor; closing it lets its
    // lock go, and a failure there changes no file.
    (void)::close(fd);
    handle_ = again;
  }
}

error appender::settle() {
  recording_ = false;
  left_ = {};
  if (start_ < 0) return {};  // devices and pipes: nothing to cut back
  // Until it succeeds nothing of this delivery is written, and a rollback
  // after a failure here must cut nothing: the mailbox may be shorter than
  // begin() found it (cut back, the sync that follows failed), and cutting
  // "back" to that size would lengthen it with zeros.
  std::int64_t size = start_;
  start_ = -1;
  const int fd = static_cast<int>(handle_);
  const char *name = name_.c_str();
  found_value found;
  error failed;
  switch (read_record(fd, name, found, failed)) {
    case found_record::unsupported:
      break;  // no attributes here: delivered without a record
    case found_record::unreadable:
      // A mailbox we may write but not read (0220, 0620): a record on it
      // cannot be judged, and one left in place would later cut off this
      // very message. It is removed unread, and the delivery goes on
      // without one, as where attributes are refused.
      failed = remove_record(fd, name);
      if (failed.failed() && !attribute_refused(failed.code)) return failed;
      break;
    case found_record::none:
      if (failed.failed()) return failed;
      recording_ = true;
      break;
    case found_record::read:
      if (found.now.kind != undo::stage::none) {
        failed = settle_stage(name_, fd, found.now, size, left_);
      } else if (found.earlier.valid()) {
        failed = settle_earlier(name_, fd, found.earlier, size, left_);
      }
      // Anything else is not ours, and the first stage replaces it.
      if (failed.failed()) return failed;
      created_ = size == 0;
      recording_ = true;
      break;
  }
  start_ = size;
  return {};
}

error appender::keep_undo_record() {
  recorded_ = false;
  if (const error failed = settle(); failed.failed()) return failed;
  if (start_ < 0) return {};
  const int fd = static_cast<int>(handle_);
  // 3. The record's stages bind it to this file and to the text before
  // this message; the first is set by the first write, with the end that
  // write reaches. The writes go in place at the end found under the lock
  // (the lock keeps every other writer out), so that each one can first
  // extend the file to the end it reaches: see own_end. A file that will
  // not be written in place (append-only) goes without a record.
  if (recording_) {
    if (const error failed = digest_before(fd, name_.c_str(), start_, before_); failed.failed())
      return failed;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return last_error();
    if (fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0) {
      if (errno != EPERM) return last_error();
      recording_ = false;  // append-only: it takes bytes only at its end
    }
  }
  if (recording_ && lseek(fd, static_cast<off_t>(start_), SEEK_SET) < 0) return last_error();
  at_ = start_;
  digest_ = undo::digest();
  if (recording_) {
    const std::string harmless =
        undo::bytes_of({undo::stage::writing, file_, start_, start_, start_, before_, 0});
    armed_harmless_ready = 0;
    std::memcpy(armed_harmless, harmless.data(), sizeof armed_harmless);
    armed_harmless_ready = 1;
  }
  return {};
}

void appender::cancel_on_signal(const std::string &notice, const std::string &notice_if_not_cut) {
  // Called again once the undo point is known: the handler must never see
  // the strings half replaced, so no signal is taken while they change.
  // Before the handlers are set none can run (everything is in place before
  // the first is set), and nothing needs holding back: two calls fewer in
  // every delivery.
  sigset_t all{}, before{};
  const bool hold = handlers_set;
  if (hold) {
    sigfillset(&all);
    (void)pthread_sigmask(SIG_BLOCK, &all, &before);  // fails only for a bad `how`
  }
  if (armed_text == nullptr) armed_text = new armed_texts;
  armed_text->notice = notice;
  armed_text->failed_notice = notice_if_not_cut.empty() ? notice : notice_if_not_cut;
  armed_text->name = name_;
  armed_name = armed_text->name.c_str();
  armed_locked = 0;
  armed_notice = armed_text->notice.c_str();
  armed_notice_length = armed_text->notice.size();
  armed_failed_notice = armed_text->failed_notice.c_str();
  armed_failed_notice_length = armed_text->failed_notice.size();
  armed_recorded = recorded_ || recording_;
  armed_start = start_;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  armed_fd = static_cast<int>(handle_);
  armed_delivered = 0;
  // Set once per delivery: called again, only the strings and the point
  // to cut back to change.
  if (!hold) {
    set_cancelling_signals(cancel_delivery);
    handlers_set = true;
    return;
  }
  (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

error appender::write(const char *data, std::size_t n) {
  const int fd = static_cast<int>(handle_);
  if (recording_) {
    // 4. Before the bytes: the stage that says where this write begins
    // and the end it reaches, with the digest the message has there; then
    // the file extended to that end; then the bytes, in place. A kill at
    // any point leaves a stage that tells this delivery's bytes from what
    // other programs append after it (see own_end).
    digest_.add(data, n);
    const auto end = static_cast<std::int64_t>(at_ + static_cast<std::int64_t>(n));
    const error failed =
        set_stage(fd, name_.c_str(),
                  {undo::stage::writing, file_, start_, at_, end, before_, digest_.value()});
    if (failed.failed()) {
      // No room for a record where none is set yet (another program's
      // attributes fill the inode, a quota): delivered without one.
      if (recorded_ || !(no_room_for_record(failed.code) || attribute_refused(failed.code)))
        return failed;
      recording_ = false;
      armed_recorded = false;
    } else {
      recorded_ = true;
      if (ftruncate(fd, static_cast<off_t>(end)) != 0) return last_error();
    }
  }
  while (n > 0) {
    const ssize_t done = ::write(fd, data, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (done == 0) return from_errno(EIO);
    data += done;
    n -= static_cast<std::size_t>(done);
    at_ += done;
  }
  return {};
}

error appender::sync() {
  // A signal during these steps waits for their outcome: taken after a
  // good sync it is ignored (the message is delivered), after a failed one
  // it cuts back like any other.
  const signals_held held;
  const int fd = static_cast<int>(handle_);
  error failed;
  if (start_ >= 0) {  // devices and pipes have nothing to sync
    // 5. The record completed (START..END with the digest of every byte),
    // then one fsync for the message and the record together. A power cut
    // before the fsync is done leaves either a writing stage (cut back) or
    // the complete one with bytes that the digest finds wrong (cut back)
    // or all there (kept); after it, the message is on the disk with a
    // record that keeps it.
    const undo::stage complete{undo::stage::complete, file_, start_, at_, at_, before_,
                               digest_.value()};
    if (recorded_) failed = set_stage(fd, name_.c_str(), complete);
    // No room to complete it after all (every stage takes the same room,
    // but a file system that copies a shared attribute block to change it
    // can still run short): delivered as where there are no records, once
    // the writing stage is gone, which would cut this message off.
    if (failed.failed() && no_room_for_record(failed.code)) {
      failed = remove_record(fd, name_.c_str());
      if (!failed.failed()) recorded_ = false;
    }
    if (!failed.failed() && OS_CALL(fsync)(fd) != 0) failed = last_error();
    // A mailbox that was empty under the lock may be new, its name not
    // yet on the disk; one sync of its directory, once per such mailbox.
    if (!failed.failed() && created_) failed = sync_directory_of(name_, fd);
    // Failed: the record back to a writing stage, so that a cut that fails
    // later leaves the next delivery cutting back, never keeping a message
    // whose sender is told it failed.
    if (failed.failed() && recorded_) {
      undo::stage writing = complete;
      writing.kind = undo::stage::writing;
      (void)set_stage(fd, name_.c_str(), writing);
    }
  }
  if (failed.failed()) return failed;
  delivered_ = true;
  disarm(SIG_IGN);
  return {};
}

error appender::commit() {
  if (handle_ < 0) return {};
  const int fd = static_cast<int>(handle_);
  // 6. The record goes, with no second sync: a power cut before its
  // removal reaches the disk leaves a complete record, and the next
  // delivery keeps the message it finds intact. A removal that fails
  // leaves the same, so it is no failure.
  if (recorded_) {
    (void)remove_record(fd, name_.c_str());
    recorded_ = false;
  }
  recording_ = false;
  disarm(SIG_IGN);
  handle_ = -1;
  // A failed close loses nothing and leaves nothing to undo; the lock goes
  // with the descriptor either way.
  (void)OS_CALL(close)(fd);
  return {};
}

error appender::rollback() {
  if (handle_ < 0) return {};
  if (delivered_) return commit();  // on the disk already: never undone
  const int fd = static_cast<int>(handle_);
  error failed;
  // Cut back while still armed: a signal in the middle does the same cut.
  // Nothing to cut when nothing was written and no record extended the
  // file (the first stage could not be set).
  if (start_ >= 0 && (recorded_ || at_ > start_))
    failed = cut_back(fd, name_.c_str(), static_cast<off_t>(start_));
  // After a failed cut the record stays, so that the next delivery
  // finishes the job. After a good one, a record that cannot be removed is
  // made to say that nothing from START is ours, so that it cuts nothing
  // another program adds later.
  if (recorded_ && !failed.failed()) {
    if (remove_record(fd, name_.c_str()).failed())
      (void)set_stage(fd, name_.c_str(),
                      {undo::stage::writing, file_, start_, start_, start_, before_, 0});
    recorded_ = false;
  }
  recording_ = false;
  disarm(SIG_DFL);
  handle_ = -1;
  if (::close(fd) != 0 && !failed.failed()) failed = last_error();
  return failed;
}

}  // namespace os
