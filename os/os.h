// The operating-system layer: the few services the mail tools need from the
// system they run on, and nothing else. The programs include only this
// header; which implementation is linked (os/posix/ or os/windows/) is
// decided by the build, so each platform's layer stands beside the others
// without touching them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "os/undo_record.h"

// Each program defines program_main instead of main. The layer's own entry
// point (main on POSIX, wmain on Windows) calls it with the command-line
// arguments as UTF-8, whatever form the system hands them over in.
int program_main(int argc, char **argv);

namespace os {

class mailbox_file;  // os/mailbox_file.h

// The outcome of a call into the system. Failures are sorted into the kinds
// the programs act on; `code` keeps the system's own error number (errno on
// POSIX, GetLastError on Windows) so that reason() can word it. append_only:
// the file takes bytes only at its end, so it cannot be cut back. no_record,
// unreadable, no_room: what the undo record's calls meet (os/mailbox_file.h).
struct error {
  enum kind_t { none, not_found, exists, append_only, no_record, unreadable, no_room, other };
  kind_t kind = none;
  int code = 0;
  [[nodiscard]] bool failed() const { return kind != none; }
};

// The system's own wording of a failure ("No space left on device").
const char *reason(const error &e);

// Makes sure standard input, output and error are open, opening the null
// device on any that is closed, so that no file the program opens later can
// take their place (a mailbox opened as standard output would receive the
// program's messages). Ends the process with status 255 when that fails.
void ensure_standard_streams();

// Writes to a closed pipe and past a file-size limit fail with an error
// instead of killing the process, so that the programs can report them.
// On Windows, where neither signal exists, this sets up the console event
// handler that cancel_on_signal arms.
void keep_running_on_pipe_and_size_signals();

// --- Paths ----------------------------------------------------------------

// The length of the directory part of `path`: up to and including its last
// separator ('/'; on Windows also '\', or a drive such as "C:"), 0 when
// there is none. What a separator is belongs to the system: '\' is an
// ordinary character in a POSIX file name.
std::size_t directory_length(std::string_view path);

// --- Directories ----------------------------------------------------------

// One entry of a directory listing, as the listing gives it. Valid only
// during the call that hands it over.
struct dir_entry {
  // What the listing itself says of the entry's kind: a regular file,
  // something that is certainly not one (a directory, device, FIFO,
  // socket), or not known without a lookup (a symbolic link, or a listing
  // that gives no types).
  enum kind_t { file, not_file, unknown };

  std::string_view name;  // the bare name, without the directory
  std::uint64_t id;       // the file's number within its file system (the
                          // inode) as the listing gives it, without a
                          // lookup; 0 when the listing does not tell. Two
                          // names with one non-zero id are likely one file,
                          // never certainly: remove_second_name confirms.
  kind_t listed;
  std::intptr_t dir;  // the layer's own handle of the open directory

  // Whether the entry is a regular file or a symbolic link to one. Only an
  // entry listed as unknown is looked up, by name and following links,
  // without opening it (a FIFO would block); one whose kind cannot be
  // found out that way (a dangling link, a loop, a name too long, no
  // permission to search, any failed lookup) is not a file.
  [[nodiscard]] bool is_file() const {
    return listed == file || (listed == unknown && looks_like_file());
  }

 private:
  [[nodiscard]] bool looks_like_file() const;
};

// Lists `dir` once, in the order the system gives, and calls seen(entry)
// for every entry whose name begins with `prefix` (never for "." and
// ".."; on Windows without regard to case, as the system compares names,
// and the matching part is then prefix.size() bytes long too). Looks nothing up by itself. Fails
// with not_found when `dir` is missing or not a directory, with other when it cannot be opened or
// read to its end.
error list_directory(const char *dir, std::string_view prefix,
                     const std::function<void(const dir_entry &)> &seen);

// An exclusive lock on a directory, shared by every program that takes it
// through this class: the one run that holds it is the only one changing
// the directory's mail names. Advisory: programs that do not ask for it are
// not stopped. It creates no file, so it can never take a mail name, and
// its handle is never one of the standard input, output or error. Held
// until the object goes or the process ends in any way (killed too).
class directory_lock {
 public:
  directory_lock() = default;
  directory_lock(const directory_lock &) = delete;
  directory_lock &operator=(const directory_lock &) = delete;
  ~directory_lock();

  // Waits as long as another holder has the lock on `dir` (named by any
  // path; a second object in the same process is another holder), then
  // takes it. Fails with not_found when `dir` is missing or not a
  // directory, with other when it cannot be opened or locked.
  error lock(const char *dir);
  // The same, calling waiting() once before it starts to wait, when another
  // holder has the lock (on POSIX; Windows waits without calling it).
  error lock(const char *dir, const std::function<void()> &waiting);

 private:
  std::intptr_t handle_ = -1;
};

// --- Renaming -------------------------------------------------------------

// Gives the file `from` the name `to` without ever replacing anything: fails
// with exists when `to` is taken by an entry of any kind, and with
// not_found when `from` is missing; a failure leaves both names as they
// were (but for an empty file it could not remove again, which stays with
// its note). At every moment the file has at least one of the two names. It is
// one atomic step where the system has one (a no-replace rename); else a
// hard link under `to`, then the old name's removal, and a process killed in
// the middle may leave the file under both (see remove_second_name); where
// the file system has no hard links either (FAT and exFAT through FUSE),
// `to` is first taken by an empty file created exclusively, with a note
// beside it, and the file renamed onto it, and a process killed in the
// middle may leave the note and the empty file (see is_rename_note). Both
// names are in one directory.
error rename_new(const char *from, const char *to);

// Whether the bare entry name `name` is that of a note rename_new keeps
// beside the new name while it renames by way of an empty file (never on
// Windows). Notes are left only by a process killed in the middle;
// settle_rename puts right what they mark.
bool is_rename_note(std::string_view name);

// Puts right what a rename_new killed in the middle left, as the note at
// the path `note` tells: when the file still has its old name, removes the
// empty file that holds the new name for it, then removes the note. Sets
// `removed` to the path of the empty file it removed, empty when there was
// none. A file of a note's name that is no note of rename_new's (not a
// regular file, or other content) is left alone. Fails with the system's
// error, and removes nothing more then.
error settle_rename(const char *note, std::string &removed);

// Removes the name `extra` when it and `keep` are two names (hard links) of
// one file, so that the file stays under `keep` alone; links are not
// followed. Sets `removed` to whether it did. When they are two different
// files, or either is missing, nothing is removed and nothing fails. Fails
// with the system's error when a lookup or the removal fails.
error remove_second_name(const char *keep, const char *extra, bool &removed);

// Puts the changes of names in the directory `dir` (renames, removals) on
// stable storage: POSIX promises a changed name only once its directory is
// synced, and a file system without a journal may otherwise bring the old
// names back after a power cut. (On Windows it does nothing.) Fails with
// the system's error.
error sync_directory(const char *dir);

// --- Standard input -------------------------------------------------------

// Reads up to `cap` bytes of standard input into `buf`; `got` is set to the
// number read, 0 only at the end of input.
error read_input(char *buf, std::size_t cap, std::size_t &got);

// Writes all `n` bytes to standard output as they are (no line-end
// conversion, past the C library's buffer, which must be flushed first).
error write_output(const char *data, std::size_t n);

// --- Reading a mailbox ----------------------------------------------------

// Writes the mailbox `name` to standard output as a reader that may not
// write it is to see it: under a shared lock on the whole file (no
// delivery writes meanwhile), and without what its undo record says a
// killed delivery left (reading the record needs only read access). The
// mailbox is never changed. Fails with the system's error; standard
// output may then hold part of the mailbox.
error read_settled(const char *name);

// --- Appending to a mailbox -----------------------------------------------

// Opens `name` for appending, creating it empty (readable and writable by its
// owner only) when missing, and closes it again at once. An existing file is
// left byte for byte as it was. Never waits: a FIFO that nobody reads fails.
error touch_for_append(const char *name);

// One delivery onto the end of a mailbox, as a small transaction: open, lock,
// remember where the file ends, write, then either commit (record the end,
// sync, unlock) or roll back (cut the file back to where it ended, unlock).
// A delivery still open when the object goes away is rolled back.
//
// A process killed outright, or a machine that loses power, cannot roll
// back, so the point to roll back to is kept in an undo record on the
// mailbox itself (os/undo_record.h; bound to the file, never to one of its
// names, and settable only by those who may write the mailbox). Before
// each write the record says where it begins, what it adds and what is
// there before it, with digests of each, and "all written" just before the
// sync that makes the message safe. The next delivery that finds a record
// under the lock checks every byte it claims, keeps a complete, intact
// message, cuts a killed delivery's part, and moves another program's text
// that follows such a part down over it: never a byte gulpit did not write
// is cut. The transaction is os/appender.cc's and the record's rules
// os/undo_rules.cc's, the same on every platform, over the calls of
// os/mailbox_file.h.
//
// What settling an earlier version's record left in place: from byte
// `from` on (`to` -1: to an end not known) the bytes may be a killed
// delivery's part, which nothing in such a record tells apart from what
// follows it. `from` is -1 when nothing was left.
struct left_part {
  std::int64_t from = -1;
  std::int64_t to = -1;
};

class appender {
 public:
  appender();
  appender(const appender &) = delete;
  appender &operator=(const appender &) = delete;
  ~appender();

  // Opens `name` for appending; created as by touch_for_append when missing.
  // Like it, never waits for a reader of a FIFO.
  error open(const char *name);

  // Opens the mailbox `name` only to settle it: never created, also not by
  // begin() when the name goes while it waits (not_found then).
  error open_existing(const char *name);

  // Waits for an exclusive lock on the whole mailbox (other deliveries hold
  // the same lock, and any program that takes the system's usual write lock
  // on the whole file excludes them). Held without a gap until commit() or
  // rollback(), whatever the delivery reads meanwhile. Once it holds it,
  // checks that `name` still leads to the locked file; when the mailbox was
  // removed or replaced during the wait, starts over with the file now at
  // the name (created when missing). Then records the size as the point to
  // roll back to.
  error begin();

  // Under the lock, before the first byte: settles what an earlier delivery
  // left in the record (os/undo_rules.h: keeps its message when the record
  // is complete and the bytes are intact, else cuts its part off or moves
  // another program's text down over it, never lengthening the file;
  // syncs, and for a message kept from the file's first byte its directory
  // entry too; removes the record), then takes the point begin() took as
  // this delivery's start. Where the file system keeps no
  // records, has no room for one, or the mailbox may be written but not
  // read, the delivery goes on without one. Fails when an earlier record
  // cannot be settled (with append_only when the record asks for a cut
  // that the file refuses). Devices and pipes get no record.
  error keep_undo_record();

  // Under the lock: settles what an earlier delivery left, exactly as
  // keep_undo_record() does, and sets no record. A mailbox without one is
  // left byte for byte. After it, rollback() only closes the mailbox.
  error settle();

  // After keep_undo_record() or settle(): the part of a killed delivery
  // that settling had to leave in place, if any.
  [[nodiscard]] left_part part_left() const { return left_; }
  // After keep_undo_record() or settle(): the tag of a record of a layout
  // this version does not know ("gU4"), left in place, with no record of
  // this delivery's; empty when there was none.
  [[nodiscard]] const std::string &later_layout() const { return later_; }

  // Words for the place the undo record is kept, for messages ("box.mbx");
  // empty when this delivery keeps none (after keep_undo_record()).
  [[nodiscard]] std::string undo_record() const {
    return recorded_ || recording_ ? name_ : std::string();
  }

  // From now until commit() or rollback(), every signal whose default action
  // ends the process (the hardware faults aside) cuts the mailbox back,
  // writes `notice` to standard output and ends the process with status 255.
  // On Windows the same goes for Ctrl-C, Ctrl-Break, a closed console,
  // logoff and shutdown. Once sync() has succeeded such a signal ends the
  // process with status 0 and no notice: the message is delivered.
  // Before begin() there is nothing to cut; called again after it (and after
  // keep_undo_record()), it takes up the point to cut back to. When the cut
  // itself fails, `notice_if_not_cut` is written instead (`notice` when it
  // is empty). Armed before begin(), `notice` is said while the lock is
  // awaited and `notice_if_not_cut` once begin() holds it: nothing is cut
  // then, but the wait is over.
  void cancel_on_signal(const std::string &notice, const std::string &notice_if_not_cut = {});

  // Appends all `n` bytes at the end of the mailbox (with a record: the
  // bytes before them synced when they are not yet, the record's state for
  // this write set, then the bytes appended).
  error write(const char *data, std::size_t n);

  // Completes the undo record with the message's end and check (or, where
  // the file system has no room for it after all, removes it), then puts
  // everything on stable storage (for a mailbox that was empty under the
  // lock, as one this delivery created is, its directory entry too). When
  // that fails the delivery stays open for rollback(). Once it succeeds,
  // the message is delivered.
  error sync();

  // After sync(): removes the undo record (a record that stays is complete,
  // and the next delivery keeps the message), then closes the mailbox and so
  // releases the lock. Never fails: the message is delivered.
  error commit();

  // Undoes the delivery by the record's own rules (its bytes cut back to
  // the size begin() recorded, or text that a writer without the lock put
  // after them moved down over them), syncs, removes the undo record, then
  // closes the mailbox. Without a record its bytes are cut only when
  // nothing follows them. Files that cannot be cut (devices, pipes) are
  // only closed.
  error rollback();

 private:
  error write_piece(const char *data, std::size_t n);

  std::unique_ptr<mailbox_file> file_;
  std::int64_t start_ = -1;  // size at begin(); -1 when nothing can be cut
  std::string name_;         // the mailbox as opened
  bool recorded_ = false;    // an undo record of ours is in place
  bool created_ = false;     // empty under the lock (new): its directory is synced
  bool delivered_ = false;   // sync() succeeded
  bool recording_ = false;   // this delivery keeps a record
  bool create_ = true;       // begin() may create the mailbox anew
  bool synced_ = true;       // the bytes before at_ are on the disk
  std::uint32_t file_id_ = 0;
  std::uint64_t before_ = 0;  // the digest of the bytes just before start_
  std::int64_t at_ = -1;      // where this delivery's bytes end
  std::int64_t reach_ = -1;   // where the write under way (or that failed) reaches
  undo::digest digest_;       // of the bytes start_..at_
  undo::state last_;          // the record's last state, as set
  left_part left_;
  std::string later_;  // see later_layout()
};

#ifdef OS_FAULT_HOOKS
// Test builds only: hooks consulted before the real call. A non-zero result
// is taken as the system's error number for that call (errno on POSIX, a
// Win32 error code on Windows).
namespace faults {
extern int (*rename)(const char *from, const char *to);
// rename_new's atomic no-replace step alone; EINVAL (or ENOSYS) from here
// makes rename_new take the way of file systems that lack it. (Windows has
// no such way: its no-replace rename is always atomic, and an error from
// here is the rename's.)
extern int (*rename_noreplace)(const char *from, const char *to);
// rename_new's hard link under `to` (EPERM, ENOSYS or EOPNOTSUPP from here
// make it take the way of file systems without hard links), and that way
// after the link is made and before the old name is removed (an error here
// is taken as the removal's). (Neither is called on Windows.)
extern int (*link)(const char *from, const char *to);
extern int (*after_link)(const char *from, const char *to);
// The steps of rename_new on a file system without hard links, in order:
// the note written, the new name taken by an empty file, the rename onto
// it, the note removed; before each, an error here is taken as that step's.
// (Never called on Windows.)
enum class placeholder_step { note, claim, rename, unnote };
extern int (*placeholder)(const char *to, placeholder_step step);
// remove_second_name's removal of the name `extra`, after both lookups.
extern int (*remove_name)(const char *extra);
extern int (*look_up)(const char *name);        // dir_entry::is_file's lookup
extern int (*lock_directory)(const char *dir);  // directory_lock::lock
extern int (*open_append)(const char *name);    // appender::open
// The listing of `dir` (list_directory), before entry number `index`
// (counted from 0) is handed over: an error here fails the listing there.
extern int (*list_entry)(const char *dir, std::size_t index);
// The undo record of the mailbox `name`: before it is set (the start, and
// again completed with the end), and before it is removed.
extern int (*set_record)(const char *name);
extern int (*remove_record)(const char *name);
// Before the record of `name` is read, and before each read of the bytes a
// complete record describes (POSIX; the Windows layer calls neither).
extern int (*read_record)(const char *name);
extern int (*read_back)(const char *name);
// Before the mailbox `name` is cut back (a rollback, or what a killed
// delivery left).
extern int (*cut_back)(const char *name);
// Before the directory `dir` is synced (a new mailbox's, the directory
// seqfix renamed in).
extern int (*sync_directory)(const char *dir);
// Before the whole file system that holds the mailbox `name` is synced, in
// place of its directory's sync where the directory cannot be opened
// (POSIX; never called on Windows).
extern int (*sync_file_system)(const char *name);
// Called in place of the system call itself, with the mailbox's handle (a
// file descriptor on POSIX, a HANDLE on Windows); 0 on success, -1 with the
// system's error set (errno, SetLastError) on failure. They start as the
// real calls (fsync and close; FlushFileBuffers and CloseHandle), so a test
// can record that a call is made, or make it fail.
extern int (*fsync)(std::intptr_t handle);  // appender::sync
extern int (*close)(std::intptr_t handle);  // appender::commit's close
}  // namespace faults
#endif

}  // namespace os
