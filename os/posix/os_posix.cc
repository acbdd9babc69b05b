// The operating-system layer on POSIX systems (Linux first).
#include "os/mailbox_file.h"
#include "os/os.h"
#include "os/undo_record.h"
#include "os/undo_rules.h"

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

error write_output(const char *data, std::size_t n) {
  while (n > 0) {
    const ssize_t done = ::write(STDOUT_FILENO, data, n);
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
// Where the delivery's bytes end (between the two while a write is under
// way): a cut back to armed_start is made only while the file ends there,
// so that it never takes another program's bytes with it (a writer that
// takes no lock, appending meanwhile). Read in the handler, set around
// each write.
std::atomic<std::int64_t> armed_least{-1};
std::atomic<std::int64_t> armed_most{-1};
const char *armed_name = "";  // the mailbox, for the fault hooks
std::string armed_name_text;
bool armed_recorded = false;  // an undo record of ours is on the mailbox
// The lock is held, and no point to cut back to is armed yet: the wait is
// over, though nothing of the message is written.
volatile sig_atomic_t armed_locked = 0;
const char *armed_notice = nullptr;
std::size_t armed_notice_length = 0;
const char *armed_failed_notice = nullptr;  // when the cut fails
std::size_t armed_failed_notice_length = 0;
std::string notice_text;
std::string failed_notice_text;

// The message is on the disk: from here a terminating signal is ignored. A
// flag rather than new actions for every signal, which would cost the
// delivery as much again as arming them did.
volatile sig_atomic_t armed_delivered = 0;
bool handlers_set = false;  // cancel_delivery is the action of every one

// The stage a signal's handler sets when it cannot remove the record
// after its cut: "nothing of ours from START", which cuts nothing.
char armed_harmless[undo::state_length];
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
    // Bytes after ours are another program's: they stay, and so does the
    // record, from which the next run moves them down over ours.
    struct stat now;
    cut = fstat(fd, &now) == 0 && now.st_size >= armed_least.load() &&
          now.st_size <= armed_most.load();
    if (cut && now.st_size > armed_start) cut = !cut_back(fd, armed_name, armed_start).failed();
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
  set_cancelling_signals(after);
  handlers_set = false;
}

// The fault hooks that take the name of the file or directory concerned; 0
// (go on) in the programs themselves.
#ifdef OS_FAULT_HOOKS
#define OS_HOOK(f, arg) (faults::f != nullptr ? faults::f(arg) : 0)
#else
#define OS_HOOK(f, arg) ((void)(arg), 0)
#endif

// --- The mailbox's calls ------------------------------------------------------
//
// What a delivery does with them, and the undo record's rules, are
// os/appender.cc's and os/undo_rules.cc's; here only the system calls.

// The attribute cannot be used on this file: the file system keeps no user
// attributes (vfat, NFS before 4.2: ENOTSUP), or the file takes none
// (EPERM: append-only or immutable).
bool attribute_refused(int code) { return code == ENOTSUP || code == EOPNOTSUPP || code == EPERM; }

// No room for the attribute: the inode's and the attribute block's space
// taken by other attributes (ENOSPC; E2BIG where one value is too long for
// the file system), or the owner's quota used up (EDQUOT). The record's
// room must never decide whether mail is taken: such a mailbox takes it as
// one on a file system without attributes does.
bool no_room_for_record(int code) { return code == ENOSPC || code == E2BIG || code == EDQUOT; }

// A failed attribute call, sorted into the kinds the record's rules act on.
error record_error(int code) {
  if (attribute_refused(code)) return {error::no_record, code};
  if (no_room_for_record(code)) return {error::no_room, code};
  return from_errno(code);
}

error remove_record(int fd, const char *name) {
  if (const int code = OS_HOOK(remove_record, name)) return record_error(code);
  if (fremovexattr(fd, record_attribute) != 0 && errno != ENODATA) return record_error(errno);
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

// The mailbox opened for a delivery. Read-write where the permissions
// allow: what an earlier delivery left is read back through this very
// descriptor, since closing a second one would release the process's
// classic fcntl locks on the file with it. Write-only otherwise (a mailbox
// one may only append to, whose record cannot be read either). A FIFO is
// write-only whatever the permissions: open read-write, it would have a
// reader in us and never fail for want of one. The open waits only for a
// lease that another program holds on a regular file (an NFS server's
// delegation, Samba), which the system asks it to give up within a bound;
// writes to a FIFO or a device wait as usual, without O_NONBLOCK. Every
// write appends (O_APPEND): after whatever is in the file at that moment,
// whoever else writes.
int open_for_delivery(const char *name, bool create, bool read_only) {
  const int creating = read_only ? (O_CLOEXEC | O_NOCTTY | O_NONBLOCK)
                       : create  ? mailbox_flags
                                 : mailbox_flags & ~O_CREAT;
  int flags = creating;
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = ::open(name, (read_only ? O_RDONLY : O_RDWR) | flags, new_mailbox_mode);
    if (fd < 0 && !read_only && (errno == EACCES || errno == EPERM))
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
  if (read_only) {
    ::close(fd);
    errno = EINVAL;  // only a regular file is read as a mailbox
    return -1;
  }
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

// Waits for a lock on the whole file, however long it grows. An
// open-file-description lock belongs to this descriptor alone: a classic
// fcntl lock goes with the first close of any descriptor the process has
// of the file. The two kinds exclude each other, so a program that takes
// the classic lock excludes a delivery and is excluded by it. Where the
// system knows only the classic lock (EINVAL: Linux before 3.15), it holds
// as well, since a delivery opens no second descriptor of its mailbox.
error lock_whole_file(int fd, bool shared) {
  struct flock lock {};
  lock.l_type = shared ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file
  int how = F_OFD_SETLKW;
  while (fcntl(fd, how, &lock) != 0) {
    if (errno == EINVAL && how == F_OFD_SETLKW) how = F_SETLKW;
    else if (errno != EINTR) return last_error();
  }
  return {};
}

class posix_mailbox final : public mailbox_file {
 public:
  posix_mailbox(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~posix_mailbox() override {
    // A failed close loses nothing; the lock goes with the descriptor.
    (void)OS_CALL(close)(fd_);
  }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::string &name() const { return name_; }

  error lock(bool shared) override { return lock_whole_file(fd_, shared); }

  error facts(file_facts &f) override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return last_error();
    f.regular = S_ISREG(st.st_mode);
    f.size = static_cast<std::int64_t>(st.st_size);
    f.id = static_cast<std::uint64_t>(st.st_ino);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return {};
  }

  error still_named(bool &same) override {
    struct stat held {};
    held.st_dev = dev_;
    held.st_ino = ino_;
    return names_file(name_, held, same);
  }

  error read_at(char *buf, std::size_t n, std::int64_t at, std::size_t &got) override {
    got = 0;
    if (const int code = OS_HOOK(read_back, name_.c_str())) return from_errno(code);
    while (got < n) {
      const ssize_t r =
          pread(fd_, buf + got, n - got, static_cast<off_t>(at) + static_cast<off_t>(got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return {};
  }

  error append(const char *data, std::size_t n) override {
    while (n > 0) {
      const ssize_t done = ::write(fd_, data, n);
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

  // The descriptor appends (O_APPEND), and Linux's pwrite on such a
  // descriptor appends too, whatever its offset: an in-place write takes
  // it off for the one call.
  error write_at(const char *data, std::size_t n, std::int64_t at) override {
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0) return last_error();
    if ((flags & O_APPEND) != 0 && fcntl(fd_, F_SETFL, flags & ~O_APPEND) != 0)
      return errno == EPERM ? error{error::append_only, EPERM} : last_error();
    error failed;
    while (n > 0 && !failed.failed()) {
      const ssize_t done = pwrite(fd_, data, n, static_cast<off_t>(at));
      if (done < 0) {
        if (errno != EINTR) failed = last_error();
        continue;
      }
      if (done == 0) failed = from_errno(EIO);
      data += done;
      n -= static_cast<std::size_t>(done);
      at += done;
    }
    if ((flags & O_APPEND) != 0 && fcntl(fd_, F_SETFL, flags) != 0 && !failed.failed())
      failed = last_error();
    return failed;
  }

  error truncate(std::int64_t size) override {
    int code = OS_HOOK(cut_back, name_.c_str());
    if (code == 0 && ftruncate(fd_, static_cast<off_t>(size)) != 0) code = errno;
    if (code == EPERM) return {error::append_only, code};
    if (code != 0) return from_errno(code);
    return {};
  }

  error sync_data() override {
    if (fdatasync(fd_) != 0) return last_error();
    return {};
  }

  error sync() override {
    if (OS_CALL(fsync)(fd_) != 0) return last_error();
    return {};
  }

  error sync_name() override { return sync_directory_of(name_, fd_); }

  error read_record(std::string &value, bool &found) override {
    found = false;
    char buf[2 * undo::longest_stage];
    ssize_t n = -1;
    if (const int code = OS_HOOK(read_record, name_.c_str())) errno = code;
    else n = fgetxattr(fd_, record_attribute, buf, sizeof buf);
    if (n >= 0) {
      value.assign(buf, static_cast<std::size_t>(n));
      found = true;
      return {};
    }
    if (errno == ENODATA) return {};
    if (errno == ERANGE) {  // longer than any record: another program's value
      value.clear();
      found = true;
      return {};
    }
    // EACCES: a mailbox we may write but not read.
    if (errno == EACCES) return {error::unreadable, errno};
    return record_error(errno);
  }

  error set_record(std::string_view value) override {
    if (const int code = OS_HOOK(set_record, name_.c_str())) return record_error(code);
    if (fsetxattr(fd_, record_attribute, value.data(), value.size(), 0) != 0)
      return record_error(errno);
    return {};
  }

  error remove_record() override { return os::remove_record(fd_, name_.c_str()); }

 private:
  int fd_;
  std::string name_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace

error open_mailbox_file(const char *name, bool create, bool read_only,
                        std::unique_ptr<mailbox_file> &out) {
  if (const int code = OS_HOOK(open_append, name)) return from_errno(code);
  const int fd = open_for_delivery(name, create, read_only);
  if (fd < 0) return last_error();
  out = std::make_unique<posix_mailbox>(fd, name);
  return {};
}

error touch_for_append(const char *name) {
  const int fd = ::open(name, O_WRONLY | mailbox_flags, new_mailbox_mode);
  // EWOULDBLOCK: a regular file, past the permission checks, that another
  // program holds a lease on (see open_for_delivery); it takes mail.
  if (fd < 0) return errno == EWOULDBLOCK ? error{} : last_error();
  if (::close(fd) != 0) return last_error();
  return {};
}

// --- What a signal must undo ---------------------------------------------------

namespace {
sigset_t held_before;
}  // namespace

void note_locked() { armed_locked = 1; }

void note_written_end(std::int64_t least, std::int64_t most, std::string_view state) {
  armed_least.store(least);
  armed_most.store(most);
  armed_recorded = !state.empty();
}

void hold_signals() {
  sigset_t held;
  sigemptyset(&held);
  for_each_cancelling_signal([&](int sig) { sigaddset(&held, sig); });
  (void)pthread_sigmask(SIG_BLOCK, &held, &held_before);  // fails only for a bad `how`
}

void release_signals() { (void)pthread_sigmask(SIG_SETMASK, &held_before, nullptr); }

void disarm_signals(bool delivered) { disarm(delivered ? SIG_IGN : SIG_DFL); }

void appender::cancel_on_signal(const std::string &notice, const std::string &notice_if_not_cut) {
  // Called again once the undo point is known: the handler must never see
  // the strings half replaced, so no signal is taken while they change.
  sigset_t all, before;
  sigfillset(&all);
  (void)pthread_sigmask(SIG_BLOCK, &all, &before);  // fails only for a bad `how`
  notice_text = notice;
  failed_notice_text = notice_if_not_cut.empty() ? notice : notice_if_not_cut;
  armed_name_text = name_;
  armed_name = armed_name_text.c_str();
  armed_locked = 0;
  armed_notice = notice_text.c_str();
  armed_notice_length = notice_text.size();
  armed_failed_notice = failed_notice_text.c_str();
  armed_failed_notice_length = failed_notice_text.size();
  armed_recorded = recorded_;
  armed_start = start_;
  armed_least.store(at_ >= 0 ? at_ : start_);
  armed_most.store(at_ >= 0 ? at_ : start_);
  if (recording_) {
    const std::string harmless = undo::bytes_of(undo::harmless(file_id_, start_, before_));
    armed_harmless_ready = 0;
    std::memcpy(armed_harmless, harmless.data(), sizeof armed_harmless);
    armed_harmless_ready = 1;
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const auto *file = static_cast<const posix_mailbox *>(file_.get());
  armed_fd = file != nullptr ? file->fd() : -1;
  armed_delivered = 0;
  // Set once per delivery: called again, only the strings and the point
  // to cut back to change.
  if (!handlers_set) {
    set_cancelling_signals(cancel_delivery);
    handlers_set = true;
  }
  (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace os
