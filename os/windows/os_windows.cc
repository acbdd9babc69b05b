// The operating-system layer on Windows, from Win32 calls. Every name is
// WTF-8 inside the programs (os/windows/wtf8.h) and converted to UTF-16 at
// the call into the system: the wide-character ("W") calls are the only
// ones that reach every file name, where the "A" calls see names through
// the ANSI code page. Every path goes to the system as a full "\\?\" path,
// which reaches names of any length and is used as given.
#include "os/os.h"
#include "os/undo_record.h"
#include "os/windows/wtf8.h"

#include <windows.h>

#include <atomic>
#include <cwchar>
#include <map>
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

#ifdef OS_FAULT_HOOKS
int (*faults::rename)(const char *, const char *) = nullptr;
int (*faults::rename_noreplace)(const char *, const char *) = nullptr;
// No fallback here to call these: the rename never lacks its no-replace way.
int (*faults::link)(const char *, const char *) = nullptr;
int (*faults::after_link)(const char *, const char *) = nullptr;
int (*faults::placeholder)(const char *, faults::placeholder_step) = nullptr;
int (*faults::remove_name)(const char *) = nullptr;
int (*faults::look_up)(const char *) = nullptr;
int (*faults::lock_directory)(const char *) = nullptr;
int (*faults::open_append)(const char *) = nullptr;
int (*faults::list_entry)(const char *, std::size_t) = nullptr;
int (*faults::set_record)(const char *) = nullptr;
int (*faults::remove_record)(const char *) = nullptr;
int (*faults::cut_back)(const char *) = nullptr;
int (*faults::sync_directory)(const char *) = nullptr;
int (*faults::read_record)(const char *) = nullptr;       // the POSIX layer's alone
int (*faults::read_back)(const char *) = nullptr;         // the POSIX layer's alone
int (*faults::sync_file_system)(const char *) = nullptr;  // the POSIX layer's alone
namespace {
int real_flush(std::intptr_t h) { return FlushFileBuffers(as_handle(h)) != 0 ? 0 : -1; }
int real_close(std::intptr_t h) { return CloseHandle(as_handle(h)) != 0 ? 0 : -1; }
}  // namespace
int (*faults::fsync)(std::intptr_t) = real_flush;
int (*faults::close)(std::intptr_t) = real_close;
#define FLUSH(h) (faults::fsync(reinterpret_cast<std::intptr_t>(h)) == 0)
#define CLOSE(h) (faults::close(reinterpret_cast<std::intptr_t>(h)) == 0)
// A hook's error, or 0 to go on.
#define HOOK(name, ...) (faults::name != nullptr ? faults::name(__VA_ARGS__) : 0)
#else
#define FLUSH(h) (FlushFileBuffers(h) != 0)
#define CLOSE(h) (CloseHandle(h) != 0)
// Without hooks every step goes on; the arguments are still named.
template <class... T>
constexpr int no_hook(const T &...) {
  return 0;
}
#define HOOK(name, ...) no_hook(__VA_ARGS__)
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
  if (HOOK(look_up, std::string(name).c_str()) != 0) return false;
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
      if (const int code = HOOK(list_entry, dir, handed))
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
#ifdef OS_FAULT_HOOKS
  if (faults::lock_directory != nullptr) {
    if (int code = faults::lock_directory(dir)) return from_code(static_cast<DWORD>(code));
  }
#endif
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
  if (const int code = HOOK(rename, from, to)) return from_code(static_cast<DWORD>(code));
  if (const int code = HOOK(rename_noreplace, from, to)) return from_code(static_cast<DWORD>(code));
  // Both names exactly as given: `from` comes from the listing ("vorn."
  // is not "vorn", "nul.3" is no device), `to` is made from the base.
  std::wstring wfrom, wto;
  if (!exact_path(from, wfrom) || !exact_path(to, wto)) return last_error();
  // The directory's entries reach the disk with the rename itself
  // (MOVEFILE_WRITE_THROUGH), which is the directory sync here; a hook
  // standing for a failed sync fails the rename before it is made.
  const std::string dir(from, directory_length(from));
  if (const int code = HOOK(sync_directory, dir.c_str()))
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
  if (const int code = HOOK(remove_name, extra)) return from_code(static_cast<DWORD>(code));
  if (DeleteFileW(wextra.c_str()) == 0) return last_error();
  removed = true;
  return {};
}

// Nothing is left to sync: every rename is written through
// (MOVEFILE_WRITE_THROUGH in rename_new), its directory entries with it,
// and NTFS logs a new file's entry, which the file's flush puts on disk.
// The hook stands for the step all the same.
error sync_directory(const char *dir) {
  if (const int code = HOOK(sync_directory, dir)) return from_code(static_cast<DWORD>(code));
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
// access (not only FILE_APPEND_DATA) is what cutting back, flushing and
// locking need; read access is what checking a message an earlier delivery
// left takes, and a mailbox that may be written but not read is delivered
// to without an undo record.
constexpr DWORD mailbox_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The deliveries' lock: one byte far beyond any real mailbox. A Windows
// range lock is enforced, so a lock on the data would make the board's
// reads fail while mail arrives; a byte no data reaches orders the
// deliveries, which all take it, and stops nobody else, much as an fcntl
// lock on Linux binds only those who ask for it.
constexpr DWORD lock_offset_high = 0x40000000;  // byte 2^62
constexpr DWORD lock_length = 1;

// A new mailbox (and undo record) is its owner's alone: a protected DACL
// (nothing inherited from the directory) with one entry, full access for
// the current user.
struct private_security {
  SECURITY_ATTRIBUTES attrs{};
  SECURITY_DESCRIPTOR descriptor{};
  alignas(8) unsigned char acl[256];
  alignas(8) unsigned char user[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
  bool ok = false;

  private_security() {
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) return;
    DWORD size = 0;
    const bool have_user = GetTokenInformation(token, TokenUser, user, sizeof user, &size) != 0;
    CloseHandle(token);
    if (!have_user) return;
    PSID sid = reinterpret_cast<TOKEN_USER *>(user)->User.Sid;
    auto *dacl = reinterpret_cast<PACL>(acl);
    ok = (InitializeAcl(dacl, sizeof acl, ACL_REVISION) != 0) &&
         (AddAccessAllowedAce(dacl, ACL_REVISION, FILE_ALL_ACCESS, sid) != 0) &&
         (InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) != 0) &&
         (SetSecurityDescriptorDacl(&descriptor, TRUE, dacl, FALSE) != 0) &&
         (SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED) != 0);
    attrs.nLength = sizeof attrs;
    attrs.lpSecurityDescriptor = &descriptor;
    attrs.bInheritHandle = FALSE;
  }
};

// A mailbox as opened: its handle, whether it may be read, whether this
// open created it, and its full path.
struct opened_mailbox {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool readable = false;
  bool created = false;
  std::wstring path;
};

// Opens the mailbox as touch_for_append and appender::open do. Only a disk
// file is a mailbox: a name the system takes for a device (NUL, CON,
// COM1.txt, "nul .mbx") is refused before anything is opened, and whatever
// else is opened is checked to be a file on disk.
error open_mailbox(const char *name, opened_mailbox &out, DWORD disposition = OPEN_ALWAYS) {
  bool device = false;
  if (!typed_path(name, out.path, &device)) return last_error();
  if (device || reserved_name(out.path)) return from_code(ERROR_INVALID_NAME);
  private_security security;
  // Without its own DACL a new mailbox would get the directory's inherited
  // one, readable by others: better no mailbox than an open one.
  if (!security.ok) return last_error();
  out.readable = true;
  HANDLE h = CreateFileW(out.path.c_str(), GENERIC_READ | GENERIC_WRITE, mailbox_sharing,
                         &security.attrs, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD code = GetLastError();
  if (h == INVALID_HANDLE_VALUE && code == ERROR_ACCESS_DENIED) {
    out.readable = false;
    h = CreateFileW(out.path.c_str(), GENERIC_WRITE, mailbox_sharing, &security.attrs, disposition,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    code = GetLastError();
  }
  if (h == INVALID_HANDLE_VALUE) return from_code(code);
  out.created = disposition == OPEN_ALWAYS && code != ERROR_ALREADY_EXISTS;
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

// --- The undo record, bound to the file ---
//
// Its text is in os/undo_record.h. It is a file in the mailbox's directory
// named from the mailbox's identity, ".gulpit-undo-VVVVVVVV-IIIIIIIIIIIIIIII"
// (the volume's serial number and the file's index on it, what a device and
// inode number are on POSIX), so that every name of the mailbox (any case,
// trailing dots or spaces, "box.mbx\.", an 8.3 name) finds the one record,
// and a record is never taken for another file's: on NTFS the index carries
// a sequence number that changes when a file's slot is used again.
// (Alternate data streams would bind it closer still, but wine has none, and
// one way that every test shows is worth more than a second one none does.)
// A name beginning with a dot is never a mail name seqfix renumbers, and a
// user's "MAILBOX.gulpit-undo" is no name gulpit uses.
//
// Its text is the current layout's with two stages only: under way from
// START (BEGUN and END at START: no stage per write), and complete, with
// the digest of every byte of the message, gathered as it is written and
// read back only when a complete record is found. Both carry the file's
// number and the digest of the bytes before START, so that a record whose
// name outlived its file (an index given again) judges nothing.
//
// It is removed by first renaming it to a name of its own and then deleting
// it, both through its handle: a scanner or backup tool that holds it open
// keeps only the retired name alive until it lets go, and the record's name
// is free for the next delivery at once. A record that stays anyway is
// complete (after a delivery) or marks an empty message (after a cut-back),
// so it never cuts off anything.

std::wstring record_path(const std::wstring &dir, HANDLE mailbox) {
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(mailbox, &info) == 0) return {};
  wchar_t name[64];
  swprintf(name, 64, L".gulpit-undo-%08lx-%08lx%08lx", info.dwVolumeSerialNumber,
           info.nFileIndexHigh, info.nFileIndexLow);
  return dir + name;
}

// Reads n bytes from `offset`. False at the end of the file (the bytes are
// not there) with `code` 0, or when a read fails, with its error in `code`.
bool read_at(HANDLE h, std::int64_t offset, char *buf, std::size_t n, DWORD &code) {
  code = 0;
  while (n > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD got = 0;
    if (ReadFile(h, buf, static_cast<DWORD>(n), &got, &at) == 0) {
      code = GetLastError();
      if (code == ERROR_HANDLE_EOF) code = 0;
      return false;
    }
    if (got == 0) return false;
    buf += got;
    n -= got;
    offset += got;
  }
  return true;
}

// The mailbox's file number on its volume (the volume is in the record's
// name), which the record's text carries as well.
bool file_number(HANDLE mailbox, std::uint64_t &number) {
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(mailbox, &info) == 0) return false;
  number = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return true;
}

// The digest of the (up to before_span) bytes just before `start`: what
// binds a record to the text it was written after. A file's index may be
// given to a new file once the old one is deleted (wine takes the inode
// number, which ext4 reuses; FAT has no lasting index at all), so the name
// alone could find a record left for a file that is gone.
error digest_before(HANDLE mailbox, std::int64_t start, std::uint64_t &value) {
  const auto n = static_cast<std::size_t>(
      start < static_cast<std::int64_t>(undo::before_span) ? start : undo::before_span);
  char buf[undo::before_span];
  DWORD code = 0;
  if (!read_at(mailbox, start - static_cast<std::int64_t>(n), buf, n, code))
    return from_code(code != 0 ? code : DWORD{ERROR_HANDLE_EOF});
  undo::digest d;
  d.add(buf, n);
  value = d.value();
  return {};
}

// Whether the bytes from `from` to `to` of the mailbox have the digest
// `check` (`matches`); bytes that are not there (the file is shorter)
// match nothing. A read that fails is an error of its own and never taken
// for a damaged message: cutting that message off for a passing read
// error would lose mail whose sender was told it had arrived.
error digest_matches(HANDLE mailbox, std::int64_t from, std::int64_t to, std::uint64_t check,
                     bool &matches) {
  static char buf[std::size_t{256} * 1024];
  undo::digest d;
  matches = false;
  for (std::int64_t at = from; at < to;) {
    const auto n = static_cast<std::size_t>(
        to - at < static_cast<std::int64_t>(sizeof buf) ? to - at : sizeof buf);
    DWORD code = 0;
    if (!read_at(mailbox, at, buf, n, code)) return code != 0 ? from_code(code) : error{};
    d.add(buf, n);
    at += static_cast<std::int64_t>(n);
  }
  matches = d.value() == check;
  return {};
}

// Whether the mailbox still holds the message a complete record of the
// earlier layout describes (`kept`), checked as that layout checks it
// (its length, first and last blocks).
error check_earlier(HANDLE mailbox, std::int64_t size, const undo::record &r, bool &kept) {
  kept = false;
  if (!r.complete() || r.end > size) return {};
  const auto length = static_cast<std::uint64_t>(r.end - r.start);
  const std::size_t head_length = length < undo::check_span ? length : undo::check_span;
  const std::uint64_t tail_at = undo::tail_offset(length);
  const auto tail_length = static_cast<std::size_t>(length - tail_at);
  char head[undo::check_span];
  char tail[undo::check_span];
  DWORD code = 0;
  if (!read_at(mailbox, r.start, head, head_length, code) ||
      !read_at(mailbox, r.start + static_cast<std::int64_t>(tail_at), tail, tail_length, code))
    return code != 0 ? from_code(code) : error{};
  kept = undo::check_of(length, head, head_length, tail, tail_length) == r.check;
  return {};
}

bool set_size(HANDLE h, std::int64_t size) {
  FILE_END_OF_FILE_INFO eof;
  eof.EndOfFile.QuadPart = size;
  return SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof) != 0;
}

// Whether the file's size is `size`.
bool still_at(HANDLE h, std::int64_t size) {
  LARGE_INTEGER now;
  return GetFileSizeEx(h, &now) != 0 && now.QuadPart == size;
}

// Cuts the mailbox back and puts the cut on disk, through the same flush
// (and its hook) as sync() and rollback().
bool cut_to(HANDLE h, std::int64_t size) { return set_size(h, size) && FLUSH(h); }

// Writes the record's text over what it held and puts it on disk.
bool write_record(HANDLE record, const undo::stage &r) {
  const std::string text = undo::text_of(r);
  OVERLAPPED at{};
  DWORD n = 0;
  return (WriteFile(record, text.data(), static_cast<DWORD>(text.size()), &n, &at) != 0) &&
         n == text.size() && set_size(record, static_cast<std::int64_t>(text.size())) &&
         (FlushFileBuffers(record) != 0);
}

// The record's first form: a delivery is under way from `start`. The
// Windows layer says no stage per write: BEGUN and END stay at START, and
// whatever follows START is taken for this delivery's.
undo::stage under_way(std::uint64_t file, std::int64_t start, std::uint64_t before) {
  return {undo::stage::writing, file, start, start, start, before, 0};
}

// The record of an empty message at `start`: kept as it is, it cuts nothing.
undo::stage harmless(std::uint64_t file, std::int64_t start, std::uint64_t before) {
  return {undo::stage::complete, file, start, start, start, before, undo::digest().value()};
}

// Whether a failure means the volume (or the user's quota on it) has no
// room left.
bool no_room(DWORD code) {
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL ||
         code == ERROR_NOT_ENOUGH_QUOTA;
}

// Renames the record out of the way, deletes it and closes it. False when
// the deletion did not take: the record stays under one of its names.
bool retire_record(HANDLE record, const std::wstring &path) {
  // "\\?\C:\..." is "\??\C:\..." in the system's own terms, which the
  // rename by handle takes.
  const std::wstring gone = L"\\??\\" + path.substr(4) + L"-" +
                            std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(GetTickCount64()) + L".retired";
  std::wstring buf((sizeof(FILE_RENAME_INFO) + gone.size() * sizeof(wchar_t)) / sizeof(wchar_t) + 2,
                   L'\0');
  auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(buf.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(gone.size() * sizeof(wchar_t));
  gone.copy(rename->FileName, gone.size());
  // When the rename fails the record is deleted under its own name.
  SetFileInformationByHandle(record, FileRenameInfo, rename,
                             static_cast<DWORD>(buf.size() * sizeof(wchar_t)));
  FILE_DISPOSITION_INFO dispose{TRUE};
  const bool deleted =
      SetFileInformationByHandle(record, FileDispositionInfo, &dispose, sizeof dispose) != 0;
  CloseHandle(record);
  return deleted;
}

// What a delivery keeps beside the appender's own members: the mailbox's
// full path and directory, and its undo record while one is in place.
struct delivery {
  std::wstring path;
  std::wstring dir;
  bool readable = false;
  std::wstring record;
  HANDLE record_handle = INVALID_HANDLE_VALUE;
};
std::map<const appender *, delivery> deliveries;

// The delivery that a console event must undo, shared with the handler's
// thread. On Windows the handler does not interrupt the delivering thread:
// it runs beside it. So every step that changes the mailbox (a write, the
// sync, the cut-back) runs under `guard`, and so does the handler: it never
// cuts back while a write is still landing, and a delivery that has passed
// its sync is never undone behind the caller's back. Once the handler has
// asked, the delivering thread takes no further step, so that the interrupt
// is not starved by a loop of writes.
enum class armed_state { idle, armed, delivered };
SRWLOCK guard = SRWLOCK_INIT;
std::atomic<bool> cancel_asked{false};
// Changed under guard; atomic because the handler also peeks at it first.
std::atomic<armed_state> state{armed_state::idle};
HANDLE armed_handle = INVALID_HANDLE_VALUE;
std::int64_t armed_start = -1;
std::uint64_t armed_file = 0;  // what binds the record, for its harmless form
std::uint64_t armed_before = 0;
HANDLE armed_record = INVALID_HANDLE_VALUE;  // the undo record, if any
std::wstring armed_record_path;
std::string notice_text;      // the caller's notice, as console text
std::string cut_failed_text;  // the notice when the cut-back failed
// The lock is held and no point to cut back to is armed yet: the wait is
// over, though nothing of the message is written (the second notice).
bool armed_locked = false;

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

BOOL WINAPI on_console_event(DWORD) {
  // Ctrl-C, Ctrl-Break, a closed console window, logoff and shutdown alike.
  if (state == armed_state::armed) cancel_asked.store(true);
  AcquireSRWLockExclusive(&guard);
  const armed_state now = state;
  if (now == armed_state::armed) {
    // A record left after a good cut marks an empty message, so it is
    // harmless even when its removal does not take; after a failed cut it
    // stays as it is, and the next delivery finishes the job.
    const bool cut = armed_start < 0
                         ? !armed_locked
                         : still_at(armed_handle, armed_start) || cut_to(armed_handle, armed_start);
    if (cut && armed_record != INVALID_HANDLE_VALUE) {
      write_record(armed_record, harmless(armed_file, armed_start, armed_before));
      retire_record(armed_record, armed_record_path);
    }
    const std::string &text = cut ? notice_text : cut_failed_text;
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
    // As _exit: no C runtime clean-up on the way out, which could wait for
    // a lock the delivering thread holds.
    TerminateProcess(GetCurrentProcess(), 255);
  }
  ReleaseSRWLockExclusive(&guard);
  // A delivered mail stays delivered: the event is ignored, and the run
  // ends as it would have, with status 0 and no notice.
  if (now == armed_state::delivered) return TRUE;
  // Outside a delivery the run ends at once with 255, as a failed run
  // does: the default action would end it with status 0 under wine.
  TerminateProcess(GetCurrentProcess(), 255);
  return TRUE;
}

}  // namespace

error touch_for_append(const char *name) {
  opened_mailbox m;
  const error e = open_mailbox(name, m);
  if (e.failed()) return e;
  if (CloseHandle(m.handle) == 0) return last_error();
  return {};
}

appender::~appender() {
  if (handle_ != -1) rollback();
  deliveries.erase(this);
}

error appender::open(const char *name) {
  if (const int code = HOOK(open_append, name)) return from_code(static_cast<DWORD>(code));
  opened_mailbox m;
  const error e = open_mailbox(name, m);
  if (e.failed()) return e;
  handle_ = reinterpret_cast<std::intptr_t>(m.handle);
  name_ = name;
  created_ = m.created;
  delivery &d = deliveries[this];
  d.dir = directory_of(m.path);
  d.path = std::move(m.path);
  d.readable = m.readable;
  create_ = true;
  return {};
}

error appender::open_existing(const char *name) {
  if (const int code = HOOK(open_append, name)) return from_code(static_cast<DWORD>(code));
  opened_mailbox m;
  const error e = open_mailbox(name, m, OPEN_EXISTING);
  if (e.failed()) return e;
  handle_ = reinterpret_cast<std::intptr_t>(m.handle);
  name_ = name;
  created_ = false;
  create_ = false;
  delivery &d = deliveries[this];
  d.dir = directory_of(m.path);
  d.path = std::move(m.path);
  d.readable = m.readable;
  return {};
}

error appender::begin() {
  delivery &d = deliveries[this];
  // Waits (the handle is synchronous) until the delivery before is done.
  // Once it holds the lock, the name must still lead to the locked file: a
  // mailbox removed or replaced meanwhile (the board empties it by a rename)
  // is not the one a delivery may write, so the file now at the name is
  // opened (created when missing) and the wait starts over.
  for (int attempt = 0;; ++attempt) {
    HANDLE h = as_handle(handle_);
    OVERLAPPED at{};
    at.OffsetHigh = lock_offset_high;
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, lock_length, 0, &at) == 0) return last_error();
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info) == 0) return last_error();
    const file_identity locked{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow,
                               info.nNumberOfLinks};
    file_identity now;
    bool missing = false;
    const error e = identity_at(d.path, now, missing, true);
    if (!e.failed() && !missing && now.same_file(locked)) break;
    // Bounded, for a name that cannot be looked up at all.
    if (attempt >= 100) return e.failed() ? e : from_code(ERROR_FILE_NOT_FOUND);
    unlock(h);
    CloseHandle(h);
    handle_ = -1;
    opened_mailbox m;
    const error reopened =
        open_mailbox(name_.c_str(), m, create_ ? DWORD{OPEN_ALWAYS} : DWORD{OPEN_EXISTING});
    if (reopened.failed()) return reopened;
    handle_ = reinterpret_cast<std::intptr_t>(m.handle);
    created_ = m.created;
    d.readable = m.readable;
  }
  // Only under the lock is the end of the file the end of the last complete
  // delivery; a cut back to it can never reach into another one.
  LARGE_INTEGER size;
  if (GetFileSizeEx(as_handle(handle_), &size) == 0) return last_error();
  start_ = size.QuadPart;
  // Empty under the lock: perhaps new, its name not yet on the disk.
  created_ = start_ == 0;
  digest_ = undo::digest();
  AcquireSRWLockExclusive(&guard);
  armed_locked = true;
  ReleaseSRWLockExclusive(&guard);
  return {};
}

namespace {

// What is at the record's name.
enum class found_record { none, ours, not_ours };

// Cuts the mailbox back to `to` through the hook and puts the cut on the
// disk; `start` (the mailbox's size) follows the cut as soon as it is made,
// so that a failure after it never puts the length back.
error cut_earlier(HANDLE mailbox, const std::string &name, std::int64_t to, std::int64_t &start) {
  if (const int code = HOOK(cut_back, name.c_str())) return from_code(static_cast<DWORD>(code));
  if (!set_size(mailbox, to)) return last_error();
  start = to;
  if (!FLUSH(mailbox)) return last_error();
  return {};
}

// A record of this layout that an earlier delivery left. It judges only
// the file it was written on, after the text it was written after: one
// whose file number or bytes before START no longer match (a file index
// given again to a new mailbox, a mailbox rewritten since), or whose START
// lies past the end (emptied since), cuts nothing. A complete one whose
// every byte is as its digest says is kept; its sender may have been told
// it was delivered. Anything else of its START..END is cut back, unless
// the file has grown past a complete record's END: gulpit wrote no byte
// there, so another program appended after the killed delivery, and
// cutting back would take its text too. That part stays, said (`left`).
error settle_stage(HANDLE mailbox, const std::string &name, const undo::stage &st,
                   std::int64_t &start, bool &kept_at_0, left_part &left) {
  std::uint64_t file = 0;
  if (!file_number(mailbox, file)) return last_error();
  bool bound = file == st.file && start >= st.start;
  if (bound) {
    std::uint64_t before = 0;
    if (const error failed = digest_before(mailbox, st.start, before); failed.failed())
      return failed;
    bound = before == st.before;
  }
  if (!bound) return {};
  if (st.kind == undo::stage::complete) {
    bool intact = false;
    if (start >= st.end) {
      if (const error failed = digest_matches(mailbox, st.start, st.end, st.check, intact);
          failed.failed())
        return failed;
    }
    // Kept: on the disk before the record that guards it goes (its
    // delivery may have been killed before its own flush returned).
    if (intact) {
      kept_at_0 = st.start == 0;
      return FLUSH(mailbox) ? error{} : last_error();
    }
    if (start > st.end) {
      left = {st.start, st.end};
      return {};
    }
  }
  if (start <= st.start) return {};
  return cut_earlier(mailbox, name, st.start, start);
}

// A record of the earlier layout, left when an earlier version was
// replaced by this one. It is bound to the file by its name only, and its
// check covers the ends of a message, not every byte: so it never cuts.
// An intact complete message (checked as that version checked it) is
// kept; anything else after START stays, said (`left`).
error settle_earlier(HANDLE mailbox, const undo::record &r, std::int64_t start, bool &kept_at_0,
                     left_part &left) {
  bool intact = false;
  if (const error failed = check_earlier(mailbox, start, r, intact); failed.failed()) return failed;
  if (intact) {
    kept_at_0 = r.start == 0;
    return FLUSH(mailbox) ? error{} : last_error();
  }
  if (start > r.start) left = {r.start, -1};
  return {};
}

// Reads the record an earlier delivery left at `record` and settles it
// (see settle_stage and settle_earlier); `start`, the mailbox's size,
// follows a cut, and `kept_at_0` is set when a message kept begins the
// file. `not_ours` when the text is no record of gulpit's.
found_record settle(HANDLE mailbox, HANDLE record, const std::string &name, std::int64_t &start,
                    bool &kept_at_0, left_part &left, error &failed) {
  kept_at_0 = false;
  char buf[2 * undo::stage_length];
  DWORD n = 0;
  if (GetFileType(record) != FILE_TYPE_DISK ||
      ReadFile(record, buf, sizeof buf, &n, nullptr) == 0) {
    failed = last_error();
    return found_record::not_ours;
  }
  const std::string_view text(buf, n);
  if (const undo::stage st = undo::parse_stage(text); st.kind != undo::stage::none) {
    failed = settle_stage(mailbox, name, st, start, kept_at_0, left);
    return found_record::ours;
  }
  if (const undo::record earlier = undo::parse(text); earlier.valid()) {
    failed = settle_earlier(mailbox, earlier, start, kept_at_0, left);
    return found_record::ours;
  }
  // A record is written in one piece before the first byte of mail, so a
  // text that only begins like one (empty, or cut short before its line
  // end) is one a killed delivery began, with nothing to cut; it is used
  // again. Any other text is not ours and is left as it is.
  auto begun = [text](std::string_view tag) {
    return tag.starts_with(text) ||
           (text.starts_with(tag) && text.find('\n') == std::string_view::npos);
  };
  return begun(undo::stage_tag) || begun(undo::tag) ? found_record::ours : found_record::not_ours;
}

// What is at the record's name, without opening it: only a plain file can
// be a record, and anything else (a directory, a link) is left alone.
found_record look_at_record(const std::wstring &path, error &failed) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) failed = from_code(code);
    return found_record::none;
  }
  constexpr DWORD no_file =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  return (attrs & no_file) != 0 ? found_record::not_ours : found_record::ours;
}

constexpr DWORD record_access = GENERIC_READ | GENERIC_WRITE | DELETE;
constexpr DWORD record_sharing = FILE_SHARE_READ | FILE_SHARE_DELETE;

// Opens the record an earlier delivery left at `path`, to settle it. A
// record that cannot be opened stops every delivery until it can be: going
// on beside it would leave it to cut off mail delivered since. One marked
// read-only (by a user, a restore) says so, so that the line names what to
// clear.
HANDLE open_earlier_record(const std::wstring &path, error &failed) {
  HANDLE record = CreateFileW(path.c_str(), record_access, record_sharing, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (record != INVALID_HANDLE_VALUE) return record;
  const DWORD code = GetLastError();
  const DWORD attrs = GetFileAttributesW(path.c_str());
  const bool read_only = code == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
                         (attrs & FILE_ATTRIBUTE_READONLY) != 0;
  failed = from_code(read_only ? ERROR_FILE_READ_ONLY : code);
  return INVALID_HANDLE_VALUE;
}

// Sets the first form of the record at `record`, through the hook.
error set_first_form(HANDLE record, const std::string &name, const undo::stage &first) {
  if (const int code = HOOK(set_record, name.c_str())) return from_code(static_cast<DWORD>(code));
  if (!write_record(record, first)) return last_error();
  return {};
}

// Makes this delivery's record at `path` and sets its first form. None
// (INVALID_HANDLE_VALUE) when it cannot be made (the directory may not be
// written): the delivery goes on without one, and `failed` stays clear. A
// record that cannot be set goes, since it says nothing true. No room for
// it (a full volume, a quota) never decides whether mail is taken: once it
// is gone for certain, the delivery goes on without one too. One that
// stayed might later say "under way" of this delivery's message.
HANDLE make_record(const std::wstring &path, const std::string &name, const undo::stage &first,
                   error &failed) {
  private_security security;
  if (!security.ok) return INVALID_HANDLE_VALUE;
  HANDLE record = CreateFileW(path.c_str(), record_access, record_sharing, &security.attrs,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (record == INVALID_HANDLE_VALUE) return record;
  const error e = set_first_form(record, name, first);
  if (!e.failed()) return record;
  const bool gone = retire_record(record, path);
  if (!gone || !no_room(static_cast<DWORD>(e.code))) failed = e;
  return INVALID_HANDLE_VALUE;
}

// Settles the record an earlier delivery left at `path` (`start` follows a
// cut; `created` is set when the message kept begins the file), to be set
// again for this delivery. None when it is no record of gulpit's (the
// delivery goes on without one, `failed` clear) or cannot be settled; a
// settled record that cannot be set again says nothing untrue, and stays
// for the next delivery.
HANDLE take_over_record(const std::wstring &path, HANDLE mailbox, const std::string &name,
                        std::int64_t &start, bool &created, left_part &left, error &failed) {
  HANDLE record = open_earlier_record(path, failed);
  if (record == INVALID_HANDLE_VALUE) return record;
  bool kept_at_0 = false;
  const found_record settled = settle(mailbox, record, name, start, kept_at_0, left, failed);
  if (failed.failed() || settled != found_record::ours) {
    CloseHandle(record);
    return INVALID_HANDLE_VALUE;
  }
  // The message kept begins the file: the delivery that wrote it may have
  // ended before its directory's step, and the mailbox may be as new as
  // that message. This delivery takes the step in its place.
  if (kept_at_0) created = true;
  return record;
}

// The directory that holds the mailbox `name`, as sync_directory takes it:
// "." for a bare name, a drive's root kept whole ("C:\\").
std::string directory_of_name(const std::string &name) {
  std::string dir(name, 0, directory_length(name));
  if (dir.empty()) dir = ".";
  else if (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\') &&
           dir[dir.size() - 2] != ':')
    dir.pop_back();
  return dir;
}

}  // namespace

error appender::keep_undo_record() {
  left_ = {};
  if (start_ < 0) return {};
  delivery &d = deliveries[this];
  HANDLE h = as_handle(handle_);
  // A mailbox that may be written but not read: its messages cannot be
  // checked, and it goes without a record.
  if (!d.readable) return {};
  const std::wstring path = record_path(d.dir, h);
  if (path.empty()) return last_error();
  error failed;
  const found_record there = look_at_record(path, failed);
  if (failed.failed() || there == found_record::not_ours) return failed;
  HANDLE record = INVALID_HANDLE_VALUE;
  if (there == found_record::ours) {
    record = take_over_record(path, h, name_, start_, created_, left_, failed);
    if (record == INVALID_HANDLE_VALUE) return failed;
  }
  // What binds this delivery's record: the file and the bytes before its
  // start (after any cut, which moves the start).
  if (!file_number(h, file_)) failed = last_error();
  else failed = digest_before(h, start_, before_);
  if (!failed.failed()) {
    if (record == INVALID_HANDLE_VALUE)
      record = make_record(path, name_, under_way(file_, start_, before_), failed);
    else failed = set_first_form(record, name_, under_way(file_, start_, before_));
  }
  if (failed.failed() && record != INVALID_HANDLE_VALUE) {
    CloseHandle(record);
    record = INVALID_HANDLE_VALUE;
  }
  if (record == INVALID_HANDLE_VALUE) return failed;
  d.record = path;
  d.record_handle = record;
  recorded_ = true;
  return {};
}

// What an earlier delivery left, settled as keep_undo_record() settles it,
// and the record then retired rather than used again.
error appender::settle() {
  left_ = {};
  if (start_ < 0) return {};
  delivery &d = deliveries[this];
  HANDLE h = as_handle(handle_);
  std::int64_t size = start_;
  start_ = -1;  // nothing of this run to cut back
  if (!d.readable) return {};
  const std::wstring path = record_path(d.dir, h);
  if (path.empty()) return last_error();
  error failed;
  if (look_at_record(path, failed) != found_record::ours) return failed;
  HANDLE record = CreateFileW(path.c_str(), record_access, record_sharing, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (record == INVALID_HANDLE_VALUE) return last_error();
  bool kept_at_0 = false;
  const found_record settled = os::settle(h, record, name_, size, kept_at_0, left_, failed);
  if (failed.failed() || settled == found_record::not_ours) {
    CloseHandle(record);
    return failed;
  }
  // A message kept at the start of the file: its delivery may have ended
  // before its directory's step, which is taken here in its place, before
  // the record that guards the message goes.
  if (kept_at_0) {
    if (const error synced = sync_directory(directory_of_name(name_).c_str()); synced.failed()) {
      CloseHandle(record);
      return synced;
    }
  }
  if (const int code = HOOK(remove_record, name_.c_str())) {
    CloseHandle(record);
    return from_code(static_cast<DWORD>(code));
  }
  retire_record(record, path);
  return {};
}

void appender::cancel_on_signal(const std::string &notice, const std::string &notice_if_not_cut) {
  const delivery &d = deliveries[this];
  AcquireSRWLockExclusive(&guard);
  notice_text = console_text(notice);
  cut_failed_text = console_text(notice_if_not_cut.empty() ? notice : notice_if_not_cut);
  armed_locked = false;
  armed_record = recorded_ ? d.record_handle : INVALID_HANDLE_VALUE;
  armed_record_path = d.record;
  armed_handle = as_handle(handle_);
  armed_start = start_;
  armed_file = file_;
  armed_before = before_;
  state = armed_state::armed;
  ReleaseSRWLockExclusive(&guard);
}

error appender::write(const char *data, std::size_t n) {
  HANDLE h = as_handle(handle_);
  while (n > 0) {
    const DWORD chunk = n > (1U << 30) ? (1U << 30) : static_cast<DWORD>(n);
    DWORD done = 0;
    enter();
    // Offset all ones: at the end of the file, wherever that is now, as
    // O_APPEND does.
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFF;
    at.OffsetHigh = 0xFFFFFFFF;
    const BOOL ok = WriteFile(h, data, chunk, &done, &at);
    const DWORD code = ok != 0 ? 0 : GetLastError();
    leave();
    digest_.add(data, done);
    if (ok == 0) return from_code(code);
    if (done == 0) return from_code(ERROR_WRITE_FAULT);
    data += done;
    n -= done;
  }
  return {};
}

error appender::sync() {
  HANDLE h = as_handle(handle_);
  const delivery &d = deliveries[this];
  // The record first says which bytes make the message and how to check
  // them; then the message reaches the disk. A record whose message did not
  // get there fails its check, and the next delivery cuts it off.
  if (recorded_) {
    const int code = HOOK(set_record, name_.c_str());
    const auto end = start_ + static_cast<std::int64_t>(digest_.length());
    if (code != 0) return from_code(static_cast<DWORD>(code));
    if (!write_record(d.record_handle,
                      {undo::stage::complete, file_, start_, end, end, before_, digest_.value()}))
      return last_error();
  }
  // Failed from here: the record goes back to its first form, so that a
  // cut-back that fails later leaves the next delivery cutting back, never
  // keeping a message whose sender is told it failed.
  auto undo_completion = [this, &d](DWORD code) {
    if (recorded_ && HOOK(set_record, name_.c_str()) == 0)
      (void)write_record(d.record_handle, under_way(file_, start_, before_));
    return from_code(code);
  };
  // Under the guard, so that a console event waits for the flush to end
  // instead of cutting the file beneath it.
  enter();
  const bool ok = FLUSH(h);
  const DWORD code = ok ? 0 : GetLastError();
  leave();
  if (!ok) return undo_completion(code);
  // A mailbox that was empty under the lock may be new: its directory's
  // step, as on every platform (sync_directory says what it is here).
  if (created_) {
    if (const error failed = sync_directory(directory_of_name(name_).c_str()); failed.failed())
      return undo_completion(static_cast<DWORD>(failed.code));
  }
  enter();
  state = armed_state::delivered;
  delivered_ = true;
  leave();
  return {};
}

error appender::commit() {
  HANDLE h = as_handle(handle_);
  delivery &d = deliveries[this];
  // Delivered: nothing from here may turn it into a failure. A record whose
  // removal does not take is complete, and the next delivery keeps the
  // message it names.
  if (recorded_) {
    if (HOOK(remove_record, name_.c_str()) == 0) retire_record(d.record_handle, d.record);
    else CloseHandle(d.record_handle);
    d.record_handle = INVALID_HANDLE_VALUE;
    recorded_ = false;
  }
  handle_ = -1;
  // The lock is released explicitly: the one a close leaves behind goes
  // when the system gets round to it, and the next delivery waits till then.
  unlock(h);
  (void)CLOSE(h);
  return {};
}

error appender::rollback() {
  if (handle_ == -1) return {};
  HANDLE h = as_handle(handle_);
  delivery &d = deliveries[this];
  error failed;
  enter();
  // A file still at the point taken holds nothing of this delivery (it
  // failed before its first byte): there is nothing to cut, so no cut is
  // tried that could fail and be reported.
  if (start_ >= 0 && !still_at(h, start_)) {
    if (const int code = HOOK(cut_back, name_.c_str()))
      failed = from_code(static_cast<DWORD>(code));
    else if (!set_size(h, start_) || !FLUSH(h)) failed = last_error();
  }
  // After a failed cut the record stays as it is, so that the next
  // delivery finishes the job. After a good one it is marked as an empty
  // message first, so that one whose removal does not take cuts nothing.
  if (recorded_) {
    if (!failed.failed()) write_record(d.record_handle, harmless(file_, start_, before_));
    if (!failed.failed() && HOOK(remove_record, name_.c_str()) == 0)
      retire_record(d.record_handle, d.record);
    else CloseHandle(d.record_handle);
    d.record_handle = INVALID_HANDLE_VALUE;
    recorded_ = false;
  }
  state = armed_state::idle;
  leave();
  handle_ = -1;
  unlock(h);
  if ((CloseHandle(h) == 0) && !failed.failed()) failed = last_error();
  return failed;
}

}  // namespace os
