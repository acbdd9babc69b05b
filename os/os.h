// The operating-system layer: the few services the mail tools need from the
// system they run on, and nothing else. The programs include only this
// header; which implementation is linked (os/posix/ or os/windows/) is
// decided by the build, so each platform's layer stands beside the others
// without touching them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Each program defines program_main instead of main. The layer's own entry
// point (main on POSIX, wmain on Windows) calls it with the command-line
// arguments as UTF-8, whatever form the system hands them over in.
int program_main(int argc, char **argv);

namespace os {

// The outcome of a call into the system. Failures are sorted into the kinds
// the programs act on; `code` keeps the system's own error number (errno on
// POSIX, GetLastError on Windows) so that reason() can word it.
struct error {
  enum kind_t { none, not_found, exists, other };
  kind_t kind = none;
  int code = 0;
  bool failed() const { return kind != none; }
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

// --- Directory search -----------------------------------------------------

// Calls found(name) with the bare name of every entry of `dir` whose name
// begins with `prefix` (on Windows without regard to case, as the system
// compares names; the matching part is then prefix.size() bytes long too)
// and that is a regular file or a symbolic link to one;
// entries of any other kind are never opened. Fails with not_found when `dir`
// is missing or not a directory, with other when it cannot be read.
error find_files(const char *dir, std::string_view prefix,
                 const std::function<void(std::string_view)> &found);

// --- Renaming -------------------------------------------------------------

// Gives the file `from` the name `to` in one atomic step that never replaces
// anything: fails with exists when `to` is taken by an entry of any kind, and
// with not_found when `from` is missing. At every moment the file has at
// least one of the two names.
error rename_new(const char *from, const char *to);

// --- Standard input -------------------------------------------------------

// Reads up to `cap` bytes of standard input into `buf`; `got` is set to the
// number read, 0 only at the end of input.
error read_input(char *buf, std::size_t cap, std::size_t &got);

// --- Appending to a mailbox -----------------------------------------------

// Opens `name` for appending, creating it empty (readable and writable by its
// owner only) when missing, and closes it again at once. An existing file is
// left byte for byte as it was.
error touch_for_append(const char *name);

// Appended to a mailbox's name, names its undo record ("vorn.mbx" has
// "vorn.mbx.gulpit-undo"). Never a mail number, so seqfix never counts it.
inline constexpr std::string_view undo_record_suffix = ".gulpit-undo";

// One delivery onto the end of a mailbox, as a small transaction: open, lock,
// remember where the file ends, write, then either commit (sync, unlock) or
// roll back (cut the file back to where it ended, unlock). A delivery still
// open when the object goes away is rolled back.
//
// A process killed outright cannot roll back, so the point to roll back to
// is also kept in an undo record beside the mailbox (its name followed by
// undo_record_suffix) from before the first byte is written until the
// message is safe or cut back. The next delivery that finds the record
// under the lock first cuts the mailbox back to it.
class appender {
 public:
  appender() = default;
  appender(const appender &) = delete;
  appender &operator=(const appender &) = delete;
  ~appender();

  // Opens `name` for appending; created as by touch_for_append when missing.
  error open(const char *name);

  // Waits for an exclusive lock on the whole mailbox (other deliveries hold
  // the same lock), then records its size as the point to roll back to.
  error begin();

  // Under the lock, before the first byte: undoes what a killed delivery
  // left, when its undo record names this same file and the file is longer
  // than the size it gives (the board may have emptied or rewritten the
  // mailbox since), and makes a new record of the point begin() took. When
  // the record cannot be made (a read-only directory, its name taken by
  // something else) the delivery goes on without one. Fails when an old
  // record cannot be read or removed, since it would later cut off this
  // delivery. Devices and pipes get no record.
  error keep_undo_record();

  // The name of the mailbox's undo record.
  std::string undo_record() const { return name_ + std::string(undo_record_suffix); }

  // From now until commit() or rollback(), every signal whose default action
  // ends the process (the hardware faults aside) cuts the mailbox back,
  // writes `notice` to standard output and ends the process with status 255.
  // On Windows the same goes for Ctrl-C, Ctrl-Break, a closed console,
  // logoff and shutdown.
  void cancel_on_signal(const std::string &notice);

  // Appends all `n` bytes at the end of the mailbox.
  error write(const char *data, std::size_t n);

  // Puts everything written on stable storage. When that fails the delivery
  // stays open for rollback().
  error sync();

  // After sync(): removes the undo record, then closes the mailbox and so
  // releases the lock. When the record cannot be removed the delivery stays
  // open for rollback(). Once the record is gone the message is delivered: a
  // failing close is not an error.
  error commit();

  // Cuts the mailbox back to the size begin() recorded, removes the undo
  // record, then closes the mailbox. Files that cannot be cut (devices,
  // pipes) are only closed.
  error rollback();

 private:
  std::intptr_t handle_ = -1;
  std::int64_t start_ = -1;  // size at begin(); -1 when nothing can be cut
  std::string name_;         // the mailbox as opened
  bool recorded_ = false;    // the undo record is ours and in place
};


#ifdef OS_FAULT_HOOKS
// Test builds only: hooks consulted before the real call. A non-zero result
// is taken as the system's error number for that call (errno on POSIX, a
// Win32 error code on Windows).
namespace faults {
extern int (*rename)(const char *from, const char *to);
extern int (*open_append)(const char *name);  // appender::open
// Called in place of the system call itself, with the mailbox's handle (a
// file descriptor on POSIX, a HANDLE on Windows); 0 on success, -1 with the
// system's error set (errno, SetLastError) on failure. They start as the
// real calls (fsync and close; FlushFileBuffers and CloseHandle), so a test
// can record that a call is made, or make it fail.
extern int (*fsync)(std::intptr_t handle);  // appender::sync
extern int (*close)(std::intptr_t handle);  // appender::commit's close
}
#endif

}  // namespace os
