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

// Each program defines program_main instead of main. The layer's own entry
// point (main on POSIX, wmain on Windows) calls it with the command-line
// arguments as UTF-8, whatever form the system hands them over in.
int program_main(int argc, char **argv);

namespace os {

// The outcome of a call into the system. Failures are sorted into the kinds
// the programs act on; `code` keeps the system's own error number (errno on
// POSIX, GetLastError on Windows) so that reason() can word it. append_only:
// the file takes bytes only at its end, so it cannot be cut back. no_record,
// unreadable, no_room: what the undo record's calls meet (mailbox/mailbox_file.h).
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

// --- Appending to a mailbox -----------------------------------------------

// Opens `name` for appending, creating it empty (readable and writable by its
// owner only) when missing, and closes it again at once. An existing file is
// left byte for byte as it was. Never waits: a FIFO that nobody reads fails.
error touch_for_append(const char *name);


}  // namespace os
