// Helpers for the tests: temporary directories, whole-file reads and writes,
// runs of the built programs as child processes, and the real faults a test
// can make on this platform. The interface is one; helpers_posix.cc and
// helpers_windows.cc hold what differs, so that the test cases are shared.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// A fresh directory, removed with everything in it when the object goes.
struct temp_dir {
  std::string path;  // UTF-8
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// A UTF-8 path for std::filesystem, whatever the platform's native encoding.
std::filesystem::path fs_path(const std::string &utf8);

void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);
// Name -> content of every regular file in dir; directories and other
// entries appear with the content "<dir>" or "<other>".
std::map<std::string, std::string> dir_contents(const std::string &dir);
// The names in dir, in the order the system lists them.
std::vector<std::string> readdir_order(const std::string &dir);

// --- The platform ---------------------------------------------------------

// A file descriptor on POSIX, a HANDLE on Windows; no_handle for none.
using sys_handle = std::intptr_t;
constexpr sys_handle no_handle = -1;

sys_handle open_for_reading(const std::string &path);
void close_handle(sys_handle h);
// Where reading from h has got to, in bytes from the start.
std::int64_t read_offset(sys_handle h);
struct pipe_ends {
  sys_handle read, write;
};
pipe_ends make_pipe();
void write_all(sys_handle h, const std::string &data);

// The system's wording of error number `code` (errno on POSIX, a Win32
// error code on Windows), as a program prints it.
std::string system_reason(int code);

// Error numbers for injected faults, in the platform's own numbering.
extern const int error_permission;     // EPERM; ERROR_ACCESS_DENIED
extern const int error_access;         // EACCES; ERROR_ACCESS_DENIED
extern const int error_io;             // EIO; ERROR_IO_DEVICE
extern const int error_disk_full;      // ENOSPC; ERROR_DISK_FULL
extern const int error_not_found;      // ENOENT; ERROR_FILE_NOT_FOUND
extern const int error_exists;         // EEXIST; ERROR_ALREADY_EXISTS
extern const int error_lock;           // ENOLCK; ERROR_LOCK_VIOLATION
extern const int error_not_supported;  // EOPNOTSUPP; ERROR_NOT_SUPPORTED
extern const int error_quota;          // EDQUOT; ERROR_NOT_ENOUGH_QUOTA
extern const int error_too_big;        // E2BIG; ERROR_FILE_TOO_LARGE

// Standard output of this process goes to standard error from now on (for
// death tests, which match what the child writes there).
void stdout_to_stderr();
// Whether a death test runs in a fresh start of the test program (Windows)
// rather than a fork of it (POSIX).
extern const bool death_tests_start_afresh;
// `text` as a death test's pattern that matches it literally.
std::string regex_literal(const std::string &text);

// The real calls behind the layer's fault hooks os::faults::fsync and
// os::faults::close (fsync and close; FlushFileBuffers and CloseHandle),
// with the hooks' conventions: 0, or -1 with the system's error set.
int sys_fsync(sys_handle h);
int sys_close(sys_handle h);
// Sets the system's error to `code` (errno; SetLastError) and returns -1.
int fail_with(int code);

// A handle that is open but whose reads fail, and the error they fail
// with: a directory on POSIX (EISDIR), a handle opened for writing only on
// Windows (ERROR_ACCESS_DENIED).
sys_handle unreadable_input(const temp_dir &dir, int &code);

// Standard input of this process read from a file for the life of the
// object (the in-process delivery tests).
struct stdin_from {
  explicit stdin_from(const std::string &path);
  ~stdin_from();
  stdin_from(const stdin_from &) = delete;
  stdin_from &operator=(const stdin_from &) = delete;
  [[nodiscard]] std::int64_t offset() const;

 private:
  sys_handle saved_;
  sys_handle file_ = no_handle;
};

// --- Child processes ------------------------------------------------------

struct spawn_options {
  std::string cwd;                       // empty: the test's own
  sys_handle stdin_handle = no_handle;   // no_handle: the null device
  std::string stdout_path;               // empty: the null device
  sys_handle stdout_handle = no_handle;  // used instead of stdout_path when set
  bool close_stdin = false;              // start with standard input closed
  bool close_stdout = false;             // start with standard output closed
  std::uint64_t fsize_limit = 0;         // 0: none (see can_limit_file_size)
  bool as_other_user = false;            // run as an unprivileged user (see
                                         // can_run_as_other_user)
  // POSIX: the child can make no process, so that a delivery runs without
  // its guardian and a kill leaves what the undo record alone covers.
  bool no_guardian = false;
};

// A running child: a pid on POSIX, a process handle on Windows.
struct child {
  std::intptr_t id = -1;
  std::string command_line;  // Windows: as given to the child
};

child spawn(const std::vector<std::string> &argv, const spawn_options &opts);
// Exit status of a child as its parent sees it: its exit code (on Windows
// all 32 bits, as a batch file's errorlevel), or on POSIX 128 + the signal
// that ended it.
int wait_child(const child &c);
// Returns once the child waits for a lock (on Linux, once the kernel shows
// it inside fcntl; where that cannot be seen, after a while that is enough
// for a child to get there).
void wait_until_blocked_on_lock(const child &c);
// Returns once the child waits for more of its standard input (on Linux,
// once the kernel shows it inside read on descriptor 0; elsewhere after a
// while).
void wait_until_blocked_on_input(const child &c);
// Whether the child has not ended yet (wait_child then collects it).
bool still_running(const child &c);
// Ends a child at once, without a chance to clean up (SIGKILL,
// TerminateProcess); wait_child then gives killed_status.
void kill_child(const child &c);
extern const int killed_status;

// The ways a delivery can be interrupted from outside that a test can make
// here: on POSIX every catchable signal that ends a process; on Windows a Ctrl-C (under
// wine, a SIGINT to the wine process, which wine hands on as CTRL_C_EVENT;
// elsewhere a Ctrl-Break to the child's process group).
struct interruption {
  std::string name;
  int code;
};
std::vector<interruption> interruptions();
void interrupt(const child &c, const interruption &how);

// Line ends as the platform's text output writes them (CR LF on Windows),
// turned into '\n'.
std::string text_output(std::string raw);

// Whether files have POSIX permission bits (on Windows a DACL decides, and
// wine maps DACLs onto the bits of the Linux file beneath).
bool has_unix_modes();
// The permission bits of a file (POSIX).
unsigned mode_of(const std::string &path);
void set_mode(const std::string &path, unsigned mode);

// Whether a child can run as an unprivileged user of its own, whom
// permission bits stop (POSIX, with the test run as root, as in CI).
bool can_run_as_other_user();

// The undo record of a mailbox as the layer keeps it: on POSIX the value of
// the file's user.gulpit-undo attribute, on Windows its stream or the file
// beside it (undo_record_path); empty when there is none.
std::string undo_record_of(const std::string &mailbox);
void set_undo_record(const std::string &mailbox, const std::string &text);

// A state of the undo record for `mailbox` as the file is now (its file
// number, the bytes before `start`): a delivery from `start` whose last
// write began at `begun` and reaches `start + meant.size()`, with the
// digests of `meant`, the bytes it meant to write (those before `begun`
// written, the rest this write's); complete when `complete`.
std::string stage_of(const std::string &mailbox, bool complete, std::int64_t start,
                     std::int64_t begun, const std::string &meant);
// The same as this version's deliveries keep it (layout 4: each page of
// the last write named by its digest).
std::string delivery_state_of(const std::string &mailbox, bool complete, std::int64_t start,
                              std::int64_t begun, const std::string &meant);
// The file number of `mailbox` as its record holds it (the inode number, or
// the low half of the Windows file index).
std::uint32_t file_number_of(const std::string &mailbox);

// Whether a file that a process holds open can be removed, or another file
// renamed over it, by a test (POSIX).
bool open_files_can_be_replaced();

// Whether a test can raise a POSIX signal in its own process (not on
// Windows, where a delivery is interrupted by console events).
bool has_posix_signals();

// Whether the layer syncs a new mailbox's directory, falling back on the
// whole file system (POSIX; on Windows NTFS logs the entry with the file's
// flush, and the layer takes only the hook's step).
bool syncs_directories();

// Whether an undo record of the mailbox `mbox` (the file now at that name)
// is in place: its extended attribute on POSIX; on Windows its stream where
// the volume has named streams, else the file in its directory named from
// its identity.
bool has_undo_record(const std::string &mbox);
// The place of that record on Windows (the file it would be); empty on
// POSIX, where it is no file.
std::string undo_record_path(const std::string &mbox);

// Whether FIFOs and symbolic links can be made by a test (POSIX).
bool has_fifos_and_links();
void make_fifo(const std::string &path);
// Both ends of the FIFO at `path` at once, without waiting for a writer:
// its reader, which never sees the end of the data while it is open.
sys_handle open_fifo_both_ends(const std::string &path);
// Reads exactly `n` bytes from h, waiting for them.
std::string read_exactly(sys_handle h, std::size_t n);

// Whether a test can see the file locks that other processes hold (POSIX
// fcntl locks; on Windows a lock cannot be tested without taking it).
bool can_see_file_locks();
// Whether another process holds a lock on `path` that a write lock on the
// whole file would have to wait for.
bool write_lock_would_wait(const std::string &path);

// Makes a file append-only, or clears that (Linux's chattr +a, root only);
// false where the file system or the platform has no such thing.
bool set_append_only(const std::string &path, bool on);
// The same for immutable (chattr +i): no process, root's neither, may open
// the file for writing, change its attributes or remove it.
bool set_immutable(const std::string &path, bool on);

// Whether a per-process file-size limit can be set (POSIX RLIMIT_FSIZE).
bool can_limit_file_size();

// A device on which every write fails because it is full, and the error
// number the write fails with (/dev/full, ENOSPC); empty where there is
// none (Windows).
std::string full_device(int &code);

// Runs argv with a standard output that takes no byte (the full device, or
// where there is none a pipe that nobody reads) and returns its status.
int status_with_output_lost(const std::vector<std::string> &argv);

// A directory on a small file system that the test may fill, named by
// MAILTOOLS_SMALL_DISK (.ci/windows mounts a tmpfs for the Windows suite);
// empty when there is none.
std::string small_disk_dir();
// The bytes still free on the file system that holds dir.
std::uint64_t free_bytes(const std::string &dir);

// Whether this is Windows run by wine, where some behaviour of a real
// Windows cannot be shown.
bool under_wine();

// The path of a built program as this platform starts it.
std::string program_path(const char *built);

struct run_result {
  int status;
  std::string out;  // text as the program wrote it, line ends as '\n'
};
// Runs argv to its end with `input` on standard input and standard output
// captured.
run_result run(const std::vector<std::string> &argv, const std::string &input = "",
               spawn_options opts = {});

// Compares byte strings of any size without printing them whole: on a
// mismatch, both sizes, the first differing offset and the bytes around it.
testing::AssertionResult same_bytes(const std::string &got, const std::string &want);

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string &text);

// A message of about `bytes` bytes in lines of about 70 characters, LF
// ended, every line naming message `id`, so that a mailbox shows which
// messages it holds and whether each is whole.
std::string numbered_message(int id, std::size_t bytes);
