// The Windows layer: listing a directory, and the directory's lock.
#include "os/faults.h"
#include "os/os.h"
#include "os/windows/layer.h"

#include <windows.h>

#include <cwchar>
#include <functional>
#include <map>
#include <string>

namespace os {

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

error directory_lock::lock(const char *dir) { return lock(dir, {}); }

// The mutex is asked for without waiting first, so that a run that must
// wait can say so before it does (once, whichever holder it waits for).
error directory_lock::lock(const char *dir, const std::function<void()> &waiting) {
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
  bool told = false;
  auto tell = [&] {
    if (!told && waiting) waiting();
    told = true;
  };
  AcquireSRWLockExclusive(&held_guard);
  while (held_here.contains(id)) {
    if (!told && waiting) {
      ReleaseSRWLockExclusive(&held_guard);  // not held while it writes
      tell();
      AcquireSRWLockExclusive(&held_guard);
      continue;
    }
    SleepConditionVariableSRW(&held_changed, &held_guard, INFINITE, 0);
  }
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
  DWORD waited = WaitForSingleObject(m, 0);
  if (waited == WAIT_TIMEOUT) {
    tell();
    waited = WaitForSingleObject(m, INFINITE);
  }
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

}  // namespace os
