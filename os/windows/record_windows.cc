// The Windows layer: the undo record's place, and its trust.
#include "os/windows/record_windows.h"
#include "mailbox/mailbox_file.h"
#include "os/faults.h"
#include "os/os.h"
#include "os/windows/layer.h"
#include "os/windows/record_hooks.h"

#include <windows.h>

#include <aclapi.h>

#include <cwchar>
#include <string>
#include <vector>

namespace os {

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
//   spelling of the name finds it. That file is only ever one a delivery to
//   this mailbox made (our_record_file): reached by that very name beside
//   the mailbox (no link, which wine follows even when told not to), not the
//   mailbox, neither empty nor read-only (a delivery names its record file
//   only once the first state is on the disk), made by a user who may write
//   the mailbox. Any other file there is no record: it is never read,
//   changed or removed, and mail goes as where no records are kept. A
//   mailbox with more than one name keeps none this way (the names may be
//   in two directories, which would hold two records of one file).

namespace {

// The record's calls fail with these kinds (mailbox/mailbox_file.h): no
// room on the volume or in a quota; anything else is the system's.
bool no_room(DWORD code) {
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL ||
         code == ERROR_NOT_ENOUGH_QUOTA;
}

}  // namespace

error record_error(DWORD code) {
  // A value too large for the volume is no room, as E2BIG is on POSIX.
  if (no_room(code) || code == ERROR_FILE_TOO_LARGE)
    return {error::no_room, static_cast<int>(code)};
  // A volume or share that refuses the record's calls keeps no records.
  if (code == ERROR_NOT_SUPPORTED) return {error::no_record, static_cast<int>(code)};
  return from_code(code);
}

namespace {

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

constexpr DWORD record_access = GENERIC_READ | GENERIC_WRITE | DELETE;

// The full path of the file open as `h`, as the system resolves it (past
// every link on the way). (Under wine, only where it is under MAX_PATH.)
bool final_path(HANDLE h, std::wstring &out) {
  std::wstring final(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD n = GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()),
                                              FILE_NAME_NORMALIZED);
    if (n == 0) return false;
    if (n < final.size()) {
      final.resize(n);
      out = std::move(final);
      return true;
    }
    final.resize(n + 1);
  }
  return false;
}

// The path of the file open as `h` within its volume ("\spool\box"), as
// the system resolves it (past every link on the way), at any length.
bool name_on_volume(HANDLE h, std::wstring &out) {
  constexpr std::size_t longest = 32768;
  std::vector<std::uint64_t> buf(
      (sizeof(FILE_NAME_INFO) + longest * sizeof(wchar_t)) / sizeof(std::uint64_t) + 1, 0);
  auto *info = reinterpret_cast<FILE_NAME_INFO *>(buf.data());
  if (GetFileInformationByHandleEx(h, FileNameInfo, info,
                                   static_cast<DWORD>(buf.size() * sizeof(std::uint64_t))) == 0)
    return false;
  out.assign(info->FileName, info->FileNameLength / sizeof(wchar_t));
  return true;
}

// Whether two paths name the same place, as the file system compares
// names (without regard to case).
bool same_path(const std::wstring &a, const std::wstring &b) {
  return a.size() == b.size() &&
         CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Whether the file open as `h` is the one named `name` beside the file
// open as `beside`: on its volume, in its directory, by that very name,
// and reached by it (never through a link: wine follows a Linux link even
// with FILE_FLAG_OPEN_REPARSE_POINT, and only the resolved name tells).
bool named_beside(HANDLE h, HANDLE beside, const std::wstring &name) {
  std::wstring mine, theirs;
  if (!name_on_volume(h, mine) || !name_on_volume(beside, theirs)) return false;
  const std::size_t dir = theirs.find_last_of(L'\\') + 1;
  return same_path(mine, theirs.substr(0, dir) + name);
}

// Whether the file open as `record` is one that a delivery to the mailbox
// open as `mailbox` made at `path`: a plain file on the disk with that one
// name, on the mailbox's volume, reached by that very name beside the
// mailbox (named_beside), not the mailbox itself, made by a user who may
// write the mailbox, never read-only, and (`whole`) not empty, which a record file
// of ours never is once it has the record's name. Anything else is another
// program's file, never read, changed or removed.
bool our_record_file(HANDLE record, const std::wstring &path, HANDLE mailbox, bool whole) {
  BY_HANDLE_FILE_INFORMATION r;
  BY_HANDLE_FILE_INFORMATION m;
  if (GetFileType(record) != FILE_TYPE_DISK || GetFileInformationByHandle(record, &r) == 0 ||
      GetFileInformationByHandle(mailbox, &m) == 0)
    return false;
  const DWORD never = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                      FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY;
  if (r.nNumberOfLinks != 1 || (r.dwFileAttributes & never) != 0) return false;
  if (r.dwVolumeSerialNumber != m.dwVolumeSerialNumber ||
      (r.nFileIndexHigh == m.nFileIndexHigh && r.nFileIndexLow == m.nFileIndexLow))
    return false;
  if (whole && r.nFileSizeHigh == 0 && r.nFileSizeLow == 0) return false;
  return named_beside(record, mailbox, path.substr(path.find_last_of(L'\\') + 1)) &&
         made_by_a_writer(record, mailbox);
}

// Writes `value` over the record open as `h` (every state has the same
// length) and puts it on the disk: then, and only then, the bytes it
// guards may be written.
DWORD write_value(HANDLE h, std::string_view value) {
  if (const DWORD code = write_at_offset(h, value.data(), value.size(), 0)) return code;
  LARGE_INTEGER size;
  if (GetFileSizeEx(h, &size) == 0) return GetLastError();
  if (size.QuadPart != static_cast<std::int64_t>(value.size()) &&
      !set_size(h, static_cast<std::int64_t>(value.size())))
    return GetLastError();
  if (FlushFileBuffers(h) == 0) return GetLastError();
  return 0;
}

// Gives the file open as `h` the full "\\?\" path `to`, never replacing
// a file there. The call takes the system's own form of the path ("\??\").
bool rename_handle(HANDLE h, const std::wstring &to) {
  const std::wstring nt = L"\\??\\" + to.substr(4);
  const std::size_t bytes = sizeof(FILE_RENAME_INFO) + nt.size() * sizeof(wchar_t);
  std::vector<std::uint64_t> buf(bytes / sizeof(std::uint64_t) + 1, 0);
  auto *info = reinterpret_cast<FILE_RENAME_INFO *>(buf.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nt.size() * sizeof(wchar_t));
  std::wmemcpy(info->FileName, nt.c_str(), nt.size());
  return SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(bytes)) != 0;
}

}  // namespace

error mailbox_record::read(std::string &value, bool &found) {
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

// Finds where this mailbox's record is kept (see the top of this file).
error mailbox_record::place() {
  if (kind_ != record_kind::unknown) return kind_ == record_kind::none ? none_ : error{};
  int streams = STREAMS_HOOK(name_.c_str());
  if (streams < 0) {
    DWORD flags = 0;
    const bool flagged =
        GetVolumeInformationByHandleW(h_, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) != 0 &&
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
  std::wstring final;
  const std::wstring dir = directory_of(final_path(h_, final) ? final : path_);
  wchar_t name[64];
  swprintf(name, 64, L".gulpit-undo-%08lx-%08lx%08lx", info.dwVolumeSerialNumber,
           info.nFileIndexHigh, info.nFileIndexLow);
  kind_ = record_kind::file;
  record_path_ = dir + name;
  return {};
}

// Opens the record that is there; `missing` when there is none. A record
// file that no delivery to this mailbox made is no record (no_record),
// and is left as it is.
error mailbox_record::open_record(bool &missing) {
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
  if (kind_ == record_kind::file && !our_record_file(h, record_path_, h_, true)) {
    CloseHandle(h);
    return {error::no_record, ERROR_ACCESS_DENIED};
  }
  // Readable, not writable: one this user may not change.
  if (!writable && !read_only_) {
    CloseHandle(h);
    return {error::unreadable, ERROR_ACCESS_DENIED};
  }
  record_ = h;
  return {};
}

// Makes the record where there is none, holding `value`. A stream is
// the file's own, with its security. A file is written whole, on the
// disk, under a name of its own and only then given the record's name
// (a rename of the handle that never replaces), so that the record's
// name never holds an empty or half-written file of ours: whatever else
// is found there is another program's.
error mailbox_record::make_record(std::string_view value) {
  if (kind_ == record_kind::stream) {
    HANDLE h = CreateFileW(record_path_.c_str(), record_access, mailbox_sharing, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return record_error(GetLastError());
    if (const DWORD code = write_value(h, value)) {
      (void)delete_and_close(h);  // holds nothing true
      return record_error(code);
    }
    record_ = h;
    return {};
  }
  HANDLE h = INVALID_HANDLE_VALUE;
  if (const error e = make_draft(h); e.failed()) return e;
  DWORD code = write_value(h, value);
  if (code == 0 && !rename_handle(h, record_path_)) code = GetLastError();
  if (code != 0) {
    (void)delete_and_close(h);
    if (no_room(code)) return {error::no_room, static_cast<int>(code)};
    // The record's name taken meanwhile: another program's file.
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED)
      return {error::no_record, static_cast<int>(code)};
    return record_error(code);
  }
  record_ = h;
  return {};
}

// Makes the draft of a record file, private to its maker and the
// mailbox's owner.
error mailbox_record::make_draft(HANDLE &h) {
  PSECURITY_DESCRIPTOR mailbox_sd = nullptr;
  PSID owner = owner_of(h_, mailbox_sd);
  private_security security(somebody(owner) ? owner : nullptr);
  if (mailbox_sd != nullptr) LocalFree(mailbox_sd);
  if (!security.ok) return {error::no_record, static_cast<int>(GetLastError())};
  const std::wstring draft = record_path_ + L"-new";
  DWORD code = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Made new, never opened: a file that another user put there is not
    // ours.
    h = CreateFileW(draft.c_str(), record_access, mailbox_sharing, &security.attrs, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return {};
    code = GetLastError();
    // A draft left by a delivery killed before it named it: no byte of
    // mail followed it. Ours, it goes; another program's stays, and mail
    // goes without a record.
    if (attempt > 0 || (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) ||
        !remove_left_draft(draft))
      break;
  }
  if (no_room(code)) return {error::no_room, static_cast<int>(code)};
  // The directory may not be written, or the name is taken: no record
  // can be kept here, and mail goes without one.
  return {error::no_record, static_cast<int>(code)};
}

// Removes the draft at `draft` when a delivery to this mailbox made it.
bool mailbox_record::remove_left_draft(const std::wstring &draft) {
  HANDLE h = CreateFileW(draft.c_str(), record_access, mailbox_sharing, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  if (!our_record_file(h, draft, h_, false)) {
    CloseHandle(h);
    return false;
  }
  return delete_and_close(h);
}

error mailbox_record::set(std::string_view value) {
  if (const error e = place(); e.failed()) return e;
  if (record_ == INVALID_HANDLE_VALUE) {
    bool missing = false;
    if (const error e = open_record(missing); e.failed()) return e;
    if (missing) return make_record(value);
  }
  if (const DWORD code = write_value(record_, value)) return record_error(code);
  return {};
}

error mailbox_record::remove() {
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

#ifdef OS_FAULT_HOOKS
int (*windows::faults::named_streams)(const char *) = nullptr;
#endif

}  // namespace os
