// The Windows layer: renaming that never replaces, a file's identity, and
// a second name removed.
#include "os/faults.h"
#include "os/os.h"
#include "os/windows/layer.h"

#include <windows.h>

#include <string>

namespace os {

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

// `follow`: of the file a link leads to, as an open of the name reaches it.
error identity_at(const std::wstring &path, file_identity &id, bool &missing, bool follow) {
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

}  // namespace os
