// The test hooks of the operating-system layer: declared here once,
// defined once (os/faults.cc), and called the one way below at the place
// where they reach the error path they are for. They exist in the test
// builds only (OS_FAULT_HOOKS); without them every call site compiles to
// the system call alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace os::faults {

// What the platform's layer does for the two calls a test can take over
// (fsync and close; FlushFileBuffers and CloseHandle), on its handle.
int real_fsync(std::intptr_t handle);
int real_close(std::intptr_t handle);

// The steps of rename_new on a file system without hard links (the
// placeholder hook below).
enum class placeholder_step { note, claim, rename, unnote };

// The hooks' arguments, named also where there are no hooks.
template <class... T>
constexpr int no_hook(const T &...) {
  return 0;
}

}  // namespace os::faults

// OS_HOOK(name, args...): the hook's error number for the call it stands
// beside (0, and always 0 without hooks: go on). OS_CALL(name)(handle): the
// call itself, which a test can take over.
#ifdef OS_FAULT_HOOKS
#define OS_HOOK(name, ...) (::os::faults::name != nullptr ? ::os::faults::name(__VA_ARGS__) : 0)
#define OS_CALL(name) ::os::faults::name
#else
// (The arguments are named but never evaluated.)
#define OS_HOOK(name, ...) (false ? ::os::faults::no_hook(__VA_ARGS__) : 0)
#define OS_CALL(name) ::os::faults::real_##name
#endif

#ifdef OS_FAULT_HOOKS
// A non-zero result is taken as the system's error number for that call
// (errno on POSIX, a Win32 error code on Windows).
namespace os::faults {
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
// complete record describes.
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
}  // namespace os::faults
#endif
