// The operating-system layer: the few services the mail tools need from the
// system, implemented in os/posix/ or os/windows/ as the build chooses. Each
// call's full promise (what a kill or a power cut leaves) is in
// docs/guarantees.md, "The operating-system layer's calls".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// Each program defines program_main instead of main; the layer's entry point
// calls it with the arguments as UTF-8.
int program_main(int argc, char **argv);

namespace os {

// The outcome of a call: the kind the programs act on, and the system's own
// error number (errno, GetLastError) for reason(). The record's kinds: see
// mailbox/mailbox_file.h. misplaced: the file system put a write elsewhere
// than asked (an in-place write at the file's end); stale_size: the size
// under the lock was not the file's end (the first append landed past it);
// nothing more is written after either.
struct error {
  enum kind_t {
    none,
    not_found,
    exists,
    append_only,
    no_record,
    unreadable,
    no_room,
    misplaced,
    stale_size,
    other
  };
  kind_t kind = none;
  int code = 0;
  [[nodiscard]] bool failed() const { return kind != none; }
};

// The system's own wording of a failure ("No space left on device").
const char *reason(const error &e);

// Opens the null device on any closed standard stream, so that no file takes
// its place; ends the process with status 255 when that fails.
void ensure_standard_streams();

// Writes to a closed pipe or past a file-size limit fail instead of killing
// the process (on Windows: sets up the console event handler).
void keep_running_on_pipe_and_size_signals();

// --- Paths ----------------------------------------------------------------

// The length of `path`'s directory part, up to and with its last separator
// (the system's: on Windows also '\' and a drive), 0 when there is none.
std::size_t directory_length(std::string_view path);

// --- Directories ----------------------------------------------------------

// One entry of a directory listing, valid only during the call that hands
// it over.
struct dir_entry {
  // What the listing says of the entry's kind: a regular file, certainly
  // not one, or not known without a lookup (a symbolic link, say).
  enum kind_t { file, not_file, unknown };

  std::string_view name;  // the bare name, without the directory
  std::uint64_t id;       // the inode as listed, 0 when not told; one id for
                          // two names: likely, not certainly, one file
  kind_t listed;
  std::intptr_t dir;  // the layer's own handle of the open directory

  // A regular file or a link to one; only an entry listed as unknown is
  // looked up (never opened), and one whose lookup fails is not a file.
  [[nodiscard]] bool is_file() const {
    return listed == file || (listed == unknown && looks_like_file());
  }

 private:
  [[nodiscard]] bool looks_like_file() const;
};

// Lists `dir` once and calls seen() for every entry whose name begins with
// `prefix` (as the system compares names); not_found when `dir` is missing.
error list_directory(const char *dir, std::string_view prefix,
                     const std::function<void(const dir_entry &)> &seen);

// An advisory exclusive lock on a directory, held until the object goes or
// the process ends in any way. On POSIX: flock on the directory (what earlier
// versions take on this machine), then an fcntl lock on the file
// lock_file_name in it, which every host of a shared file system sees (flock
// on a directory is not shared between GlusterFS mounts). The holder removes
// the file as it lets go (at the object's end or at exit); one a killed run
// left is taken over. The name is never BASE.N. Where the file cannot be made
// or locked (no write permission, read-only, no fcntl locks) the flock alone
// holds: such a run renames nothing there, or the file system shares no locks.
class directory_lock {
 public:
  static constexpr const char *lock_file_name = ".seqfix-lock";

  directory_lock() = default;
  directory_lock(const directory_lock &) = delete;
  directory_lock &operator=(const directory_lock &) = delete;
  ~directory_lock();

  // Waits while another holder (in this process too) has the lock on
  // `dir`, then takes it; not_found when `dir` is missing.
  error lock(const char *dir);
  // The same, calling waiting() once before it waits.
  error lock(const char *dir, const std::function<void()> &waiting);

 private:
  std::intptr_t handle_ = -1;
  std::intptr_t file_handle_ = -1;       // the lock file, where there is one
  directory_lock *next_held_ = nullptr;  // the others this process holds (POSIX)
  friend void release_held_locks(directory_lock *only);
};

// --- Renaming -------------------------------------------------------------

// Renames `from` to `to` in one directory, never replacing anything (exists
// when `to` is taken); the file always has at least one of the two names.
error rename_new(const char *from, const char *to);

// Whether the bare name `name` is a note that a rename_new killed in the
// middle left (never on Windows).
bool is_rename_note(std::string_view name);

// Puts right what the note `note` marks, then removes it; `removed` is the
// empty file it removed (empty: none).
error settle_rename(const char *note, std::string &removed);

// Removes `extra` when it and `keep` are two hard links of one file;
// `removed` says whether it did.
error remove_second_name(const char *keep, const char *extra, bool &removed);

// Puts the changes of names in `dir` on stable storage (on Windows it does
// nothing).
error sync_directory(const char *dir);

// --- Standard input -------------------------------------------------------

// Reads up to `cap` bytes of standard input; `got` is 0 only at its end.
error read_input(char *buf, std::size_t cap, std::size_t &got);

// Room for `n` bytes of the message being read: taken from the system only
// as it is touched, and kept out of any child the process starts by
// forking (such a child would otherwise share its pages, and each write to
// them after the fork would copy one). nullptr when there is no memory for
// it. Given back with free_input_room(room, n).
char *input_room(std::size_t n);
void free_input_room(char *room, std::size_t n);

// Writes all `n` bytes to standard output as they are, past the C library's
// buffer (flush it first).
error write_output(const char *data, std::size_t n);

// --- Appending to a mailbox -----------------------------------------------

// Whether a missing mailbox `name` could be created by this user: its
// directory is there, is a directory, and (POSIX) may be written and
// searched; nothing is created. For gulpit --check (mailbox/check.h).
error may_create(const char *name);

}  // namespace os
