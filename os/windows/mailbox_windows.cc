// The Windows layer: the mailbox's file, the calls a delivery makes on it
// (mailbox/mailbox_file.h). Its undo record is record_windows.cc's.
#include "mailbox/mailbox_file.h"
#include "os/faults.h"
#include "os/os.h"
#include "os/windows/layer.h"
#include "os/windows/record_windows.h"

#include <windows.h>

#include <memory>
#include <string>

namespace os {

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

bool delete_and_close(HANDLE h) {
  FILE_DISPOSITION_INFO dispose{TRUE};
  const bool deleted =
      SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose) != 0;
  const DWORD code = GetLastError();
  CloseHandle(h);
  SetLastError(code);
  return deleted;
}

namespace {

// The deliveries' lock: one byte far beyond any real mailbox. A Windows
// range lock is enforced, so a lock on the data would make the board's
// reads fail while mail arrives; a byte no data reaches orders the
// deliveries, which all take it, and stops nobody else, much as an fcntl
// lock on Linux binds only those who ask for it.
constexpr DWORD lock_offset_high = 0x40000000;  // byte 2^62
constexpr DWORD lock_length = 1;

// A mailbox as opened: its handle, whether it may be read, and its full
// path.
struct opened_mailbox {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool readable = false;
  std::wstring path;
};

// Opens the mailbox as a delivery does (or, `read_only`,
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

// The directory that holds the mailbox `name`, as sync_directory takes it:
// "." for a bare name, a drive's root kept whole ("C:\\").
std::string directory_of_name(const std::string &name) {
  std::size_t n = directory_length(name);
  if (n == 0) return ".";
  if (n > 1 && (name[n - 1] == '/' || name[n - 1] == '\\') && name[n - 2] != ':') --n;
  return name.substr(0, n);
}

class windows_mailbox final : public mailbox_file, public console_event_target {
 public:
  windows_mailbox(opened_mailbox m, std::string name, bool read_only)
      : h_(m.handle),
        readable_(m.readable),
        read_only_(read_only),
        path_(std::move(m.path)),
        name_(std::move(name)),
        record_(h_, path_, name_, read_only) {}

  ~windows_mailbox() override {
    forget_armed(this);
    record_.close();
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
    return record_.read(value, found);
  }

  error set_record(std::string_view value) override {
    if (const int code = OS_HOOK(set_record, name_.c_str()))
      return record_error(static_cast<DWORD>(code));
    const guarded g;
    return record_.set(value);
  }

  error remove_record() override {
    if (const int code = OS_HOOK(remove_record, name_.c_str()))
      return record_error(static_cast<DWORD>(code));
    const guarded g;
    return record_.remove();
  }

  // The handler's own steps, under the guard it holds (what they undo is
  // the rule's, mailbox/signal_rule.h).
  std::int64_t size_for_event() override {
    LARGE_INTEGER now;
    return GetFileSizeEx(h_, &now) != 0 ? now.QuadPart : -1;
  }
  // Only a cut that is on the disk may lose its record.
  bool cut_back_for_event(std::int64_t start) override {
    return !cut(start).failed() && !flush().failed();
  }
  void remove_record_for_event(const std::string &harmless) override {
    if (OS_HOOK(remove_record, name_.c_str()) == 0 && !record_.remove().failed()) return;
    // After a good cut, one that cannot be removed is made to claim
    // nothing, so that it never cuts what another program adds later.
    if (!harmless.empty()) (void)record_.set(harmless);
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

  HANDLE h_;
  bool readable_;
  bool read_only_;  // a reader's: the record is only read
  std::wstring path_;
  std::string name_;
  file_identity held_;
  mailbox_record record_;
};

}  // namespace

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

// The directory must be there, and be one. Whether its DACL lets this
// user create a file in it is the system's to decide at the create; it
// is not worked out here.
error may_create(const char *name) {
  const std::size_t length = directory_length(name);
  std::wstring dir;
  if (!typed_path(length == 0 ? std::string(".").c_str() : std::string(name, length).c_str(), dir))
    return last_error();
  const DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return last_error();
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return from_code(ERROR_DIRECTORY);
  return {};
}

}  // namespace os
