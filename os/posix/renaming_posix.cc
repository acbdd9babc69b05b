// The POSIX layer: renames that never replace, and what a killed one left.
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

// --- Renaming -------------------------------------------------------------

namespace {

int rename_noreplace(const char *from, const char *to) {
  if (const int code = OS_HOOK(rename_noreplace, from, to)) return code;
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int hard_link(const char *from, const char *to) {
  if (const int code = OS_HOOK(link, from, to)) return code;
  return ::link(from, to) == 0 ? 0 : errno;
}

int unlink_after_link(const char *from, const char *to) {
  if (const int code = OS_HOOK(after_link, from, to)) return code;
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

using placeholder_step = faults::placeholder_step;

int placeholder_hook(const char *to, placeholder_step step) {
  return OS_HOOK(placeholder, to, step);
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
  if (const int code = OS_HOOK(rename, from, to)) return from_errno(code);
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
  if (const int code = OS_HOOK(remove_name, extra)) return from_errno(code);
  if (unlink(extra) != 0) return last_error();
  removed = true;
  return {};
}

error sync_directory(const char *dir) {
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  // The hook's error is taken as the fsync's own, on its path.
  int code = OS_HOOK(sync_directory, dir);
  if (code == 0 && ::fsync(fd) != 0) code = errno;
  error failed;
  if (code != 0) failed = from_errno(code);
  if (::close(fd) != 0 && !failed.failed()) failed = last_error();
  return failed;
}

}  // namespace os
