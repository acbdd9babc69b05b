// The operating-system layer on Windows, from Win32 calls: its errors, the
// start of a program, paths and standard input; directories, renaming, the
// mailbox's file, the undo record and console events have files of their
// own. Every name is WTF-8 inside the programs (os/windows/wtf8.h) and
// converted to UTF-16 at the call into the system: the wide-character ("W")
// calls are the only ones that reach every file name, where the "A" calls
// see names through the ANSI code page. Every path goes to the system as a
// full "\\?\" path, which reaches names of any length and is used as given.
#include "os/faults.h"
#include "os/os.h"
#include "os/windows/layer.h"
#include "os/windows/wtf8.h"

#include <windows.h>

#include <cwchar>
#include <map>
#include <string>

namespace os {

int faults::real_fsync(std::intptr_t handle) {
  return FlushFileBuffers(as_handle(handle)) != 0 ? 0 : -1;
}
int faults::real_close(std::intptr_t handle) {
  return CloseHandle(as_handle(handle)) != 0 ? 0 : -1;
}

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

const char *reason(const error &e) {
  if (e.kind == error::misplaced)
    return "the file system put a write meant for inside the file at its end instead";
  if (e.kind == error::stale_size)
    return "the file system showed a size under the lock that was not the file's end";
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

}  // namespace

namespace {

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

}  // namespace

bool typed_path(const char *typed, std::wstring &out, bool *device) {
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

// The directory part of a full path, ending in '\\'.
std::wstring directory_of(const std::wstring &path) {
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

// --- Standard input -------------------------------------------------------

char *input_room(std::size_t n) {
  // Committed pages are zero pages until first touched; nothing is forked
  // here.
  return static_cast<char *>(VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void free_input_room(char *room, std::size_t) {
  if (room != nullptr) (void)VirtualFree(room, 0, MEM_RELEASE);
}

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

}  // namespace os
