// The test helpers for Windows: CreateProcessW, console events, handles.
// Under wine (the usual way this suite runs, from a Linux build) a few
// things are done the way wine allows; each says so where it happens.
#include <windows.h>

#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "helpers.h"

namespace {

std::wstring wide(const std::string &utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

std::string utf8(const wchar_t *w, std::size_t length) {
  if (length == 0) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(length), s.data(), n, nullptr, nullptr);
  return s;
}

HANDLE as_handle(sys_handle h) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a HANDLE kept as an integer
  return reinterpret_cast<HANDLE>(h);
}
sys_handle as_sys(HANDLE h) { return reinterpret_cast<sys_handle>(h); }

// An inheritable copy of h for a child, or nullptr for none.
HANDLE inheritable(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy;
  if (DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE,
                      DUPLICATE_SAME_ACCESS) == 0) {
    throw std::runtime_error("DuplicateHandle failed");
  }
  return copy;
}

// One argument of a command line, quoted so that the C runtime's parser
// (and CommandLineToArgvW) gives it back unchanged.
std::wstring quoted(const std::wstring &arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring q = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    q.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    q += c;
  }
  q.append(2 * backslashes, L'\\');
  q += L'"';
  return q;
}

}  // namespace

std::string text_output(std::string raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    out += raw[i];
  }
  return out;
}

temp_dir::temp_dir() {
  static std::atomic<unsigned> serial{0};
  wchar_t base[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("GetTempPathW failed");
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring name = std::wstring(base) + L"mailtools-test-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(serial++) + L"-" + std::to_wstring(GetTickCount());
    if (CreateDirectoryW(name.c_str(), nullptr) != 0) {
      path = utf8(name.data(), name.size());
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("CreateDirectoryW failed");
}

temp_dir::~temp_dir() {
  std::error_code ec;
  std::filesystem::remove_all(fs_path(path), ec);
}

sys_handle open_for_reading(const std::string &path) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
  return as_sys(h);
}

void close_handle(sys_handle h) { CloseHandle(as_handle(h)); }

std::int64_t read_offset(sys_handle h) {
  LARGE_INTEGER zero{}, at{};
  if (SetFilePointerEx(as_handle(h), zero, &at, FILE_CURRENT) == 0) return -1;
  return at.QuadPart;
}

pipe_ends make_pipe() {
  HANDLE r, w;
  if (CreatePipe(&r, &w, nullptr, 0) == 0) throw std::runtime_error("CreatePipe failed");
  return {as_sys(r), as_sys(w)};
}

void write_all(sys_handle h, const std::string &data) {
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    if ((WriteFile(as_handle(h), data.data() + done, static_cast<DWORD>(data.size() - done), &n,
                   nullptr) == 0) ||
        n == 0) {
      throw std::runtime_error("WriteFile failed");
    }
    done += n;
  }
}

std::string system_reason(int code) {
  wchar_t *text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  std::string s = n > 0 ? utf8(text, n) : "";
  if (text != nullptr) LocalFree(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

const int error_permission = ERROR_ACCESS_DENIED;
const int error_access = ERROR_ACCESS_DENIED;
const int error_io = ERROR_IO_DEVICE;
const int error_disk_full = ERROR_DISK_FULL;
const int error_not_found = ERROR_FILE_NOT_FOUND;
const int error_exists = ERROR_ALREADY_EXISTS;
const int error_lock = ERROR_LOCK_VIOLATION;
const int error_not_supported = ERROR_NOT_SUPPORTED;
const int error_quota = ERROR_NOT_ENOUGH_QUOTA;
const int error_too_big = ERROR_FILE_TOO_LARGE;

const bool death_tests_start_afresh = true;

void stdout_to_stderr() {
  _dup2(2, 1);
  SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
}

int sys_fsync(sys_handle h) { return FlushFileBuffers(as_handle(h)) != 0 ? 0 : -1; }
int sys_close(sys_handle h) { return CloseHandle(as_handle(h)) != 0 ? 0 : -1; }
int fail_with(int code) {
  SetLastError(static_cast<DWORD>(code));
  return -1;
}

sys_handle unreadable_input(const temp_dir &dir, int &code) {
  code = ERROR_ACCESS_DENIED;  // ReadFile on a handle without read access
  HANDLE h = CreateFileW(wide(dir / "write-only").c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create a write-only handle");
  return as_sys(h);
}

stdin_from::stdin_from(const std::string &path)
    : saved_(as_sys(GetStdHandle(STD_INPUT_HANDLE))), file_(open_for_reading(path)) {
  SetStdHandle(STD_INPUT_HANDLE, as_handle(file_));
}

stdin_from::~stdin_from() {
  SetStdHandle(STD_INPUT_HANDLE, as_handle(saved_));
  CloseHandle(as_handle(file_));
}

std::int64_t stdin_from::offset() const { return read_offset(file_); }

child spawn(const std::vector<std::string> &argv, const spawn_options &opts) {
  if (opts.fsize_limit != 0) throw std::runtime_error("no file-size limits on Windows");
  if (opts.as_other_user) throw std::runtime_error("no other user to run as here");
  const std::wstring program = wide(program_path(argv.at(0).c_str()));
  std::wstring command = quoted(program);
  for (std::size_t i = 1; i < argv.size(); ++i) command += L" " + quoted(wide(argv[i]));

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in = opts.stdin_handle != no_handle
                  ? inheritable(as_handle(opts.stdin_handle))
                  : CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr);
  HANDLE out = nullptr;
  if (!opts.close_stdout) {
    out = opts.stdout_handle != no_handle
              ? inheritable(as_handle(opts.stdout_handle))
              : CreateFileW(opts.stdout_path.empty() ? L"NUL" : wide(opts.stdout_path).c_str(),
                            GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            CREATE_ALWAYS, 0, nullptr);
  }
  HANDLE err = inheritable(GetStdHandle(STD_ERROR_HANDLE));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = opts.close_stdin ? nullptr : in;
  si.hStdOutput = out;  // nullptr: the child starts without standard output
  si.hStdError = err;
  PROCESS_INFORMATION pi;
  // On Windows a process group of its own lets a test send the child a
  // Ctrl-Break alone; wine has no console to send one through, and the
  // interrupt goes another way there (see interrupt()).
  const DWORD flags = under_wine() ? 0 : CREATE_NEW_PROCESS_GROUP;
  const std::wstring cwd = wide(opts.cwd);
  // Under wine, with many test programs starting children at once, a start
  // now and then fails with ERROR_INTERNAL_ERROR and the next one goes
  // through; that is tried a few times. Any other failure is the test's.
  BOOL ok = FALSE;
  DWORD code = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    ok = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
    code = GetLastError();
    if (ok != 0 || code != ERROR_INTERNAL_ERROR || !under_wine()) break;
  }
  for (HANDLE h : {in, out, err})
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (ok == 0)
    throw std::runtime_error("CreateProcessW failed: " + system_reason(static_cast<int>(code)));
  CloseHandle(pi.hThread);
  return {as_sys(pi.hProcess), utf8(command.data(), command.size())};
}

int wait_child(const child &c) {
  HANDLE h = as_handle(c.id);
  if (WaitForSingleObject(h, 120000) != WAIT_OBJECT_0) {
    TerminateProcess(h, 1);
    throw std::runtime_error("child did not end within two minutes");
  }
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  // All 32 bits, as a Windows parent sees them: exit(-1) is 4294967295.
  return static_cast<int>(code);
}

// The status a POSIX parent sees after SIGKILL, so that the cases read alike.
const int killed_status = 137;

void wait_until_blocked_on_lock(const child &) {
  // Neither Windows nor wine shows from outside what a process waits for:
  // long enough for a warm start under wine (about 40 ms) many times over.
  Sleep(1500);
}

bool still_running(const child &c) {
  return WaitForSingleObject(as_handle(c.id), 0) == WAIT_TIMEOUT;
}

void kill_child(const child &c) { TerminateProcess(as_handle(c.id), killed_status); }

std::vector<interruption> interruptions() { return {{"Ctrl-C", CTRL_C_EVENT}}; }

namespace {

// A Linux system call straight from the test program: under wine, code in
// a .exe runs as it is on the Linux kernel, and a SIGINT to the wine
// process of the child is how wine delivers a Ctrl-C (it runs the console
// handlers on a new thread, as Windows does).
long linux_syscall2(long number, long a, long b) {
  long result;
  asm volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b) : "rcx", "r11", "memory");
  return result;
}
constexpr long linux_kill = 62;
constexpr long linux_sigint = 2;

// The Linux process id of a wine child: wine shows the Windows command line
// as the process's command line, which /proc lists; the test's command
// lines name a temporary directory of their own and so are unique.
long linux_pid_of(const std::string &command_line) {
  WIN32_FIND_DATAW d;
  HANDLE find = FindFirstFileW(L"Z:\\proc\\*", &d);
  if (find == INVALID_HANDLE_VALUE) return 0;
  long found = 0;
  do {
    const long pid = std::wcstol(d.cFileName, nullptr, 10);
    if (pid <= 1) continue;
    const std::wstring path = std::wstring(L"Z:\\proc\\") + d.cFileName + L"\\cmdline";
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) continue;
    std::string text(8192, '\0');
    DWORD n = 0;
    ReadFile(f, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    CloseHandle(f);
    text.resize(n);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    for (char &ch : text)
      if (ch == '\0') ch = ' ';
    if (text == command_line) found = pid;
  } while (found == 0 && (FindNextFileW(find, &d) != 0));
  FindClose(find);
  return found;
}

}  // namespace

void interrupt(const child &c, const interruption &) {
  if (under_wine()) {
    const long pid = linux_pid_of(c.command_line);
    if (pid <= 1) throw std::runtime_error("the child's Linux process was not found");
    linux_syscall2(linux_kill, pid, linux_sigint);
    return;
  }
  // The child runs in a process group of its own, where Ctrl-C is off at
  // the start; Ctrl-Break always reaches it.
  GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, GetProcessId(as_handle(c.id)));
}

bool can_limit_file_size() { return false; }

std::string full_device(int &code) {
  code = ERROR_DISK_FULL;
  return {};
}

std::string small_disk_dir() {
  const char *dir = std::getenv("MAILTOOLS_SMALL_DISK");
  if (dir == nullptr || *dir == '\0') return {};
  // The cases that fill it take turns: each test runs in a process of its
  // own, which holds this mutex from here to its end (the system releases
  // it then, whichever way the process ends).
  static const bool ours = [] {
    HANDLE turn = CreateMutexW(nullptr, FALSE, L"Local\\mailtools-small-disk");
    if (turn == nullptr) return false;
    const DWORD waited = WaitForSingleObject(turn, 300000);
    return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  }();
  if (!ours) throw std::runtime_error("the small disk was not free within five minutes");
  ULARGE_INTEGER free_bytes, total, total_free;
  if (GetDiskFreeSpaceExW(wide(dir).c_str(), &free_bytes, &total, &total_free) == 0) return {};
  // Only a file system small enough to fill in a test.
  if (total.QuadPart > (16U << 20)) return {};
  return dir;
}

std::uint64_t free_bytes(const std::string &dir) {
  // Asked of the directory itself: std::filesystem::space asks the drive's
  // root, which is another file system when one is mounted below it.
  ULARGE_INTEGER free_bytes, total, total_free;
  if (GetDiskFreeSpaceExW(wide(dir).c_str(), &free_bytes, &total, &total_free) == 0)
    throw std::runtime_error("GetDiskFreeSpaceExW failed for " + dir);
  return free_bytes.QuadPart;
}

bool under_wine() {
  static const bool wine =
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

std::string program_path(const char *built) {
  std::string path = built;
  if (path.empty() || path[0] != '/') return path;
  // A path from the Linux build tree: wine maps it to a drive of its own.
  using dos_name_fn = wchar_t *(CDECL *)(const char *);
  const auto dos_name = reinterpret_cast<dos_name_fn>(reinterpret_cast<void *>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (dos_name == nullptr) return path;
  wchar_t *w = dos_name(built);
  if (w == nullptr) return path;
  std::string result = utf8(w, wcslen(w));
  HeapFree(GetProcessHeap(), 0, w);
  return result;
}

bool has_unix_modes() { return false; }
unsigned mode_of(const std::string &) { throw std::runtime_error("no POSIX modes on Windows"); }
void set_mode(const std::string &, unsigned) {
  throw std::runtime_error("no POSIX modes on Windows");
}

// FIFOs do not exist in a Windows directory, and symbolic links need a
// privilege (and, under wine, are not reparse points at all).
bool has_fifos_and_links() { return false; }
void make_fifo(const std::string &) { throw std::runtime_error("no FIFOs on Windows"); }
sys_handle open_fifo_both_ends(const std::string &) {
  throw std::runtime_error("no FIFOs on Windows");
}
std::string read_exactly(sys_handle, std::size_t) {
  throw std::runtime_error("no FIFOs on Windows");
}

bool can_see_file_locks() { return false; }
bool write_lock_would_wait(const std::string &) {
  throw std::runtime_error("a lock cannot be tested here without taking it");
}

bool set_append_only(const std::string &, bool) { return false; }
bool set_immutable(const std::string &, bool) { return false; }

void wait_until_blocked_on_input(const child &) { Sleep(500); }

bool can_run_as_other_user() { return false; }

std::string undo_record_of(const std::string &mailbox) {
  const std::string record = undo_record_path(mailbox);
  if (record.empty()) throw std::runtime_error("no undo record's place for " + mailbox);
  if (GetFileAttributesW(wide(record).c_str()) == INVALID_FILE_ATTRIBUTES) return {};
  return read_file(record);
}

// Written as a delivery leaves it: the record's file of this user's own.
void set_undo_record(const std::string &mailbox, const std::string &text) {
  const std::string record = undo_record_path(mailbox);
  if (record.empty()) throw std::runtime_error("no undo record's place for " + mailbox);
  write_file(record, text);
}

std::uint32_t file_number_of(const std::string &mailbox) {
  HANDLE h = CreateFileW(wide(mailbox).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info) != 0;
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!known) throw std::runtime_error("no file number for " + mailbox);
  return info.nFileIndexLow;
}

bool open_files_can_be_replaced() { return false; }

bool has_posix_signals() { return false; }

bool syncs_directories() { return false; }

// Where the layer keeps the record (os/windows/record_windows.cc): in the
// mailbox's stream where its volume has named streams, else in a file
// beside it named from its identity.
std::string undo_record_path(const std::string &mbox) {
  HANDLE h = CreateFileW(wide(mbox).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  BY_HANDLE_FILE_INFORMATION info;
  DWORD flags = 0;
  const bool known = GetFileInformationByHandle(h, &info) != 0;
  const bool streams =
      GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) != 0 &&
      (flags & FILE_NAMED_STREAMS) != 0;
  CloseHandle(h);
  if (!known) return {};
  if (streams) return mbox + ":gulpit-undo";
  char name[64];
  std::snprintf(name, sizeof name, ".gulpit-undo-%08lx-%08lx%08lx", info.dwVolumeSerialNumber,
                info.nFileIndexHigh, info.nFileIndexLow);
  const std::size_t sep = mbox.find_last_of("\\/");
  return (sep == std::string::npos ? std::string() : mbox.substr(0, sep + 1)) + name;
}

bool has_undo_record(const std::string &mbox) {
  const std::string record = undo_record_path(mbox);
  return !record.empty() && GetFileAttributesW(wide(record).c_str()) != INVALID_FILE_ATTRIBUTES;
}
