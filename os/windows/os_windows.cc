// The operating-system layer on Windows, from Win32 calls. Every name is
// WTF-8 inside the programs (os/windows/wtf8.h) and converted to UTF-16 at
// the call into the system: the wide-character ("W") calls are the only
// ones that reach every file name, where the "A" calls see names through
// the ANSI code page. Every path goes to the system as a full "\\?\" path,
// which reaches names of any length and is used as given.
#include "mailbox/mailbox_file.h"
#include "os/faults.h"
#include "os/os.h"
#include "os/windows/record_hooks.h"
#include "os/windows/wtf8.h"

#include <windows.h>

#include <aclapi.h>

#include <atomic>
#include <cwchar>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace os {

namespace {
// The layer keeps its handles as integers (os.h is one header for every
// platform); here, and only here, they become HANDLEs again.
HANDLE as_handle(std::intptr_t h) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a HANDLE kept as an integer
  return reinterpret_cast<HANDLE>(h);
}
}  // namespace

int faults::real_fsync(std::intptr_t handle) {
  return FlushFileBuffers(as_handle(handle)) != 0 ? 0 : -1;
}
int faults::real_close(std::intptr_t handle) {
  return CloseHandle(as_handle(handle)) != 0 ? 0 : -1;
}
#define FLUSH(h) (OS_CALL(fsync)(reinterpret_cast<std::intptr_t>(h)) == 0)
#define CLOSE(h) (OS_CALL(close)(reinterpret_cast<std::intptr_t>(h)) == 0)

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

bool to_wide(std::string_view name, std::wstring &out) { return wtf8::to_wide(name, out); }

std::string to_utf8(const wchar_t *wide, std::size_t length) {
  return wtf8::from_wide(wide, length);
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
  // A code the layer gives itself, which not every system has words for
  // (wine has none for it), in the words Windows gives it.
  if (s.empty() && e.code == ERROR_FILE_READ_ONLY) s = "The specified file is read only.";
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
  for (const DWORD which : streams) {
    HANDLE h = GetStdHandle(which);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) continue;
    h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE || (SetStdHandle(which, h) == 0)) ExitProcess(255);
  }
}

void keep_running_on_pipe_and_size_signals() {
  // Windows has neither signal: a write to a pipe nobody reads fails with
  // ERROR_NO_DATA, and there is no per-process file-size limit. What can end
  // a run from outside is a console event, and its handler is installed
  // here, once, by the entry point before anything else: the handler runs
  // on a thread of its own, and adding and removing it around each delivery
  // would race with a handler already running.
  static const bool installed = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
  (void)installed;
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

namespace {

bool starts_with(const std::wstring &s, const wchar_t *prefix) {
  return s.compare(0, std::wcslen(prefix), prefix) == 0;
}

// The full path the system makes of a typed one (the current directory and
// drive filled in, "." and ".." resolved, trailing dots and spaces of each
// name dropped, '/' made '\'), as a "\\?\" path, which every later call
// takes as it is and at any length. A name the system takes for a device
// (NUL, COM1.txt) comes back as "\\.\NUL" and sets `device`. A path typed
// with "\\?\" is already one and is used unchanged.
bool typed_path(const std::wstring &typed, std::wstring &out, bool *device = nullptr) {
  if (device != nullptr) *device = false;
  if (starts_with(typed, L"\\\\?\\")) {
    out = typed;
    return true;
  }
  const std::wstring w = typed.empty() ? L"." : typed;
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFullPathNameW(w.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return false;
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  if (starts_with(full, L"\\\\.\\")) {
    if (device != nullptr) *device = true;
    out = full;
  } else if (starts_with(full, L"\\\\")) {
    out = L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\...
  } else {
    out = L"\\\\?\\" + full;
  }
  return true;
}

bool typed_path(const char *typed, std::wstring &out, bool *device = nullptr) {
  std::wstring w;
  if (!to_wide(typed, w)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return typed_path(w, out, device);
}

// A path whose last name is used exactly as given, as a name from a
// directory listing must be: only the directory part is made full as
// typed_path does, so that "vorn." stays "vorn." (and not the file "vorn"
// that the system's own normalisation would make of it) and "nul.3" is the
// file of that name, not the device.
bool exact_path(const char *name, std::wstring &out) {
  std::wstring w;
  if (!to_wide(name, w)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  if (starts_with(w, L"\\\\?\\")) {
    out = w;
    return true;
  }
  const std::size_t dir = directory_length(name);
  std::wstring dir_part, last;
  if (!to_wide(std::string_view(name, dir), dir_part) ||
      !to_wide(std::string_view(name + dir), last)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  if (last.empty() || last == L"." || last == L"..") return typed_path(w, out);
  bool device = false;
  if (!typed_path(dir_part, out, &device)) return false;
  if (device) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  if (out.back() != L'\\') out += L'\\';
  out += last;
  return true;
}

// Whether the last name of `path` is one Windows keeps for a device: CON,
// PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9 and LPT0-9 (with the superscript
// digits 1, 2, 3 too), alone or with any extension, trailing dots or
// spaces. GetFullPathNameW reports most of them, but not every version
// treats every form alike (Windows 11 lets "nul.txt" be a file, wine does
// not know the superscripts), and a mailbox by such a name is out of reach
// for every other program: each is refused.
bool reserved_name(const std::wstring &path) {
  const std::size_t sep = path.find_last_of(L"\\/:");
  std::wstring stem = path.substr(sep == std::wstring::npos ? 0 : sep + 1);
  stem = stem.substr(0, stem.find(L'.'));
  while (!stem.empty() && stem.back() == L' ') stem.pop_back();
  for (wchar_t &c : stem)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  if (stem == L"CON" || stem == L"PRN" || stem == L"AUX" || stem == L"NUL" || stem == L"CONIN$" ||
      stem == L"CONOUT$")
    return true;
  if (stem.size() != 4 || (stem.compare(0, 3, L"COM") != 0 && stem.compare(0, 3, L"LPT") != 0))
    return false;
  const wchar_t d = stem[3];
  return (d >= L'0' && d <= L'9') || d == L'\u00b9' || d == L'\u00b2' || d == L'\u00b3';
}

}  // namespace

// --- Directories ----------------------------------------------------------

namespace {

// Opens the directory `path` itself (only to list it, or to ask what it
// is). ERROR_DIRECTORY when it is something else.
HANDLE open_directory(const std::wstring &path, DWORD access) {
  HANDLE h =
      CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  BY_HANDLE_FILE_INFORMATION info;
  if ((GetFileInformationByHandle(h, &info) == 0) ||
      ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0U)) {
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

// A directory as typed, full; a device is no directory.
bool directory_path(const char *dir, std::wstring &out) {
  bool device = false;
  if (!typed_path(dir, out, &device)) return false;
  if (device) {
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  return true;
}

// What dir_entry::dir points to during a listing.
struct listing {
  std::wstring dir;  // full "\\?\" path, ending in '\'
  std::wstring name;
};

}  // namespace

bool dir_entry::looks_like_file() const {
  if (OS_HOOK(look_up, std::string(name).c_str()) != 0) return false;
  // Only reparse points (symbolic links, junctions) are looked up. Opened
  // without any access right, following the link, only to ask what is at
  // its end; nothing on Windows blocks such an open the way a FIFO's does
  // on POSIX. A dangling link or any failure is no mail file.
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the listing's own pointer, kept as an integer
  const listing &l = *reinterpret_cast<const listing *>(dir);
  const std::wstring path = l.dir + l.name;
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool file = (GetFileInformationByHandle(h, &info) != 0) &&
                    GetFileType(h) == FILE_TYPE_DISK &&
                    ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0U);
  CloseHandle(h);
  return file;
}

namespace {

// Whether a listed name begins with the prefix: without regard to case, as
// the file system compares names (seqfix vorn finds VORN.3). The caller
// reads the rest of the name after prefix.size() bytes, so the matching
// part must have that length in UTF-8 too (a case pair such as U+2C65 and
// U+023A does not). "." and ".." never match.
bool begins_with(const wchar_t *name, std::size_t length, const std::wstring &wprefix,
                 std::string_view prefix) {
  const bool dots =
      (length == 1 && name[0] == L'.') || (length == 2 && name[0] == L'.' && name[1] == L'.');
  return !dots && length >= wprefix.size() &&
         CompareStringOrdinal(name, static_cast<int>(wprefix.size()), wprefix.c_str(),
                              static_cast<int>(wprefix.size()), TRUE) == CSTR_EQUAL &&
         to_utf8(name, wprefix.size()).size() == prefix.size();
}

dir_entry::kind_t kind_of(DWORD attrs) {
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return dir_entry::unknown;
  if ((attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) return dir_entry::not_file;
  return dir_entry::file;
}

// Hands one listed entry over to the caller.
void hand_over(listing &l, const FILE_ID_BOTH_DIR_INFO *e, std::size_t length,
               const std::function<void(const dir_entry &)> &seen) {
  const std::string name = to_utf8(e->FileName, length);
  l.name.assign(e->FileName, length);
  seen(dir_entry{name, static_cast<std::uint64_t>(e->FileId.QuadPart), kind_of(e->FileAttributes),
                 reinterpret_cast<std::intptr_t>(&l)});
}

// Hands over the matching entries of one batch the listing returned;
// `handed` counts them across batches.
error hand_over_batch(const unsigned char *buf, const char *dir, const std::wstring &wprefix,
                      std::string_view prefix, listing &l, std::size_t &handed,
                      const std::function<void(const dir_entry &)> &seen) {
  for (std::size_t at = 0;;) {
    const auto *e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(buf + at);
    const std::size_t length = e->FileNameLength / sizeof(wchar_t);
    if (begins_with(e->FileName, length, wprefix, prefix)) {
      if (const int code = OS_HOOK(list_entry, dir, handed))
        return from_code(static_cast<DWORD>(code));
      hand_over(l, e, length, seen);
      ++handed;
    }
    if (e->NextEntryOffset == 0) return {};
    at += e->NextEntryOffset;
  }
}

}  // namespace

error list_directory(const char *dir, std::string_view prefix,
                     const std::function<void(const dir_entry &)> &seen) {
  listing l;
  std::wstring wprefix;
  if (!directory_path(dir, l.dir)) return directory_error(GetLastError());
  if (!to_wide(prefix, wprefix)) return from_code(ERROR_INVALID_NAME);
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
  std::size_t handed = 0;
  while (!failed.failed()) {
    if (GetFileInformationByHandleEx(
            h, first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo, buf, sizeof buf) ==
        0) {
      if (GetLastError() != ERROR_NO_MORE_FILES) failed = last_error();
      break;
    }
    first = false;
    failed = hand_over_batch(buf, dir, wprefix, prefix, l, handed, seen);
  }
  if (CloseHandle(h) == 0 && !failed.failed()) failed = last_error();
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
  if (handle_ != -1) release_mutex(as_handle(handle_));
}

error directory_lock::lock(const char *dir) {
  if (const int code = OS_HOOK(lock_directory, dir)) return from_code(static_cast<DWORD>(code));
  std::wstring path;
  if (!directory_path(dir, path)) return directory_error(GetLastError());
  HANDLE d = open_directory(path, FILE_READ_ATTRIBUTES);
  if (d == INVALID_HANDLE_VALUE) return directory_error(GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(d, &info) != 0;
  const DWORD code = known ? 0 : GetLastError();
  CloseHandle(d);
  if (!known) return from_code(code);
  wchar_t id[64];
  swprintf(id, 64, L"waffle-seqfix-%08lx-%08lx%08lx", info.dwVolumeSerialNumber,
           info.nFileIndexHigh, info.nFileIndexLow);

  // Another holder in this process first.
  AcquireSRWLockExclusive(&held_guard);
  while (held_here.contains(id)) SleepConditionVariableSRW(&held_changed, &held_guard, INFINITE, 0);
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
  if (handle_ != -1) release_mutex(as_handle(handle_));
  handle_ = reinterpret_cast<std::intptr_t>(m);
  return {};
}

// Waits without saying so: whether another holder has the mutex is not
// asked first here.
error directory_lock::lock(const char *dir, const std::function<void()> &) { return lock(dir); }

// --- Renaming -------------------------------------------------------------

error rename_new(const char *from, const char *to) {
  if (const int code = OS_HOOK(rename, from, to)) return from_code(static_cast<DWORD>(code));
  if (const int code = OS_HOOK(rename_noreplace, from, to))
    return from_code(static_cast<DWORD>(code));
  // Both names exactly as given: `from` comes from the listing ("vorn."
  // is not "vorn", "nul.3" is no device), `to` is made from the base.
  std::wstring wfrom, wto;
  if (!exact_path(from, wfrom) || !exact_path(to, wto)) return last_error();
  // The directory's entries reach the disk with the rename itself
  // (MOVEFILE_WRITE_THROUGH), which is the directory sync here; a hook
  // standing for a failed sync fails the rename before it is made.
  const std::string dir(from, directory_length(from));
  if (const int code = OS_HOOK(sync_directory, dir.c_str()))
    return from_code(static_cast<DWORD>(code));
  // Without MOVEFILE_REPLACE_EXISTING the rename is one atomic step that
  // fails when the new name is taken; without MOVEFILE_COPY_ALLOWED it is
  // never a copy and delete. A new name that differs from the old one only
  // in case names the same file, and the rename changes its case.
  if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_WRITE_THROUGH) != 0) return {};
  return last_error();
}

// Notes are left only by the ways of file systems without an atomic
// no-replace rename, which this one always has.
bool is_rename_note(std::string_view) { return false; }

error settle_rename(const char *, std::string &removed) {
  removed.clear();
  return {};
}

namespace {

// The identity of the file at `path` (not following links), or an error;
// a missing file is `missing`.
struct file_identity {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  DWORD links = 0;
  [[nodiscard]] bool same_file(const file_identity &o) const {
    return volume == o.volume && high == o.high && low == o.low;
  }
};

// `follow`: of the file a link leads to, as an open of the name reaches it.
error identity_at(const std::wstring &path, file_identity &id, bool &missing, bool follow = false) {
  missing = false;
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    return missing ? error{} : from_code(code);
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  const DWORD code = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok) return from_code(code);
  id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow, info.nNumberOfLinks};
  return {};
}

}  // namespace

error remove_second_name(const char *keep, const char *extra, bool &removed) {
  removed = false;
  // Both opened without following links, only to ask what they are. A
  // second name is removed only when the file demonstrably keeps another
  // one, so that the removal can never take away the last name of a file.
  // (seqfix itself never leaves one: the no-replace rename here is one
  // atomic step; but a user's hard link is a second name too.)
  std::wstring wkeep, wextra;
  if (!exact_path(keep, wkeep) || !exact_path(extra, wextra)) return last_error();
  file_identity k, x;
  bool missing = false;
  error e = identity_at(wkeep, k, missing);
  if (e.failed() || missing) return e;
  e = identity_at(wextra, x, missing);
  if (e.failed() || missing) return e;
  if (!k.same_file(x) || x.links < 2) return {};
  if (const int code = OS_HOOK(remove_name, extra)) return from_code(static_cast<DWORD>(code));
  if (DeleteFileW(wextra.c_str()) == 0) return last_error();
  removed = true;
  return {};
}

// Nothing is left to sync: every rename is written through
// (MOVEFILE_WRITE_THROUGH in rename_new), its directory entries with it,
// and NTFS logs a new file's entry, which the file's flush puts on disk.
// The hook stands for the step all the same.
error sync_directory(const char *dir) {
  if (const int code = OS_HOOK(sync_directory, dir)) return from_code(static_cast<DWORD>(code));
  return {};
}

// --- Standard input -------------------------------------------------------

error read_input(char *buf, std::size_t cap, std::size_t &got) {
  // Bytes as they come, through ReadFile and never the C runtime's text
  // mode, which would drop CRs and stop at a Ctrl-Z by its own rules.
  got = 0;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  // No standard input at all (a parent that handed none over): an empty
  // message, as the null device would give.
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return {};
  const DWORD want = cap > (1U << 30) ? (1U << 30) : static_cast<DWORD>(cap);
  DWORD n = 0;
  if (ReadFile(in, buf, want, &n, nullptr) == 0) {
    const DWORD code = GetLastError();
    // The writer closed its end of the pipe: the end of the message.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return {};
    return from_code(code);
  }
  got = n;
  return {};
}

// --- Appending to a mailbox -----------------------------------------------

namespace {

// The mailbox is shared with the board, which reads it while mail arrives
// and may rename or delete it: nothing is denied to other openers. Write
// access (not only FILE_APPEND_DATA) is what cutting back, moving text down,
// flushing and locking need; read access is what checking what an earlier
// delivery left takes, and a mailbox that may be written but not read is
// delivered to without an undo record.
constexpr DWORD mailbox_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The deliveries' lock: one byte far beyond any real mailbox. A Windows
// range lock is enforced, so a lock on the data would make the board's
// reads fail while mail arrives; a byte no data reaches orders the
// deliveries, which all take it, and stops nobody else, much as an fcntl
// lock on Linux binds only those who ask for it.
constexpr DWORD lock_offset_high = 0x40000000;  // byte 2^62
constexpr DWORD lock_length = 1;

// The user this process runs as, from its token.
struct token_user {
  alignas(8) unsigned char buf[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
  PSID sid = nullptr;
  token_user() {
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) return;
    DWORD size = 0;
    if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &size) != 0)
      sid = reinterpret_cast<TOKEN_USER *>(buf)->User.Sid;
    CloseHandle(token);
  }
};

// A new mailbox is its owner's alone: a protected DACL (nothing inherited
// from the directory) with one entry, full access for the current user. A
// record file gets a second entry for the mailbox's owner, when that is
// someone else, so that the owner's next delivery can settle it.
struct private_security {
  SECURITY_ATTRIBUTES attrs{};
  SECURITY_DESCRIPTOR descriptor{};
  alignas(8) unsigned char acl[512];
  token_user user;
  bool ok = false;

  explicit private_security(PSID also = nullptr) {
    if (user.sid == nullptr) return;
    auto *dacl = reinterpret_cast<PACL>(acl);
    ok = (InitializeAcl(dacl, sizeof acl, ACL_REVISION) != 0) &&
         (AddAccessAllowedAce(dacl, ACL_REVISION, FILE_ALL_ACCESS, user.sid) != 0) &&
         (also == nullptr || EqualSid(also, user.sid) != 0 ||
          AddAccessAllowedAce(dacl, ACL_REVISION, FILE_ALL_ACCESS, also) != 0) &&
         (InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) != 0) &&
         (SetSecurityDescriptorDacl(&descriptor, TRUE, dacl, FALSE) != 0) &&
         (SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED) != 0);
    attrs.nLength = sizeof attrs;
    attrs.lpSecurityDescriptor = &descriptor;
    attrs.bInheritHandle = FALSE;
  }
};

// A mailbox as opened: its handle, whether it may be read, and its full
// path.
struct opened_mailbox {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool readable = false;
  std::wstring path;
};

// Opens the mailbox as touch_for_append and a delivery do (or, `read_only`,
// for a reader). Only a disk file is a mailbox: a name the system takes for
// a device (NUL, CON, COM1.txt, "nul .mbx") is refused before anything is
// opened, and whatever else is opened is checked to be a file on disk.
error open_mailbox(const char *name, opened_mailbox &out, DWORD disposition = OPEN_ALWAYS,
                   bool read_only = false) {
  bool device = false;
  if (!typed_path(name, out.path, &device)) return last_error();
  if (device || reserved_name(out.path)) return from_code(ERROR_INVALID_NAME);
  private_security security;
  // Without its own DACL a new mailbox would get the directory's inherited
  // one, readable by others: better no mailbox than an open one.
  if (!security.ok) return last_error();
  out.readable = true;
  const DWORD access = read_only ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  HANDLE h =
      CreateFileW(out.path.c_str(), access, mailbox_sharing, &security.attrs,
                  read_only ? DWORD{OPEN_EXISTING} : disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD code = GetLastError();
  if (h == INVALID_HANDLE_VALUE && code == ERROR_ACCESS_DENIED && !read_only) {
    out.readable = false;
    h = CreateFileW(out.path.c_str(), GENERIC_WRITE, mailbox_sharing, &security.attrs, disposition,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    code = GetLastError();
  }
  if (h == INVALID_HANDLE_VALUE) return from_code(code);
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) != FILE_TYPE_DISK || (GetFileInformationByHandle(h, &info) == 0) ||
      ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0U)) {
    CloseHandle(h);
    return from_code(ERROR_INVALID_NAME);
  }
  out.handle = h;
  return {};
}

// The directory part of a full path, ending in '\'.
std::wstring directory_of(const std::wstring &path) {
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

// The directory that holds the mailbox `name`, as sync_directory takes it:
// "." for a bare name, a drive's root kept whole ("C:\\").
std::string directory_of_name(const std::string &name) {
  std::size_t n = directory_length(name);
  if (n == 0) return ".";
  if (n > 1 && (name[n - 1] == '/' || name[n - 1] == '\\') && name[n - 2] != ':') --n;
  return name.substr(0, n);
}

// --- Where the undo record is kept ---
//
// Its value is mailbox/undo_record.h's, the same bytes as on Linux. It belongs
// to the mailbox file, so that only those who may write the mailbox can set
// it and every name of the file reaches it:
// - where the volume keeps named streams (NTFS: GetVolumeInformationByHandleW
//   reports FILE_NAMED_STREAMS), in the stream "MAILBOX:gulpit-undo". It has
//   the file's own security, every hard link and rename shares it, it goes
//   with the file, and it needs no right to write the directory. Chosen by
//   the volume's flag and never by whether such a name opens: wine keeps no
//   streams, and there "box:gulpit-undo" would be an ordinary file.
// - elsewhere (FAT, exFAT, some network shares, wine), in a file beside the
//   mailbox named from its identity, ".gulpit-undo-VVVVVVVV-IIIIIIIIIIIIIIII"
//   (the volume's serial number and the file's index), so that every
//   spelling of the name finds it. Such a file is taken for a record only
//   when a user who may write the mailbox made it: its owner is this user or
//   the mailbox's owner, no one else may write it, and it has no other name.
//   Any other file there is no record: it is never read, changed or
//   removed, and mail goes as where no records are kept. A mailbox with more
//   than one name keeps none this way (the names may be in two directories,
//   which would hold two records of one file).
enum class record_kind { unknown, stream, file, none };

// The record's calls fail with these kinds (mailbox/mailbox_file.h): no room on
// the volume or in a quota; anything else is the system's.
bool no_room(DWORD code) {
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL ||
         code == ERROR_NOT_ENOUGH_QUOTA;
}
error record_error(DWORD code) {
  if (no_room(code)) return {error::no_room, static_cast<int>(code)};
  return from_code(code);
}

// The rights that let a holder change a record file's value or its
// security.
constexpr DWORD writing_rights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Whether `sid` names somebody, not the anonymous logon that wine gives to
// every file of another Linux user.
bool somebody(PSID sid) {
  return sid != nullptr && IsValidSid(sid) != 0 && IsWellKnownSid(sid, WinAnonymousSid) == 0;
}

bool sid_is(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != 0; }

// The owner of the file open as `h`, in `sd` (freed by the caller).
PSID owner_of(HANDLE h, PSECURITY_DESCRIPTOR &sd) {
  PSID owner = nullptr;
  sd = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &sd) != ERROR_SUCCESS)
    return nullptr;
  return owner;
}

// Whether the record file open as `record` was made by a user who may write
// the mailbox open as `mailbox`: owned by this user or by the mailbox's
// owner, and writable by nobody but its owner, the mailbox's owner, the
// system and the administrators (who may write the mailbox anyway).
bool made_by_a_writer(HANDLE record, HANDLE mailbox) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(record, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  PSECURITY_DESCRIPTOR mailbox_sd = nullptr;
  PSID mailbox_owner = owner_of(mailbox, mailbox_sd);
  const token_user user;
  auto is = [](PSID a, PSID b) { return somebody(a) && somebody(b) && EqualSid(a, b) != 0; };
  bool trusted = dacl != nullptr && (is(owner, user.sid) || is(owner, mailbox_owner));
  for (DWORD i = 0; trusted && i < dacl->AceCount; ++i) {
    void *ace = nullptr;
    if (GetAce(dacl, i, &ace) == 0) {
      trusted = false;
      break;
    }
    const auto *header = static_cast<const ACE_HEADER *>(ace);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0 || header->AceType == ACCESS_DENIED_ACE_TYPE)
      continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      trusted = false;  // an entry of a kind not judged here
      break;
    }
    const auto *allowed = static_cast<const ACCESS_ALLOWED_ACE *>(ace);
    if ((allowed->Mask & writing_rights) == 0) continue;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): the SID starts in the entry
    auto *sid = const_cast<PSID>(static_cast<const void *>(&allowed->SidStart));
    trusted = is(sid, owner) || is(sid, mailbox_owner) || sid_is(sid, WinLocalSystemSid) ||
              sid_is(sid, WinBuiltinAdministratorsSid);
  }
  if (mailbox_sd != nullptr) LocalFree(mailbox_sd);
  LocalFree(sd);
  return trusted;
}

#ifdef OS_FAULT_HOOKS
#define STREAMS_HOOK(name) \
  (windows::faults::named_streams != nullptr ? windows::faults::named_streams(name) : -1)
#else
#define STREAMS_HOOK(name) ((void)(name), -1)
#endif

// --- What a console event must undo ---
//
// On Windows the console handler does not interrupt the delivering thread:
// it runs beside it. So every call that changes the mailbox (an append, a
// write, a cut, a flush, the record's value) runs under `guard`, and so
// does the handler: it never cuts back while a write is still landing.
// From hold_signals() to release_signals() (the sync, whose outcome
// decides what an event does) it waits for `hold` as well. Once the handler
// has asked, the delivering thread takes no further step outside a hold,
// so that the event is not starved by a loop of writes.
enum class armed_state { idle, armed, delivered };
SRWLOCK guard = SRWLOCK_INIT;
SRWLOCK hold = SRWLOCK_INIT;
std::atomic<bool> holding{false};
std::atomic<bool> cancel_asked{false};
// Changed under guard; atomic because the handler also peeks at it first.
std::atomic<armed_state> state{armed_state::idle};
class windows_mailbox;
windows_mailbox *armed_box = nullptr;
void arm_console_events(windows_mailbox *box, const signal_arming &a);
std::int64_t armed_start = -1;
// Where the delivery's bytes end: between these two while a write is under
// way (on Windows the handler runs beside it, under the guard, so it sees
// the write either not begun or done).
std::int64_t armed_least = -1;
std::int64_t armed_most = -1;
bool armed_recorded = false;  // an undo record of ours is in place
std::string armed_harmless;   // the record that claims nothing from the start
std::string notice_text;      // the caller's notice, as console text
std::string cut_failed_text;  // the notice when the cut-back failed
// The lock is held and no point to cut back to is armed yet: the wait is
// over, though nothing of the message is written (the second notice).
bool armed_locked = false;

void enter() {
  while (cancel_asked.load() && !holding.load()) Sleep(INFINITE);
  AcquireSRWLockExclusive(&guard);
}
void leave() { ReleaseSRWLockExclusive(&guard); }

struct guarded {
  guarded() { enter(); }
  ~guarded() { leave(); }
  guarded(const guarded &) = delete;
  guarded &operator=(const guarded &) = delete;
};

// One line of console text: CR LF, as the C runtime writes the programs'
// other messages.
std::string console_text(const std::string &line) {
  std::string text;
  for (const char c : line) {
    if (c == '\n') text += '\r';
    text += c;
  }
  return text;
}

// Reads up to n bytes at `at`; `got` is short only at the end of the file.
DWORD read_at_offset(HANDLE h, char *buf, std::size_t n, std::int64_t at, std::size_t &got) {
  got = 0;
  while (got < n) {
    OVERLAPPED where{};
    const auto offset = static_cast<std::uint64_t>(at) + got;
    where.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const std::size_t left = n - got;
    const DWORD want = left > (1U << 30) ? (1U << 30) : static_cast<DWORD>(left);
    DWORD done = 0;
    if (ReadFile(h, buf + got, want, &done, &where) == 0) {
      const DWORD code = GetLastError();
      return code == ERROR_HANDLE_EOF ? 0 : code;
    }
    if (done == 0) break;
    got += done;
  }
  return 0;
}

// Writes all n bytes at `at`; an offset of all ones writes at the end of the
// file, wherever that is at the moment, as O_APPEND does.
DWORD write_at_offset(HANDLE h, const char *data, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xFFFFFFFF);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD chunk = n > (1U << 30) ? (1U << 30) : static_cast<DWORD>(n);
    DWORD done = 0;
    if (WriteFile(h, data, chunk, &done, &where) == 0) return GetLastError();
    if (done == 0) return ERROR_WRITE_FAULT;
    data += done;
    n -= done;
    if (at != ~std::uint64_t{0}) at += done;
  }
  return 0;
}

bool set_size(HANDLE h, std::int64_t size) {
  FILE_END_OF_FILE_INFO eof;
  eof.EndOfFile.QuadPart = size;
  return SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof) != 0;
}

// Deletes the file (or stream) open as `h`, and closes it.
bool delete_and_close(HANDLE h) {
  FILE_DISPOSITION_INFO dispose{TRUE};
  const bool deleted =
      SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose) != 0;
  const DWORD code = GetLastError();
  CloseHandle(h);
  SetLastError(code);
  return deleted;
}

constexpr DWORD record_access = GENERIC_READ | GENERIC_WRITE | DELETE;

class windows_mailbox final : public mailbox_file {
 public:
  windows_mailbox(opened_mailbox m, std::string name, bool read_only)
      : h_(m.handle),
        readable_(m.readable),
        read_only_(read_only),
        path_(std::move(m.path)),
        name_(std::move(name)) {}

  ~windows_mailbox() override {
    {
      const guarded g;
      if (armed_box == this) armed_box = nullptr;
    }
    if (record_ != INVALID_HANDLE_VALUE) CloseHandle(record_);
    // The lock is released explicitly: the one a close leaves behind goes
    // when the system gets round to it, and the next delivery waits till
    // then. A failed close loses nothing.
    OVERLAPPED at{};
    at.OffsetHigh = lock_offset_high;
    UnlockFileEx(h_, 0, lock_length, 0, &at);
    (void)CLOSE(h_);
  }

  windows_mailbox(const windows_mailbox &) = delete;
  windows_mailbox &operator=(const windows_mailbox &) = delete;

  error lock(bool shared) override {
    // Waits (the handle is synchronous) until the delivery before is done.
    OVERLAPPED at{};
    at.OffsetHigh = lock_offset_high;
    if (LockFileEx(h_, shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK, 0, lock_length, 0, &at) == 0)
      return last_error();
    return {};
  }

  error facts(file_facts &f) override {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h_, &info) == 0) return last_error();
    f.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0U;
    f.size =
        static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
    f.id = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    held_ = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow,
             info.nNumberOfLinks};
    return {};
  }

  error still_named(bool &same) override {
    same = false;
    if (held_.links == 0) {
      file_facts f;
      if (const error e = facts(f); e.failed()) return e;
    }
    file_identity now;
    bool missing = false;
    if (const error e = identity_at(path_, now, missing, true); e.failed()) return e;
    same = !missing && now.same_file(held_);
    return {};
  }

  error read_at(char *buf, std::size_t n, std::int64_t at, std::size_t &got) override {
    got = 0;
    if (const int code = OS_HOOK(read_back, name_.c_str()))
      return from_code(static_cast<DWORD>(code));
    if (const DWORD code = read_at_offset(h_, buf, n, at, got)) return from_code(code);
    return {};
  }

  error append(const char *data, std::size_t n) override {
    const guarded g;
    if (const DWORD code = write_at_offset(h_, data, n, ~std::uint64_t{0})) return from_code(code);
    return {};
  }

  error write_at(const char *data, std::size_t n, std::int64_t at) override {
    const guarded g;
    if (const DWORD code = write_at_offset(h_, data, n, static_cast<std::uint64_t>(at)))
      return from_code(code);
    return {};
  }

  error truncate(std::int64_t size) override {
    const guarded g;
    return cut(size);
  }

  error sync_data() override { return sync(); }

  error sync() override {
    const guarded g;
    return flush();
  }

  // Nothing to sync on Windows but the hook's step (see sync_directory).
  error sync_name() override { return sync_directory(directory_of_name(name_).c_str()); }

  error read_record(std::string &value, bool &found) override {
    found = false;
    value.clear();
    // Refused (a mailbox this user may write but not read): unreadable.
    if (const int code = OS_HOOK(read_record, name_.c_str())) {
      if (code == ERROR_ACCESS_DENIED) return {error::unreadable, code};
      return record_error(static_cast<DWORD>(code));
    }
    // A mailbox that may be written but not read: what a record claims
    // cannot be checked.
    if (!readable_) return {error::unreadable, ERROR_ACCESS_DENIED};
    if (const error e = place(); e.failed()) return e;
    if (record_ == INVALID_HANDLE_VALUE) {
      bool missing = false;
      if (const error e = open_record(missing); e.failed() || missing) return e;
    }
    char buf[record_value_room];
    std::size_t got = 0;
    if (const DWORD code = read_at_offset(record_, buf, sizeof buf, 0, got))
      return record_error(code);
    found = true;
    // Longer than any record: another program's value.
    if (got < sizeof buf) value.assign(buf, got);
    return {};
  }

  error set_record(std::string_view value) override {
    if (const int code = OS_HOOK(set_record, name_.c_str()))
      return record_error(static_cast<DWORD>(code));
    const guarded g;
    return set_value(value);
  }

  error remove_record() override {
    if (const int code = OS_HOOK(remove_record, name_.c_str()))
      return record_error(static_cast<DWORD>(code));
    const guarded g;
    return remove_value();
  }

  // The handler's own steps, under the guard it holds (what they undo is
  // the rule's, mailbox/signal_rule.h).
  std::int64_t size_for_event() {
    LARGE_INTEGER now;
    return GetFileSizeEx(h_, &now) != 0 ? now.QuadPart : -1;
  }
  // Only a cut that is on the disk may lose its record.
  bool cut_back_for_event(std::int64_t start) { return !cut(start).failed() && !flush().failed(); }
  void remove_record_for_event(const std::string &harmless) {
    if (OS_HOOK(remove_record, name_.c_str()) == 0 && !remove_value().failed()) return;
    // After a good cut, one that cannot be removed is made to claim
    // nothing, so that it never cuts what another program adds later.
    if (!harmless.empty()) (void)set_value(harmless);
  }

  void arm_signals(const signal_arming &a) override { arm_console_events(this, a); }

 private:
  error cut(std::int64_t size) {
    if (const int code = OS_HOOK(cut_back, name_.c_str()))
      return from_code(static_cast<DWORD>(code));
    if (!set_size(h_, size)) return last_error();
    return {};
  }

  error flush() {
    if (!FLUSH(h_)) return last_error();
    return {};
  }

  // Finds where this mailbox's record is kept (see above).
  error place() {
    if (kind_ != record_kind::unknown) return kind_ == record_kind::none ? none_ : error{};
    int streams = STREAMS_HOOK(name_.c_str());
    if (streams < 0) {
      DWORD flags = 0;
      const bool flagged = GetVolumeInformationByHandleW(h_, nullptr, 0, nullptr, nullptr, &flags,
                                                         nullptr, 0) != 0 &&
                           (flags & FILE_NAMED_STREAMS) != 0;
      streams = flagged ? 1 : 0;
    }
    if (streams != 0) {
      kind_ = record_kind::stream;
      record_path_ = path_ + L":gulpit-undo";
      return {};
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h_, &info) == 0) return last_error();
    if (info.nNumberOfLinks > 1) {
      kind_ = record_kind::none;
      none_ = {error::no_record, ERROR_NOT_SUPPORTED};
      return none_;
    }
    // The directory that really holds the file (past links on the way),
    // else the one of the name as given.
    std::wstring dir = directory_of(path_);
    std::wstring final(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      const DWORD n = GetFinalPathNameByHandleW(h_, final.data(), static_cast<DWORD>(final.size()),
                                                FILE_NAME_NORMALIZED);
      if (n == 0) break;
      if (n < final.size()) {
        final.resize(n);
        dir = directory_of(final);
        break;
      }
      final.resize(n + 1);
    }
    wchar_t name[64];
    swprintf(name, 64, L".gulpit-undo-%08lx-%08lx%08lx", info.dwVolumeSerialNumber,
             info.nFileIndexHigh, info.nFileIndexLow);
    kind_ = record_kind::file;
    record_path_ = dir + name;
    return {};
  }

  // Opens the record that is there; `missing` when there is none. A record
  // file that no writer of the mailbox made is no record (no_record), and
  // is left as it is.
  error open_record(bool &missing) {
    missing = false;
    HANDLE h = CreateFileW(record_path_.c_str(), record_access, mailbox_sharing, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD code = GetLastError();
    bool writable = true;
    if (h == INVALID_HANDLE_VALUE && code == ERROR_ACCESS_DENIED) {
      writable = false;
      h = CreateFileW(record_path_.c_str(), GENERIC_READ, mailbox_sharing, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (h == INVALID_HANDLE_VALUE) code = GetLastError();
    }
    if (h == INVALID_HANDLE_VALUE) {
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
        missing = true;
        return {};
      }
      // One this user may not open: in a stream, the mailbox's own, which
      // this user may not read; in a file, none it may trust.
      if (code == ERROR_ACCESS_DENIED)
        return {kind_ == record_kind::stream ? error::unreadable : error::no_record,
                static_cast<int>(code)};
      return record_error(code);
    }
    if (kind_ == record_kind::file) {
      BY_HANDLE_FILE_INFORMATION info;
      const bool plain =
          GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) != 0 &&
          info.nNumberOfLinks == 1 &&
          (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
      if (!plain || !made_by_a_writer(h, h_)) {
        CloseHandle(h);
        return {error::no_record, ERROR_ACCESS_DENIED};
      }
    }
    if (!writable && !read_only_) {
      // Readable, not writable: marked read-only (a restore, a user), which
      // the line names so that the mark can be cleared; else one this
      // user may not change.
      const DWORD attrs = GetFileAttributesW(record_path_.c_str());
      CloseHandle(h);
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0)
        return {error::other, ERROR_FILE_READ_ONLY};
      return {error::unreadable, ERROR_ACCESS_DENIED};
    }
    record_ = h;
    return {};
  }

  // Opens the record, or makes it where there is none.
  error open_or_make_record(bool &made) {
    made = false;
    bool missing = false;
    if (const error e = open_record(missing); e.failed() || !missing) return e;
    SECURITY_ATTRIBUTES *security_attrs = nullptr;
    PSECURITY_DESCRIPTOR mailbox_sd = nullptr;
    std::optional<private_security> security;
    if (kind_ == record_kind::file) {
      PSID owner = owner_of(h_, mailbox_sd);
      security.emplace(somebody(owner) ? owner : nullptr);
      if (!security->ok) {
        if (mailbox_sd != nullptr) LocalFree(mailbox_sd);
        return {error::no_record, static_cast<int>(GetLastError())};
      }
      security_attrs = &security->attrs;
    }
    // A stream takes the file's own security; a file is made new, never
    // opened: one that another user put there meanwhile is not ours.
    HANDLE h = CreateFileW(record_path_.c_str(), record_access, mailbox_sharing, security_attrs,
                           kind_ == record_kind::stream ? DWORD{OPEN_ALWAYS} : DWORD{CREATE_NEW},
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD code = GetLastError();
    if (mailbox_sd != nullptr) LocalFree(mailbox_sd);
    if (h == INVALID_HANDLE_VALUE) {
      if (no_room(code)) return {error::no_room, static_cast<int>(code)};
      // The directory may not be written, or the name is taken: no record
      // can be kept here, and mail goes without one.
      if (kind_ == record_kind::file) return {error::no_record, static_cast<int>(code)};
      return from_code(code);
    }
    record_ = h;
    made = true;
    return {};
  }

  error set_value(std::string_view value) {
    if (const error e = place(); e.failed()) return e;
    bool made = false;
    if (record_ == INVALID_HANDLE_VALUE) {
      if (const error e = open_or_make_record(made); e.failed()) return e;
    }
    // Written in one piece over the last value (every state has the same
    // length), then on the disk before the bytes it guards are written.
    DWORD code = write_at_offset(record_, value.data(), value.size(), 0);
    LARGE_INTEGER size;
    if (code == 0 && GetFileSizeEx(record_, &size) == 0) code = GetLastError();
    if (code == 0 && size.QuadPart != static_cast<std::int64_t>(value.size()) &&
        !set_size(record_, static_cast<std::int64_t>(value.size())))
      code = GetLastError();
    if (code == 0 && FlushFileBuffers(record_) == 0) code = GetLastError();
    if (code == 0) return {};
    // A record just made that holds nothing true goes again.
    if (made) {
      (void)delete_and_close(record_);
      record_ = INVALID_HANDLE_VALUE;
    }
    return record_error(code);
  }

  error remove_value() {
    if (const error e = place(); e.failed()) return e;
    if (record_ == INVALID_HANDLE_VALUE) {
      bool missing = false;
      if (const error e = open_record(missing); e.failed() || missing) return e;
    }
    HANDLE h = record_;
    record_ = INVALID_HANDLE_VALUE;
    if (!delete_and_close(h)) return record_error(GetLastError());
    return {};
  }

  HANDLE h_;
  bool readable_;
  bool read_only_;  // a reader's: the record is only read
  std::wstring path_;
  std::string name_;
  file_identity held_;
  record_kind kind_ = record_kind::unknown;
  error none_;
  std::wstring record_path_;
  HANDLE record_ = INVALID_HANDLE_VALUE;
};

void arm_console_events(windows_mailbox *box, const signal_arming &a) {
  const guarded g;
  notice_text = console_text(a.notice);
  cut_failed_text = console_text(a.notice_if_not_cut);
  armed_locked = a.delivery.locked;
  armed_recorded = a.delivery.recorded;
  armed_start = a.delivery.start;
  armed_least = a.delivery.least;
  armed_most = a.delivery.most;
  armed_harmless = a.harmless;
  armed_box = box;
  state = armed_state::armed;
}

BOOL WINAPI on_console_event(DWORD) {
  // Ctrl-C, Ctrl-Break, a closed console window, logoff and shutdown alike.
  if (state == armed_state::armed) cancel_asked.store(true);
  // A sync under way decides: delivered, the event is ignored; failed, it
  // cuts back like any other.
  AcquireSRWLockExclusive(&hold);
  AcquireSRWLockExclusive(&guard);
  const armed_state now = state;
  if (now == armed_state::armed) {
    // After a failed cut the record stays, and the next run finishes it.
    const bool file = armed_box != nullptr && armed_start >= 0;
    const armed_delivery d{file ? armed_start : -1, armed_least, armed_most, armed_recorded,
                           armed_locked};
    const signal_undo u = undo_for_signal(d, file ? armed_box->size_for_event() : -1);
    bool cut = u.undone;
    if (u.cut) cut = armed_box->cut_back_for_event(armed_start);
    if (cut && u.remove_record) armed_box->remove_record_for_event(armed_harmless);
    const std::string &text = cut ? notice_text : cut_failed_text;
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
    // As _exit: no C runtime clean-up on the way out, which could wait for
    // a lock the delivering thread holds.
    TerminateProcess(GetCurrentProcess(), 255);
  }
  ReleaseSRWLockExclusive(&guard);
  ReleaseSRWLockExclusive(&hold);
  // A delivered mail stays delivered: the event is ignored, and the run
  // ends as it would have, with status 0 and no notice.
  if (now == armed_state::delivered) return TRUE;
  // Outside a delivery the run ends at once with 255, as a failed run
  // does: the default action would end it with status 0 under wine.
  TerminateProcess(GetCurrentProcess(), 255);
  return TRUE;
}

}  // namespace

#ifdef OS_FAULT_HOOKS
int (*windows::faults::named_streams)(const char *) = nullptr;
#endif

error open_mailbox_file(const char *name, bool create, bool read_only,
                        std::unique_ptr<mailbox_file> &out) {
  if (const int code = OS_HOOK(open_append, name)) return from_code(static_cast<DWORD>(code));
  opened_mailbox m;
  const error e =
      open_mailbox(name, m, create ? DWORD{OPEN_ALWAYS} : DWORD{OPEN_EXISTING}, read_only);
  if (e.failed()) return e;
  out = std::make_unique<windows_mailbox>(std::move(m), name, read_only);
  return {};
}

error touch_for_append(const char *name) {
  opened_mailbox m;
  const error e = open_mailbox(name, m);
  if (e.failed()) return e;
  if (CloseHandle(m.handle) == 0) return last_error();
  return {};
}

// --- What a console event must undo ---------------------------------------

void note_locked() {
  const guarded g;
  armed_locked = true;
}

void note_written_end(std::int64_t least, std::int64_t most, std::string_view state_now) {
  const guarded g;
  armed_least = least;
  armed_most = most;
  armed_recorded = !state_now.empty();
}

void hold_signals() {
  AcquireSRWLockExclusive(&hold);
  holding.store(true);
}

void release_signals() {
  holding.store(false);
  ReleaseSRWLockExclusive(&hold);
}

void disarm_signals(bool delivered) {
  const guarded g;
  state = delivered ? armed_state::delivered : armed_state::idle;
  armed_box = nullptr;
}

void arm_signals(const signal_arming &a) { arm_console_events(nullptr, a); }

}  // namespace os
