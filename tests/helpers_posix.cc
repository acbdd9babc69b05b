// The test helpers for POSIX systems: fork and exec, signals, rlimits.
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): the POSIX header
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include "helpers.h"
#include "mailbox/undo_record.h"

// Nothing is translated here, so a '\r' that a program writes stays visible to the test.
std::string text_output(std::string raw) { return raw; }

temp_dir::temp_dir() {
  const char *tmp = std::getenv("TMPDIR");
  // mkdtemp writes the chosen name over the XXXXXX in place, so it needs a string of its own that
  // can be changed. An empty TMPDIR counts as unset.
  std::string pattern =
      std::string((tmp != nullptr) && (*tmp != 0) ? tmp : "/tmp") + "/mailtools-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

temp_dir::~temp_dir() {
  // The error_code form keeps a failed removal from throwing out of the destructor; what cannot be
  // removed stays behind.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

sys_handle open_for_reading(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  return fd;
}

void close_handle(sys_handle h) { close(static_cast<int>(h)); }

// A child given this descriptor shares its open file description, so the offset seen here moves as
// the child reads. A pipe has no offset and gives -1.
std::int64_t read_offset(sys_handle h) { return lseek(static_cast<int>(h), 0, SEEK_CUR); }

pipe_ends make_pipe() {
  int fds[2];
  // Close-on-exec: a child that kept the write end of its own input would
  // never see the input end.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // pipe2 puts the read end first, as pipe_ends does. The copy that dup2 makes on a child's
  // descriptor 0 or 1 does not inherit close-on-exec, so the end meant for the child survives
  // exec.
  return {fds[0], fds[1]};
}

void write_all(sys_handle h, const std::string &data) {
  // A child that ended without reading it all makes the write fail (EPIPE),
  // which the test reports, rather than end the test program.
  signal(SIGPIPE, SIG_IGN);
  // One write may take only part of the data, so the loop continues from what has been accepted.
  // Empty data makes no write at all.
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(static_cast<int>(h), data.data() + done, data.size() - done);
    if (n <= 0) throw std::runtime_error("write failed");
    done += static_cast<std::size_t>(n);
  }
}

std::string system_reason(int code) { return std::strerror(code); }

const int error_permission = EPERM;
const int error_access = EACCES;
const int error_io = EIO;
const int error_disk_full = ENOSPC;
const int error_not_found = ENOENT;
const int error_exists = EEXIST;
const int error_lock = ENOLCK;
const int error_not_supported = EOPNOTSUPP;
const int error_quota = EDQUOT;
const int error_too_big = E2BIG;

const bool death_tests_start_afresh = false;

// Only descriptor 1 is redirected; text still waiting in a stdio buffer goes to standard error
// when it is flushed later.
void stdout_to_stderr() { dup2(STDERR_FILENO, STDOUT_FILENO); }

int sys_fsync(sys_handle h) { return fsync(static_cast<int>(h)); }
int sys_close(sys_handle h) { return close(static_cast<int>(h)); }
int fail_with(int code) {
  errno = code;
  return -1;
}

sys_handle unreadable_input(const temp_dir &dir, int &code) {
  code = EISDIR;  // read() on a directory
  // Opening a directory for reading succeeds; it is the later read that fails, which is the fault
  // wanted.
  const int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) throw std::runtime_error("cannot open " + dir.path);
  return fd;
}

// The original input is duplicated in the initializer, before dup2 replaces descriptor 0.
// Descriptor 0 then keeps the file open by itself, so `fd` can be closed and file_ stays unset.
stdin_from::stdin_from(const std::string &path) : saved_(dup(STDIN_FILENO)) {
  const int fd = open(path.c_str(), O_RDONLY);
  dup2(fd, STDIN_FILENO);
  close(fd);
}

stdin_from::~stdin_from() {
  // Putting the saved descriptor back also closes the file that stood in for standard input.
  dup2(static_cast<int>(saved_), STDIN_FILENO);
  close(static_cast<int>(saved_));
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): Windows reads file_
std::int64_t stdin_from::offset() const { return lseek(STDIN_FILENO, 0, SEEK_CUR); }

namespace {

// A seccomp filter under which no new process can be made (fork, vfork,
// and clone without CLONE_VM fail with EAGAIN, as at a process limit;
// clone3 with ENOSYS, which the C library answers with clone): a delivery
// then goes without its guardian, and a kill leaves what only the undo
// record covers. Threads (clone with CLONE_VM) are still made.
#if defined(__x86_64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_AARCH64;
#endif

#ifdef SYS_fork
constexpr long fork_call = SYS_fork;
#else
constexpr long fork_call = -1;
#endif
#ifdef SYS_vfork
constexpr long vfork_call = SYS_vfork;
#else
constexpr long vfork_call = -1;
#endif
#ifdef SYS_clone3
constexpr long clone3_call = SYS_clone3;
#else
constexpr long clone3_call = -1;
#endif

constexpr sock_filter load(std::uint32_t at) {
  return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at);  // NOLINT(hicpp-signed-bitwise)
}
constexpr sock_filter jump_if(std::uint32_t what, std::uint32_t value, std::uint8_t yes,
                              std::uint8_t no) {
  return BPF_JUMP(BPF_JMP | what | BPF_K, value, yes, no);  // NOLINT(hicpp-signed-bitwise)
}
constexpr sock_filter give(std::uint32_t action) {
  return BPF_STMT(BPF_RET | BPF_K, action);  // NOLINT(hicpp-signed-bitwise)
}

// clang-format off
const sock_filter no_new_processes[] = {
    load(offsetof(seccomp_data, arch)),
    jump_if(BPF_JEQ, native_arch, 1, 0),
    give(SECCOMP_RET_ALLOW),
    load(offsetof(seccomp_data, nr)),
    jump_if(BPF_JEQ, static_cast<std::uint32_t>(SYS_clone), 5, 0),
    jump_if(BPF_JEQ, static_cast<std::uint32_t>(clone3_call), 8, 0),
    jump_if(BPF_JEQ, static_cast<std::uint32_t>(fork_call), 2, 0),
    jump_if(BPF_JEQ, static_cast<std::uint32_t>(vfork_call), 1, 0),
    give(SECCOMP_RET_ALLOW),
    give(SECCOMP_RET_ERRNO | EAGAIN),
    // clone: its flags are the first argument's low half.
    load(offsetof(seccomp_data, args)),
    jump_if(BPF_JSET, CLONE_VM, 1, 0),
    give(SECCOMP_RET_ERRNO | EAGAIN),
    give(SECCOMP_RET_ALLOW),
    // clone3 (reached from the second test above):
    give(SECCOMP_RET_ERRNO | ENOSYS),
};
// clang-format on

// Puts the filter on this process and whatever it runs (a child, before
// its exec: only system calls).
bool refuse_new_processes() {
  const sock_fprog prog{static_cast<unsigned short>(std::size(no_new_processes)),
                        const_cast<sock_filter *>(no_new_processes)};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// The child's limits (a file size, no new processes): 0, or the status it
// ends with when one cannot be set.
int limit_child(const spawn_options &opts) {
  if (opts.fsize_limit != 0) {
    const struct rlimit lim = {opts.fsize_limit, opts.fsize_limit};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 123;
  }
  if (opts.no_guardian && !refuse_new_processes()) return 126;
  return 0;
}

}  // namespace

child spawn(const std::vector<std::string> &argv, const spawn_options &opts) {
  std::vector<char *> args;
  args.reserve(argv.size());
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid > 0) return {pid, {}};
  // Child: only simple calls from here to exec.
  const int in = opts.stdin_handle != no_handle ? static_cast<int>(opts.stdin_handle)
                                                : open("/dev/null", O_RDONLY);
  if (in < 0 || dup2(in, STDIN_FILENO) < 0) _exit(120);
  if (opts.close_stdout) {
    close(STDOUT_FILENO);
  } else {
    const int out = opts.stdout_handle != no_handle ? static_cast<int>(opts.stdout_handle)
                    : opts.stdout_path.empty()
                        ? open("/dev/null", O_WRONLY)
                        : open(opts.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(121);
  }
  if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(122);
  if (const int code = limit_child(opts)) _exit(code);
  // nobody, in its own group, with no supplementary groups.
  if (opts.as_other_user &&
      (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
    _exit(125);
  // Last, so that no descriptor opened above takes its place.
  if (opts.close_stdin) close(STDIN_FILENO);
  execv(args[0], args.data());
  _exit(124);
}

// A child's status can be collected from the kernel only once. When still_running is the one to
// collect it, it leaves the status here for wait_child.
extern std::map<pid_t, int> ended;

int wait_child(const child &c) {
  int status = 0;
  // waitpid would fail for a child already collected. The entry is erased once used, because the
  // system may give the same pid to a later child.
  if (const auto it = ended.find(static_cast<pid_t>(c.id)); it != ended.end()) {
    status = it->second;
    ended.erase(it);
  } else {
    while (waitpid(static_cast<pid_t>(c.id), &status, 0) < 0) {
      if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Without WUNTRACED, waitpid reports only children that have ended, so one that did not exit was
  // ended by a signal: SIGKILL, number 9, gives 137.
  return 128 + WTERMSIG(status);
}

void wait_until_blocked_on_lock(const child &c) {
  const std::string syscall_file = "/proc/" + std::to_string(c.id) + "/syscall";
  // The kernel's line begins with the number of the system call the process is blocked in. The
  // space after it keeps a longer number with the same first digits from matching.
  const std::string in_fcntl = std::to_string(SYS_fcntl) + " ";
  // At most 1000 looks 5 ms apart, about five seconds; the function then returns without an error.
  // Where the file cannot be read, the whole time is waited out.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream f(syscall_file);
    std::string line;
    if (std::getline(f, line) && line.starts_with(in_fcntl)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void wait_until_blocked_on_input(const child &c) {
  const std::string syscall_file = "/proc/" + std::to_string(c.id) + "/syscall";
  // The arguments follow the call number in hexadecimal, the descriptor first, so a read on
  // descriptor 3 shows 0x3 and does not match.
  const std::string in_read = std::to_string(SYS_read) + " 0x0 ";
  for (int i = 0; i < 1000; ++i) {
    std::ifstream f(syscall_file);
    std::string line;
    if (std::getline(f, line) && line.starts_with(in_read)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The status of a child that has ended, kept for wait_child.
std::map<pid_t, int> ended;

bool still_running(const child &c) {
  const auto pid = static_cast<pid_t>(c.id);
  if (ended.contains(pid)) return false;
  int status;
  // WNOHANG makes this a look rather than a wait: 0 means the child still runs, while its pid
  // means it has ended and has now been collected.
  const pid_t done = waitpid(pid, &status, WNOHANG);
  if (done == 0) return true;
  if (done == pid) ended[pid] = status;
  return false;
}

// The killed child still has to be collected with wait_child.
void kill_child(const child &c) { kill(static_cast<pid_t>(c.id), SIGKILL); }

// This must agree with how wait_child encodes a signal.
const int killed_status = 128 + SIGKILL;

std::vector<interruption> interruptions() {
  std::vector<interruption> all;
  // SIGKILL is absent because no program can catch it; kill_child sends it. The name is copied
  // into a std::string at once, since strsignal may reuse its buffer on the next call.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGPROF,
                  SIGVTALRM, SIGIO, SIGPWR, SIGSTKFLT, SIGABRT, SIGRTMIN, SIGRTMAX})
    all.push_back({strsignal(sig), sig});
  return all;
}

void interrupt(const child &c, const interruption &how) {
  kill(static_cast<pid_t>(c.id), how.code);
}

bool can_limit_file_size() { return true; }

std::string full_device(int &code) {
  // Opening the device succeeds and only writes fail, so spawn can take it as an ordinary
  // stdout_path.
  code = ENOSPC;
  return "/dev/full";
}

std::string small_disk_dir() {
  const char *dir = std::getenv("MAILTOOLS_SMALL_DISK");
  if (dir == nullptr || *dir == '\0') return {};
  std::error_code ec;
  // The error_code form turns a missing directory into "none". The capacity is the whole size, not
  // what is free, so a disk that a test has filled still qualifies; the limit is 16 MiB.
  const auto space = std::filesystem::space(dir, ec);
  // Only a file system small enough to fill in a test.
  if (ec || space.capacity > (16U << 20)) return {};
  return dir;
}

// This is the space open to unprivileged users, which can be less than all that is free.
std::uint64_t free_bytes(const std::string &dir) { return std::filesystem::space(dir).available; }

bool under_wine() { return false; }

std::string program_path(const char *built) { return built; }

bool has_unix_modes() { return true; }

unsigned mode_of(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  // st_mode also holds the file type; the mask keeps the permission, setuid, setgid and sticky
  // bits, so 0100644 becomes 0644.
  return st.st_mode & 07777;
}

void set_mode(const std::string &path, unsigned mode) {
  // Unlike the mode given when a file is created, this one is not reduced by the umask.
  if (chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path);
}

bool has_fifos_and_links() { return true; }

void make_fifo(const std::string &path) {
  if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("cannot mkfifo " + path);
}

sys_handle open_fifo_both_ends(const std::string &path) {
  // Linux opens a FIFO for reading and writing at once without waiting.
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  return fd;
}

std::string read_exactly(sys_handle h, std::size_t n) {
  std::string got(n, '\0');
  // A pipe can hand over its data in pieces, so reading goes on until n bytes are there. An
  // interrupted read is repeated, while an end of the data before that throws.
  for (std::size_t at = 0; at < n;) {
    const ssize_t r = read(static_cast<int>(h), got.data() + at, n - at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw std::runtime_error("early end of a read");
    at += static_cast<std::size_t>(r);
  }
  return got;
}

bool can_see_file_locks() { return true; }

bool write_lock_would_wait(const std::string &path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  // An open-file-description lock of the test's own: the test process
  // holds none, and closing the descriptor takes nothing from anyone.
  struct flock lock {};
  // l_start and l_len stay 0, which covers the file from its first byte to its end however far it
  // grows. The open-file-description commands also require l_pid to be 0.
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // F_OFD_GETLK takes no lock: it sets l_type to F_UNLCK when the lock could be had, and otherwise
  // describes one in the way, which may be a read lock.
  const int r = fcntl(fd, F_OFD_GETLK, &lock);
  close(fd);
  if (r != 0) throw std::runtime_error("cannot test the lock on " + path);
  return lock.l_type != F_UNLCK;
}

namespace {
bool set_inode_flag(const std::string &path, int flag, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? flags | flag : flags & ~flag;
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
}
}  // namespace

bool set_append_only(const std::string &path, bool on) {
  return set_inode_flag(path, FS_APPEND_FL, on);
}
bool set_immutable(const std::string &path, bool on) {
  return set_inode_flag(path, FS_IMMUTABLE_FL, on);
}

// spawn needs root to drop its groups and change its user; without it the child would exit with
// 125.
bool can_run_as_other_user() { return geteuid() == 0; }

namespace {
const char *const record_attribute = "user.gulpit-undo";
}

std::string undo_record_of(const std::string &mailbox) {
  char buf[4096];
  const ssize_t n = getxattr(mailbox.c_str(), record_attribute, buf, sizeof buf);
  if (n < 0) {
    // Only a missing attribute counts as no record. A missing file, a file system without
    // attributes or a value over 4096 bytes throws.
    if (errno == ENODATA) return {};
    throw std::runtime_error("cannot read the undo record of " + mailbox + ": " +
                             std::strerror(errno));
  }
  return {buf, static_cast<std::size_t>(n)};
}

void set_undo_record(const std::string &mailbox, const std::string &text) {
  // Flags of 0 create the attribute or replace the one there.
  if (setxattr(mailbox.c_str(), record_attribute, text.data(), text.size(), 0) != 0)
    throw std::runtime_error("cannot set the undo record of " + mailbox + ": " +
                             std::strerror(errno));
}

std::uint32_t file_number_of(const std::string &mailbox) {
  struct stat st;
  if (stat(mailbox.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + mailbox);
  return static_cast<std::uint32_t>(st.st_ino);
}

bool open_files_can_be_replaced() { return true; }

bool has_posix_signals() { return true; }

bool syncs_directories() { return true; }

bool has_undo_record(const std::string &mbox) {
  char names[4096];
  const ssize_t n = listxattr(mbox.c_str(), names, sizeof names);
  // The list holds names that each end in a NUL, so the view takes its length from n; a plain C
  // string would stop after the first name. A failed call counts as no record.
  return n > 0 && std::string_view(names, static_cast<std::size_t>(n)).find("gulpit-undo") !=
                      std::string_view::npos;
}

std::string undo_record_path(const std::string &) { return {}; }
