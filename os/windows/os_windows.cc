// The operating-system layer on Windows, from Win32 calls. Every name is
// UTF-8 inside the programs and converted to UTF-16 at the call into the
// system: the wide-character ("W") calls are the only ones that reach every
// file name, where the "A" calls see names through the ANSI code page.
#include "os/os.h"
#include "os/undo_record.h"

#include <windows.h>

#include <atomic>
#include <map>
#include <string>

namespace os {

#ifdef OS_FAULT_HOOKS
int (*faults::rename)(const char *, const char *) = nullptr;
int (*faults::rename_noreplace)(const char *, const char *) = nullptr;
int (*faults::after_link)(const char *, const char *) = nullptr;  // no fallback here to call it
int (*faults::look_up)(const char *) = nullptr;
int (*faults::lock_directory)(const char *) = nullptr;
int (*faults::open_append)(const char *) = nullptr;
int (*faults::list_entry)(const char *, std::size_t) = nullptr;
int (*faults::sync_directory)(const char *) = nullptr;
namespace {
int real_flush(std::intptr_t h) { return FlushFileBuffers(reinterpret_cast<HANDLE>(h)) ? 0 : -1; }
int real_close(std::intptr_t h) { return CloseHandle(reinterpret_cast<HANDLE>(h)) ? 0 : -1; }
}  // namespace
int (*faults::fsync)(std::intptr_t) = real_flush;
int (*faults::close)(std::intptr_t) = real_close;
#define FLUSH(h) (faults::fsync(reinterpret_cast<std::intptr_t>(h)) == 0)
#define CLOSE(h) (faults::close(reinterpret_cast<std::intptr_t>(h)) == 0)
#else
#define FLUSH(h) FlushFileBuffers(h)
#define CLOSE(h) CloseHandle(h)
#endif

namespace {

// The error numbers here are the system's own (GetLastError), and reason()
// words them.
error from_code(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return {error::not_found, static_cast<int>(code)};
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return {error::exists, static_cast<int>(code)};
    default:
      return {error::other, static_cast<int>(code)};
  }
}

error last_error() { return from_code(GetLastError()); }

// UTF-8 to UTF-16 for a call into the system. A name that is not valid
// UTF-8 names no file; it fails the way the system fails such a name.
bool to_wide(std::string_view utf8, std::wstring &out) {
  out.clear();
  if (utf8.empty()) return true;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                    static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<std::size_t>(n));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                             static_cast<int>(utf8.size()), out.data(), n) == n;
}

std::string to_utf8(const wchar_t *wide, std::size_t length) {
  std::string out;
  if (length == 0) return out;
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return out;
  out.resize(static_cast<std::size_t>(n));
  WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

const char *reason(const error &e) {
  // Worded once per code and kept: a caller may hold two reasons at once
  // (a failure and the failed cut-back after it) in one message.
  static std::map<int, std::string> worded;
  auto [at, fresh] = worded.try_emplace(e.code);
  if (!fresh) return at->second.c_str();
  wchar_t *text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, static_cast<DWORD>(e.code), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  std::string &s = at->second;
  if (n > 0 && text != nullptr) s = to_utf8(text, n);
  if (text != nullptr) LocalFree(text);
  // The system's texts end in a line end (and often a space before it); the
  // message they go into is one line.
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  if (s.empty()) s = "system error " + std::to_string(e.code);
  return s.c_str();
}

// --- Start of the program -------------------------------------------------

namespace {
BOOL WINAPI on_console_event(DWORD event);
}

void ensure_standard_streams() {
  // Handles are not handed out lowest first, so no file opened later can
  // take the place of a missing standard stream as it can on POSIX. But a
  // missing one makes every call on it fail: standard input left out reads
  // as empty, and output left out goes nowhere, from the null device.
  const DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (DWORD which : streams) {
    HANDLE h = GetStdHandle(which);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) continue;
    h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE || !SetStdHandle(which, h)) ExitProcess(255);
  }
}

void keep_running_on_pipe_and_size_signals() {
  // Windows has neither signal: a write to a pipe nobody reads fails with
  // ERROR_NO_DATA, and there is no per-process file-size limit. What can end
  // a run from outside is a console event, and its handler is installed
  // here, at the start, once: the handler runs on a thread of its own, and
  // adding and removing it around each delivery would race with a handler
  // already running. Until a delivery is armed it leaves the event to the
  // default action, which ends the process as SIGINT would.
  SetConsoleCtrlHandler(on_console_event, TRUE);
  // No "insert a disk" or "file not found" dialog box on a drive without a
  // medium: a transport runs these programs with nobody at the screen.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

// --- Paths ----------------------------------------------------------------

std::size_t directory_length(std::string_view path) {
  // The directory part ends after the last '\' or '/', or after a drive
  // ("C:vorn" is vorn in the current directory of drive C).
  const std::size_t sep = path.find_last_of("\\/");
  if (sep != std::string_view::npos) return sep + 1;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return 2;
  }
  return 0;
}

// --- Directories ----------------------------------------------------------

namespace {

// `dir` as a full path: "C:" alone is the current directory of drive C, and
// CreateFileW takes it for something else.
bool full_path(const char *dir, std::wstring &out) {
  std::wstring w;
  if (!to_wide(dir, w)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  if (w.empty()) w = L".";
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return false;
  out.resize(n);
  n = GetFullPathNameW(w.c_str(), n, out.data(), nullptr);
  if (n == 0 || n >= out.size()) return false;
  out.resize(n);
  return true;
}

// Opens the directory `path` itself (only to list it, or to ask what it
// is). ERROR_DIRECTORY when it is something else.
HANDLE open_directory(const std::wstring &path, DWORD access) {
  HANDLE h =
      CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info) ||
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    SetLastError(ERROR_DIRECTORY);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

error directory_error(DWORD code) {
  // A file where the directory should be: ERROR_DIRECTORY on Windows,
  // ERROR_INVALID_NAME under wine.
  if (code == ERROR_DIRECTORY || code == ERROR_INVALID_NAME) {
    return {error::not_found, static_cast<int>(code)};
  }
  return from_code(code);
}

// What dir_entry::dir points to during a listing.
struct listing {
  std::wstring dir;  // full path, ending in '\'
  std::wstring name;
};

}  // namespace

bool dir_entry::looks_like_file() const {
#ifdef OS_FAULT_HOOKS
  if (faults::look_up != nullptr && faults::look_up(std::string(name).c_str()) != 0) return false;
#endif
  // Only reparse points (symbolic links, junctions) are looked up. Opened
  // without any access right, following the link, only to ask what is at
  // its end; nothing on Windows blocks such an open the way a FIFO's does
  // on POSIX. A dangling link or any failure is no mail file.
  const listing &l = *reinterpret_cast<const listing *>(dir);
  const std::wstring path = l.dir + l.name;
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool file = GetFileInformationByHandle(h, &info) && GetFileType(h) == FILE_TYPE_DISK &&
                    !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  CloseHandle(h);
  return file;
}

error list_directory(const char *dir, std::string_view prefix,
                     const std::function<void(const dir_entry &)> &seen) {
  listing l;
  std::wstring wprefix;
  if (!full_path(dir, l.dir) || !to_wide(prefix, wprefix)) return directory_error(GetLastError());
  HANDLE h = open_directory(l.dir, FILE_LIST_DIRECTORY | SYNCHRONIZE);
  if (h == INVALID_HANDLE_VALUE) return directory_error(GetLastError());
  if (l.dir.back() != L'\\') l.dir += L'\\';
  // The listing with file ids (FileIdBothDirectoryInfo), which give each
  // entry's identity as an inode number does, without a lookup. Every
  // entry is listed and the prefix checked here: a search pattern would
  // also match through 8.3 short names (VORN~1.TXT).
  alignas(8) static unsigned char buf[64 * 1024];
  error failed;
  bool first = true;
  std::string utf8_name;
  for (;;) {
    if (!GetFileInformationByHandleEx(
            h, first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo, buf, sizeof buf)) {
      if (GetLastError() != ERROR_NO_MORE_FILES) failed = last_error();
      break;
    }
    first = false;
    for (std::size_t at = 0;;) {
      const auto *e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(buf + at);
      const std::size_t length = e->FileNameLength / sizeof(wchar_t);
      const wchar_t *name = e->FileName;
      const bool dots =
          (length == 1 && name[0] == L'.') || (length == 2 && name[0] == L'.' && name[1] == L'.');
      // Names are compared without regard to case, as the file system does
      // (seqfix vorn finds VORN.3); the caller reads the rest of the name
      // after prefix.size() bytes, so the matching part must have that
      // length in UTF-8 too.
      if (!dots && length >= wprefix.size() &&
          CompareStringOrdinal(name, static_cast<int>(wprefix.size()), wprefix.c_str(),
                               static_cast<int>(wprefix.size()), TRUE) == CSTR_EQUAL &&
          to_utf8(name, wprefix.size()).size() == prefix.size()) {
        const DWORD attrs = e->FileAttributes;
        const dir_entry::kind_t kind =
            (attrs & FILE_ATTRIBUTE_REPARSE_POINT)                         ? dir_entry::unknown
            : (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) ? dir_entry::not_file
                                                                           : dir_entry::file;
        utf8_name = to_utf8(name, length);
        l.name.assign(name, length);
        seen(dir_entry{utf8_name, static_cast<std::uint64_t>(e->FileId.QuadPart), kind,
                       reinterpret_cast<std::intptr_t>(&l)});
      }
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
  if (!CloseHandle(h) && !failed.failed()) failed = last_error();
  return failed;
}

// The directory lock is a named kernel mutex, one per directory, named by
// the directory's identity (volume serial number and file index), so that
// every path to it (a drive letter, a UNC name, a junction, any case) gives
// the same lock. A directory handle cannot carry a LockFileEx lock, and a
// lock file would take a name in the spool. The system releases a mutex
// whose holder ends in any way (the next waiter sees WAIT_ABANDONED, which
// is as good: every rename leaves a state a rerun finishes). The name is
// in the Global namespace, seen by every session, where the process may
// create objects there (services and administrators), else in its own
// session's.
namespace {

// A Windows mutex may be taken again by the thread that holds it; the lock
// promises that a second holder in one process waits like any other, so
// the directories held in this process are kept here too: id -> mutex
// (nullptr while its holder waits for the mutex).
SRWLOCK held_guard = SRWLOCK_INIT;
CONDITION_VARIABLE held_changed = CONDITION_VARIABLE_INIT;
std::map<std::wstring, HANDLE> held_here;

void forget_held(HANDLE m, const std::wstring *id) {
  AcquireSRWLockExclusive(&held_guard);
  for (auto it = held_here.begin(); it != held_here.end(); ++it) {
    if (id != nullptr ? it->first == *id : it->second == m) {
      held_here.erase(it);
      break;
    }
  }
  ReleaseSRWLockExclusive(&held_guard);
  WakeAllConditionVariable(&held_changed);
}

void release_mutex(HANDLE m) {
  ReleaseMutex(m);
  CloseHandle(m);
  forget_held(m, nullptr);
}

}  // namespace

directory_lock::~directory_lock() {
  if (handle_ != -1) release_mutex(reinterpret_cast<HANDLE>(handle_));
}

error directory_lock::lock(const char *dir) {
#ifdef OS_FAULT_HOOKS
  if (faults::lock_directory != nullptr) {
    if (int code = faults::lock_directory(dir)) return from_code(static_cast<DWORD>(code));
  }
#endif
  std::wstring path;
  if (!full_path(dir, path)) return directory_error(GetLastError());
  HANDLE d = open_directory(path, FILE_READ_ATTRIBUTES);
  if (d == INVALID_HANDLE_VALUE) return directory_error(GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(d, &info);
  const DWORD code = known ? 0 : GetLastError();
  CloseHandle(d);
  if (!known) return from_code(code);
  wchar_t id[64];
  swprintf(id, 64, L"waffle-seqfix-%08lx-%08lx%08lx", info.dwVolumeSerialNumber,
           info.nFileIndexHigh, info.nFileIndexLow);

  // Another holder in this process first.
  AcquireSRWLockExclusive(&held_guard);
  while (held_here.count(id) != 0)
    SleepConditionVariableSRW(&held_changed, &held_guard, INFINITE, 0);
  held_here[id] = nullptr;
  ReleaseSRWLockExclusive(&held_guard);
  const std::wstring key = id;
  auto give_up = [&](DWORD failed) {
    forget_held(nullptr, &key);
    return from_code(failed);
  };

  HANDLE m = CreateMutexW(nullptr, FALSE, (std::wstring(L"Global\\") + id).c_str());
  if (m == nullptr && GetLastError() == ERROR_ACCESS_DENIED)
    m = CreateMutexW(nullptr, FALSE, (std::wstring(L"Local\\") + id).c_str());
  if (m == nullptr) return give_up(GetLastError());
  const DWORD waited = WaitForSingleObject(m, INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    const DWORD failed = waited == WAIT_FAILED ? GetLastError() : ERROR_INVALID_HANDLE;
    CloseHandle(m);
    return give_up(failed);
  }
  AcquireSRWLockExclusive(&held_guard);
  held_here[key] = m;
  ReleaseSRWLockExclusive(&held_guard);
  if (handle_ != -1) release_mutex(reinterpret_cast<HANDLE>(handle_));
  handle_ = reinterpret_cast<std::intptr_t>(m);
  return {};
}

// Waits without saying so: whether another holder has the mutex is not
// asked first here.
error directory_lock::lock(const char *dir, const std::function<void()> &) { return lock(dir); }

// --- Renaming -------------------------------------------------------------

error rename_new(const char *from, const char *to) {
#ifdef OS_FAULT_HOOKS
  if (faults::rename != nullptr) {
    if (int code = faults::rename(from, to)) return from_code(static_cast<DWORD>(code));
  }
#endif
#ifdef OS_FAULT_HOOKS
  if (faults::rename_noreplace != nullptr) {
    if (int code = faults::rename_noreplace(from, to)) return from_code(static_cast<DWORD>(code));
  }
#endif
  std::wstring wfrom, wto;
  if (!to_wide(from, wfrom) || !to_wide(to, wto)) return from_code(ERROR_INVALID_NAME);
  // Without MOVEFILE_REPLACE_EXISTING the rename is one atomic step that
  // fails when the new name is taken; without MOVEFILE_COPY_ALLOWED it is
  // never a copy and delete. A new name that differs from the old one only
  // in case names the same file, and the rename changes its case.
  if (MoveFileExW(wfrom.c_str(), wto.c_str(), 0)) return {};
  return last_error();
}

error remove_second_name(const char *keep, const char *extra, bool &removed) {
  removed = false;
  // Both opened without following links, only to ask what they are. A
  // second name is removed only when the file demonstrably keeps another
  // one, so that the removal can never take away the last name of a file.
  // (seqfix itself never leaves one: the no-replace rename here is one
  // atomic step; but a user's hard link is a second name too.)
  std::wstring wkeep, wextra;
  if (!to_wide(keep, wkeep) || !to_wide(extra, wextra)) return from_code(ERROR_INVALID_NAME);
  BY_HANDLE_FILE_INFORMATION k, x;
  for (auto [path, info] : {std::pair{&wkeep, &k}, {&wextra, &x}}) {
    HANDLE h = CreateFileW(
        path->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? error{}
                                                                          : from_code(code);
    }
    const bool ok = GetFileInformationByHandle(h, info);
    const DWORD code = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (!ok) return from_code(code);
  }
  if (k.dwVolumeSerialNumber != x.dwVolumeSerialNumber || k.nFileIndexHigh != x.nFileIndexHigh ||
      k.nFileIndexLow != x.nFileIndexLow || x.nNumberOfLinks < 2) {
    return {};
  }
  if (!DeleteFileW(wextra.c_str())) return last_error();
  removed = true;
  return {};
}

// Not done here yet: the renames reach the disk when the system writes the
// volume's metadata.
error sync_directory(const char *) { return {}; }

// --- Standard input -------------------------------------------------------

error read_input(char *buf, std::size_t cap, std::size_t &got) {
  // Bytes as they come, through ReadFile and never the C runtime's text
  // mode, which would drop CRs and stop at a Ctrl-Z by its own rules.
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  const DWORD want = cap > (1u << 30) ? (1u << 30) : static_cast<DWORD>(cap);
  DWORD n = 0;
  if (!ReadFile(in, buf, want, &n, nullptr)) {
    const DWORD code = GetLastError();
    // The writer closed its end of the pipe: the end of the message.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) {
      got = 0;
      return {};
    }
    return from_code(code);
  }
  got = n;
  return {};
}

// --- Appending to a mailbox -----------------------------------------------

namespace {

// The mailbox is shared with the board, which reads it while mail arrives
// and may rename or delete it: nothing is denied to other openers. Write
// access (not only FILE_APPEND_DATA) is what cutting back, flushing and
// locking need.
constexpr DWORD mailbox_access = GENERIC_WRITE;
constexpr DWORD mailbox_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The deliveries' lock: one byte far beyond any real mailbox. A Windows
// range lock is enforced, so a lock on the data would make the board's
// reads fail while mail arrives; a byte no data reaches orders the
// deliveries, which all take it, and stops nobody else, much as an fcntl
// lock on Linux binds only those who ask for it.
constexpr DWORD lock_offset_high = 0x40000000;  // byte 2^62
constexpr DWORD lock_length = 1;

// A new mailbox is its owner's alone: a protected DACL (nothing inherited
// from the directory) with one entry, full access for the current user.
struct private_security {
  SECURITY_ATTRIBUTES attrs{};
  SECURITY_DESCRIPTOR descriptor{};
  alignas(8) unsigned char acl[256];
  alignas(8) unsigned char user[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
  bool ok = false;

  private_security() {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    const bool have_user = GetTokenInformation(token, TokenUser, user, sizeof user, &size);
    CloseHandle(token);
    if (!have_user) return;
    PSID sid = reinterpret_cast<TOKEN_USER *>(user)->User.Sid;
    PACL dacl = reinterpret_cast<PACL>(acl);
    ok = InitializeAcl(dacl, sizeof acl, ACL_REVISION) &&
         AddAccessAllowedAce(dacl, ACL_REVISION, FILE_ALL_ACCESS, sid) &&
         InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorDacl(&descriptor, TRUE, dacl, FALSE) &&
         SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    attrs.nLength = sizeof attrs;
    attrs.lpSecurityDescriptor = &descriptor;
    attrs.bInheritHandle = FALSE;
  }
};

// Opens the mailbox as touch_for_append and appender::open do.
error open_mailbox(const char *name, HANDLE &out) {
  std::wstring wname;
  if (!to_wide(name, wname)) return from_code(ERROR_INVALID_NAME);
  private_security security;
  // Without its own DACL a new mailbox would get the directory's inherited
  // one, readable by others: better no mailbox than an open one.
  if (!security.ok) return last_error();
  out = CreateFileW(wname.c_str(), mailbox_access, mailbox_sharing, &security.attrs, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return last_error();
  return {};
}

// The delivery that a console event must undo, shared with the handler's
// thread. On Windows the handler does not interrupt the delivering thread:
// it runs beside it. So every step that changes the mailbox (a write, the
// commit's flush, the cut-back) runs under `guard`, and so does the
// handler: it never cuts back while a write is still landing, and a
// commit that has passed its flush is never undone behind the caller's
// back. Once the handler has asked, the delivering thread takes no further
// step, so that the interrupt is not starved by a loop of writes.
enum class armed_state { idle, armed, delivered };
SRWLOCK guard = SRWLOCK_INIT;
std::atomic<bool> cancel_asked{false};
// Changed under guard; atomic because the handler also peeks at it first.
std::atomic<armed_state> state{armed_state::idle};
HANDLE armed_handle = INVALID_HANDLE_VALUE;
LONGLONG armed_start = -1;
std::wstring armed_record;  // the undo record, empty when there is none
std::string notice_text;

void unlock(HANDLE h) {
  OVERLAPPED at{};
  at.OffsetHigh = lock_offset_high;
  UnlockFileEx(h, 0, lock_length, 0, &at);  // closing the handle releases it anyway
}

void enter() {
  while (cancel_asked.load()) Sleep(INFINITE);
  AcquireSRWLockExclusive(&guard);
}
void leave() { ReleaseSRWLockExclusive(&guard); }

bool cut_back(HANDLE h, LONGLONG start) {
  FILE_END_OF_FILE_INFO eof;
  eof.EndOfFile.QuadPart = start;
  return SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof) && FlushFileBuffers(h);
}

BOOL WINAPI on_console_event(DWORD) {
  // Ctrl-C, Ctrl-Break, a closed console window, logoff and shutdown alike.
  if (state == armed_state::armed) cancel_asked.store(true);
  AcquireSRWLockExclusive(&guard);
  const armed_state now = state;
  if (now == armed_state::armed) {
    // Cut back: a record left over would cut nothing, but it goes too.
    if (armed_start >= 0 && cut_back(armed_handle, armed_start) && !armed_record.empty())
      DeleteFileW(armed_record.c_str());
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), notice_text.data(),
              static_cast<DWORD>(notice_text.size()), &written, nullptr);
    // As _exit: no C runtime clean-up on the way out, which could wait for
    // a lock the delivering thread holds.
    TerminateProcess(GetCurrentProcess(), 255);
  }
  ReleaseSRWLockExclusive(&guard);
  // A delivered mail stays delivered (the event is ignored, status 0);
  // outside a delivery the default action ends the process.
  return now == armed_state::delivered;
}

// --- The undo record --------------------------------------------------------
//
// Its text is in os/undo_record.h; here the file is named by its volume's
// serial number and its index on it (what a device and inode number are on
// POSIX). It is written without a flush: after a killed process the system
// still holds it, which is the case it is for.

using undo_point = undo::point;

bool identity_of(HANDLE h, undo_point &p) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  p.file_system = info.dwVolumeSerialNumber;
  p.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

enum class record_state { none, unusable, read };

// Reads the record at `path`. `unusable` when the name is taken by something
// that is not a record file of ours (a directory, a link or other reparse
// point, a device); such a name is left alone.
record_state read_record(const std::wstring &path, undo_point &p, error &failed) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return record_state::none;
    failed = from_code(code);
    return record_state::unusable;
  }
  if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
    return record_state::unusable;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, mailbox_sharing, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return record_state::none;  // gone since
    failed = from_code(code);
    return record_state::unusable;
  }
  record_state state = record_state::unusable;
  if (GetFileType(h) == FILE_TYPE_DISK) {
    char buf[128];
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      failed = last_error();
    } else {
      p = undo::parse(std::string_view(buf, n));
      state = record_state::read;
    }
  }
  if (!CloseHandle(h) && !failed.failed()) failed = last_error();
  return state;
}

// Makes a new record at `path`; false when it cannot be made. A part of one
// never ends in its line end, so it is never taken for a record.
bool write_record(const std::wstring &path, const undo_point &p) {
  private_security security;
  if (!security.ok) return false;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         &security.attrs, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::string line = undo::line_of(p);
  DWORD n = 0;
  const bool whole =
      WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &n, nullptr) && n == line.size();
  if (CloseHandle(h) && whole) return true;
  DeleteFileW(path.c_str());  // if it stays, it is harmless, as said; the next delivery removes it
  return false;
}

}  // namespace

error touch_for_append(const char *name) {
  HANDLE h;
  const error e = open_mailbox(name, h);
  if (e.failed()) return e;
  if (!CloseHandle(h)) return last_error();
  return {};
}

appender::~appender() {
  if (handle_ != -1) rollback();
}

error appender::open(const char *name) {
#ifdef OS_FAULT_HOOKS
  if (faults::open_append != nullptr) {
    if (int code = faults::open_append(name)) return from_code(static_cast<DWORD>(code));
  }
#endif
  HANDLE h;
  const error e = open_mailbox(name, h);
  if (e.failed()) return e;
  handle_ = reinterpret_cast<std::intptr_t>(h);
  name_ = name;
  return {};
}

error appender::begin() {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // Devices (NUL, CON) and pipes take no lock and cannot be cut back:
  // there is no mailbox there to protect.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    start_ = -1;
    return {};
  }
  OVERLAPPED at{};
  at.OffsetHigh = lock_offset_high;
  // Waits (the handle is synchronous) until the delivery before is done.
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, lock_length, 0, &at)) return last_error();
  // Only under the lock is the end of the file the end of the last complete
  // delivery; a cut back to it can never reach into another one.
  LARGE_INTEGER size;
  undo_point self;
  if (!GetFileSizeEx(h, &size) || !identity_of(h, self)) return last_error();
  start_ = size.QuadPart;
  file_system_ = self.file_system;
  file_ = self.file;
  return {};
}

error appender::keep_undo_record() {
  if (start_ < 0) return {};
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  std::wstring record;
  if (!to_wide(undo_record(), record)) return from_code(ERROR_INVALID_NAME);
  undo_point found;
  error failed;
  const record_state kept = read_record(record, found, failed);
  if (failed.failed()) return failed;
  if (kept == record_state::read) {
    // A delivery was killed before it could cut back. Under the lock the
    // file is still as long as begin() found it.
    if (found.size >= 0 && found.file_system == file_system_ && found.file == file_ &&
        start_ > found.size) {
      if (!cut_back(h, found.size)) return last_error();
      start_ = found.size;
    }
    // Left in place, it would cut this delivery off later.
    if (!DeleteFileW(record.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return last_error();
  }
  if (kept != record_state::unusable) {
    recorded_ = write_record(record, {file_system_, file_, start_});
  }
  return {};
}

void appender::cancel_on_signal(const std::string &notice) {
  // The notice is one line of console text: CR LF, as the C runtime writes
  // the program's other messages.
  std::string text;
  for (char c : notice) {
    if (c == '\n') text += '\r';
    text += c;
  }
  AcquireSRWLockExclusive(&guard);
  notice_text = std::move(text);
  armed_record.clear();
  if (recorded_) to_wide(undo_record(), armed_record);
  armed_handle = reinterpret_cast<HANDLE>(handle_);
  armed_start = start_;
  state = armed_state::armed;
  ReleaseSRWLockExclusive(&guard);
}

error appender::write(const char *data, std::size_t n) {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  while (n > 0) {
    const DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    DWORD done = 0;
    enter();
    BOOL ok;
    if (start_ >= 0) {
      // Offset all ones: at the end of the file, wherever that is now, as
      // O_APPEND does.
      OVERLAPPED at{};
      at.Offset = 0xFFFFFFFF;
      at.OffsetHigh = 0xFFFFFFFF;
      ok = WriteFile(h, data, chunk, &done, &at);
    } else {
      ok = WriteFile(h, data, chunk, &done, nullptr);
    }
    const DWORD code = ok ? 0 : GetLastError();
    leave();
    if (!ok) return from_code(code);
    if (done == 0) return from_code(ERROR_WRITE_FAULT);
    data += done;
    n -= done;
  }
  return {};
}

error appender::sync() {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // A file on disk must reach it before the sender is told the mail is
  // delivered; devices and pipes have nothing to flush. Under the guard, so
  // that a console event waits for the flush to end instead of cutting the
  // file beneath it.
  if (start_ < 0) return {};
  enter();
  const bool ok = FLUSH(h);
  const DWORD code = ok ? 0 : GetLastError();
  leave();
  if (!ok) return from_code(code);
  return {};
}

error appender::commit() {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // The record goes only once the message is safe: a process killed before
  // this point has not told its sender of success, so the next delivery
  // rightly cuts the message off and the sender's retry brings it back.
  enter();
  if (recorded_) {
    std::wstring record;
    if (!to_wide(undo_record(), record) || !DeleteFileW(record.c_str())) {
      const DWORD code = GetLastError();
      leave();
      return from_code(code);
    }
    recorded_ = false;
  }
  // Delivered: from here a console event must not turn it into a failure,
  // and neither may the close, with the data already on disk.
  state = armed_state::delivered;
  leave();
  handle_ = -1;
  // The lock is released explicitly: the one a close leaves behind goes
  // when the system gets round to it, and the next delivery waits till then.
  if (start_ >= 0) unlock(h);
  (void)CLOSE(h);
  return {};
}

error appender::rollback() {
  if (handle_ == -1) return {};
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  error failed;
  enter();
  if (start_ >= 0 && !cut_back(h, start_)) failed = last_error();
  // After a failed cut the record stays, so that the next delivery finishes
  // the job. After a good one, a record that cannot be removed names the
  // size the file now has, and so cuts nothing.
  if (recorded_ && !failed.failed()) {
    std::wstring record;
    if (to_wide(undo_record(), record)) DeleteFileW(record.c_str());
    recorded_ = false;
  }
  state = armed_state::idle;
  leave();
  handle_ = -1;
  if (start_ >= 0) unlock(h);
  if (!CloseHandle(h) && !failed.failed()) failed = last_error();
  return failed;
}

}  // namespace os
