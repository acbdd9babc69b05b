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

// Writes to a closed pipe and past a file-size limit fail with an error
// instead of killing the process, so that the programs can report them.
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

// One delivery onto the end of a mailbox, as a small transaction: open, lock,
// remember where the file ends, write, then either commit (sync, unlock) or
// roll back (cut the file back to where it ended, unlock). A delivery still
// open when the object goes away is rolled back.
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

  // From now until commit() or rollback(), SIGINT, SIGTERM and SIGHUP cut
  // the mailbox back, write `notice` to standard output and end the process
  // with status -1.
  void cancel_on_signal(const std::string &notice);

  // Appends all `n` bytes at the end of the mailbox.
  error write(const char *data, std::size_t n);

  // Puts everything written on stable storage, then closes the mailbox and
  // so releases the lock. When the sync fails the delivery stays open for
  // rollback(); a failing close is reported after the data is safe.
  error commit();

  // Cuts the mailbox back to the size begin() recorded, then closes it.
  // Files that cannot be cut (devices, pipes) are only closed.
  error rollback();

 private:
  std::intptr_t handle_ = -1;
  std::int64_t start_ = -1;  // size at begin(); -1 when nothing can be cut
};

#ifdef OS_FAULT_HOOKS
// Test builds only: hooks consulted before the real call. A non-zero result
// is taken as the system's error number for that call (errno on POSIX, a
// Win32 error code on Windows).
namespace faults {
extern int (*rename)(const char *from, const char *to);
extern int (*open_append)(const char *name);  // appender::open
extern int (*sync)();                         // appender::commit's sync
}
#endif

}  // namespace os
