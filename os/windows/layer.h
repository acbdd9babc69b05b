// What the files of the Windows layer share, and nothing the programs see.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "os/faults.h"
#include "os/os.h"

namespace os {

struct signal_arming;

// The layer keeps its handles as integers (os.h is one header for every
// platform); here, and only here, they become HANDLEs again.
inline HANDLE as_handle(std::intptr_t h) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a HANDLE kept as an integer
  return reinterpret_cast<HANDLE>(h);
}
#define FLUSH(h) (OS_CALL(fsync)(reinterpret_cast<std::intptr_t>(h)) == 0)
#define CLOSE(h) (OS_CALL(close)(reinterpret_cast<std::intptr_t>(h)) == 0)

// --- Errors, names and paths (os_windows.cc) ---

// The system's error number (GetLastError) as the layer's error, sorted
// into its kinds; last_error() is GetLastError()'s.
error from_code(DWORD code);
error last_error();
// Names are WTF-8 inside the programs (os/windows/wtf8.h).
bool to_wide(std::string_view name, std::wstring &out);
std::string to_utf8(const wchar_t *wide, std::size_t length);
// The full "\\?\" path of a typed one; a name the system takes for a device
// sets `device`.
bool typed_path(const char *typed, std::wstring &out, bool *device = nullptr);
// A path whose last name is used exactly as given (a name from a listing).
bool exact_path(const char *name, std::wstring &out);
// Whether the last name of `path` is one Windows keeps for a device.
bool reserved_name(const std::wstring &path);
// The directory part of a full path, ending in '\'.
std::wstring directory_of(const std::wstring &path);

// --- Files (renaming_windows.cc) ---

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
error identity_at(const std::wstring &path, file_identity &id, bool &missing, bool follow = false);

// --- The mailbox's file (mailbox_windows.cc) ---

// The mailbox is shared with the board, which reads it while mail arrives
// and may rename or delete it: nothing is denied to other openers. Write
// access (not only FILE_APPEND_DATA) is what cutting back, moving text down,
// flushing and locking need; read access is what checking what an earlier
// delivery left takes, and a mailbox that may be written but not read is
// delivered to without an undo record.
constexpr DWORD mailbox_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Reads up to n bytes at `at`; `got` is short only at the end of the file.
DWORD read_at_offset(HANDLE h, char *buf, std::size_t n, std::int64_t at, std::size_t &got);
// Writes all n bytes at `at`; an offset of all ones writes at the end of the
// file, wherever that is at the moment, as O_APPEND does.
DWORD write_at_offset(HANDLE h, const char *data, std::size_t n, std::uint64_t at);
bool set_size(HANDLE h, std::int64_t size);
// Deletes the file (or stream) open as `h`, and closes it.
bool delete_and_close(HANDLE h);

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

// --- Console events (signals_windows.cc) ---

// Every call that changes the mailbox runs guarded, as the console event's
// handler does, which runs on a thread of its own.
void enter_guard();
void leave_guard();
struct guarded {
  guarded() { enter_guard(); }
  ~guarded() { leave_guard(); }
  guarded(const guarded &) = delete;
  guarded &operator=(const guarded &) = delete;
};

// What the handler asks of the mailbox a delivery writes, under the guard.
class console_event_target {
 public:
  console_event_target() = default;
  console_event_target(const console_event_target &) = delete;
  console_event_target &operator=(const console_event_target &) = delete;
  virtual ~console_event_target() = default;
  // The file's size now, -1 when it cannot be known.
  virtual std::int64_t size_for_event() = 0;
  // Cuts the file back to `start`, on the disk.
  virtual bool cut_back_for_event(std::int64_t start) = 0;
  // Removes the record, else sets it to `harmless` (when not empty).
  virtual void remove_record_for_event(const std::string &harmless) = 0;
};
// Arms the handler with `a`, `box` (none: nullptr) being what it undoes.
void arm_console_events(console_event_target *box, const signal_arming &a);
// `box` goes: the handler no longer reaches it.
void forget_armed(const console_event_target *box);

}  // namespace os
