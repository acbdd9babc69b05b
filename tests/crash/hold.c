// An LD_PRELOAD library that numbers the file-system calls a program makes
// and can hold it just before one of them until told to go on: the crash
// suite (tests/crash/run.py) uses it to cut the power, send a signal or kill
// the program at an exact step, without sleeping.
//
// Its settings come from the environment:
//   CRASH_REPORT_FD  a descriptor (a pipe) that gets one line per event:
//                    "step N CALL DETAIL" before each call when CRASH_TRACE
//                    is set, "held N CALL DETAIL" when the hold begins
//   CRASH_GO_FD      a descriptor to read one byte from to end the hold
//   CRASH_HOLD       the step to hold before: a number N (the Nth call
//                    counted here) or CALL:N (the Nth call of CALL)
//   CRASH_NO_GUARD   when set, fork() fails with EAGAIN (as at a process
//                    limit): a delivery then goes without its guardian,
//                    and a kill leaves what the undo record alone covers
// Calls on descriptors 0 to 2, on the two above and on sockets (the
// guardian's) are not steps, and neither is anything a forked child does
// (the guardian, a copy of the program with the same environment): only
// the process that loaded the library counts and holds. The program's
// exit() is the last step, so that a hold can come after everything else.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

// A report line cut short is still a report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif

static int report_fd = -1;
static int go_fd = -1;
static int tracing;
static long hold_at = -1;       // a step number, or
static char hold_call[32];      // a call's name
static long hold_call_at = -1;  // and its count
static long steps;
static long call_counts[64];
static const char *call_names[64];
static int call_kinds;

// The process the library was loaded into; its forked children's calls are
// not steps.
static pid_t original;
__attribute__((constructor)) static void note_original(void) { original = getpid(); }

static void read_settings(void) {
  static int done;
  if (done) return;
  done = 1;
  const char *v = getenv("CRASH_REPORT_FD");
  if (v != NULL) report_fd = atoi(v);
  v = getenv("CRASH_GO_FD");
  if (v != NULL) go_fd = atoi(v);
  tracing = getenv("CRASH_TRACE") != NULL;
  v = getenv("CRASH_HOLD");
  if (v != NULL) {
    const char *colon = strchr(v, ':');
    if (colon == NULL) {
      hold_at = atol(v);
    } else if ((size_t)(colon - v) < sizeof hold_call) {
      memcpy(hold_call, v, (size_t)(colon - v));
      hold_call_at = atol(colon + 1);
    }
  }
}

static int ignored_fd(int fd) { return fd <= 2 || fd == report_fd || fd == go_fd; }

static long count_call(const char *call) {
  for (int i = 0; i < call_kinds; ++i) {
    if (strcmp(call_names[i], call) == 0) return ++call_counts[i];
  }
  if (call_kinds == 64) return 0;
  call_names[call_kinds] = call;
  call_counts[call_kinds] = 1;
  return call_counts[call_kinds++];
}

static void say(const char *line, size_t n) {
  while (n > 0) {
    const ssize_t done = write(report_fd, line, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;
    line += done;
    n -= (size_t)done;
  }
}

// The name behind a descriptor, for the report: its last path component.
static void name_of_fd(int fd, char *out, size_t cap) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) {
    snprintf(out, cap, "fd%d", fd);
    return;
  }
  target[n] = '\0';
  const char *slash = strrchr(target, '/');
  snprintf(out, cap, "%s", slash != NULL && slash[1] != '\0' ? slash + 1 : target);
}

// One step: reported, and held when it is the one asked for. The caller's
// errno is kept for the real call.
static void step(const char *call, const char *detail) {
  const int saved = errno;
  if (getpid() != original) {
    errno = saved;
    return;
  }
  read_settings();
  ++steps;
  const long nth = count_call(call);
  char line[512];
  if (tracing && report_fd >= 0) {
    const int n = snprintf(line, sizeof line, "step %ld %s %s\n", steps, call, detail);
    say(line, n < (int)sizeof line ? (size_t)n : sizeof line - 1);
  }
  if (steps == hold_at || (nth == hold_call_at && strcmp(call, hold_call) == 0)) {
    if (report_fd >= 0) {
      const int n = snprintf(line, sizeof line, "held %ld %s %s\n", steps, call, detail);
      say(line, n < (int)sizeof line ? (size_t)n : sizeof line - 1);
    }
    // A signal handler that returns lets the wait go on; end of file (the
    // suite gone) ends it.
    char go;
    while (go_fd >= 0 && read(go_fd, &go, 1) < 0 && errno == EINTR) {
    }
  }
  errno = saved;
}

static void fd_step(const char *call, int fd, const char *more) {
  if (ignored_fd(fd)) return;
  char name[256], detail[400];
  const int saved = errno;
  name_of_fd(fd, name, sizeof name);
  errno = saved;
  if (strncmp(name, "socket:", 7) == 0) return;
  snprintf(detail, sizeof detail, "%s%s%s", name, more[0] ? " " : "", more);
  step(call, detail);
}

static const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != NULL && slash[1] != '\0' ? slash + 1 : path;
}

#define REAL(ret, name, ...)              \
  static ret (*real_##name)(__VA_ARGS__); \
  if (real_##name == NULL) real_##name = (ret(*)(__VA_ARGS__))dlsym(RTLD_NEXT, #name)

static void open_detail(char *out, size_t cap, const char *path, int flags) {
  snprintf(out, cap, "%s%s%s%s%s", base_name(path), flags & O_CREAT ? " O_CREAT" : "",
           flags & O_EXCL ? " O_EXCL" : "", flags & O_APPEND ? " O_APPEND" : "",
           flags & O_DIRECTORY ? " O_DIRECTORY" : "");
}

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

// The C library has each of these under two names (the 64-bit one is what
// a program built with large-file offsets calls); both are held alike.
#define HOLD_OPEN(name)                              \
  int name(const char *path, int flags, ...) {       \
    va_list ap;                                      \
    va_start(ap, flags);                             \
    const mode_t mode = mode_arg(flags, ap);         \
    va_end(ap);                                      \
    char detail[400];                                \
    open_detail(detail, sizeof detail, path, flags); \
    step("open", detail);                            \
    REAL(int, name, const char *, int, ...);         \
    return real_##name(path, flags, mode);           \
  }
HOLD_OPEN(open)
HOLD_OPEN(open64)

int openat(int dir, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  char detail[400];
  open_detail(detail, sizeof detail, path, flags);
  step("openat", detail);
  REAL(int, openat, int, const char *, int, ...);
  return real_openat(dir, path, flags, mode);
}

int close(int fd) {
  fd_step("close", fd, "");
  REAL(int, close, int);
  return real_close(fd);
}

static const char *fcntl_name(int cmd) {
  switch (cmd) {
    case F_OFD_SETLKW:
      return "F_OFD_SETLKW";
    case F_SETLKW:
      return "F_SETLKW";
    case F_SETLK:
      return "F_SETLK";
    case F_GETLK:
      return "F_GETLK";
    case F_DUPFD_CLOEXEC:
      return "F_DUPFD_CLOEXEC";
    case F_GETFL:
      return "F_GETFL";
    case F_SETFL:
      return "F_SETFL";
    default:
      return "other";
  }
}

#define HOLD_FCNTL(name)                   \
  int name(int fd, int cmd, ...) {         \
    va_list ap;                            \
    va_start(ap, cmd);                     \
    void *arg = va_arg(ap, void *);        \
    va_end(ap);                            \
    fd_step("fcntl", fd, fcntl_name(cmd)); \
    REAL(int, name, int, int, ...);        \
    return real_##name(fd, cmd, arg);      \
  }
HOLD_FCNTL(fcntl)
HOLD_FCNTL(fcntl64)

int flock(int fd, int op) {
  fd_step("flock", fd, "");
  REAL(int, flock, int, int);
  return real_flock(fd, op);
}

int fstat(int fd, struct stat *st) {
  fd_step("fstat", fd, "");
  REAL(int, fstat, int, struct stat *);
  return real_fstat(fd, st);
}

int stat(const char *path, struct stat *st) {
  step("stat", base_name(path));
  REAL(int, stat, const char *, struct stat *);
  return real_stat(path, st);
}

int lstat(const char *path, struct stat *st) {
  step("lstat", base_name(path));
  REAL(int, lstat, const char *, struct stat *);
  return real_lstat(path, st);
}

int statx(int dir, const char *path, int flags, unsigned mask, struct statx *st) {
  if (path[0] == '\0') {
    fd_step("statx", dir, "");
  } else {
    step("statx", base_name(path));
  }
  REAL(int, statx, int, const char *, int, unsigned, struct statx *);
  return real_statx(dir, path, flags, mask, st);
}

int fstatat(int dir, const char *path, struct stat *st, int flags) {
  if (path[0] == '\0') {
    fd_step("fstatat", dir, "");
  } else {
    step("fstatat", base_name(path));
  }
  REAL(int, fstatat, int, const char *, struct stat *, int);
  return real_fstatat(dir, path, st, flags);
}

int fsync(int fd) {
  fd_step("fsync", fd, "");
  REAL(int, fsync, int);
  return real_fsync(fd);
}

int fdatasync(int fd) {
  fd_step("fdatasync", fd, "");
  REAL(int, fdatasync, int);
  return real_fdatasync(fd);
}

int ftruncate(int fd, off_t size) {
  char more[32];
  snprintf(more, sizeof more, "%lld", (long long)size);
  fd_step("ftruncate", fd, more);
  REAL(int, ftruncate, int, off_t);
  return real_ftruncate(fd, size);
}

ssize_t write(int fd, const void *buf, size_t n) {
  char more[32];
  snprintf(more, sizeof more, "%zu", n);
  fd_step("write", fd, more);
  REAL(ssize_t, write, int, const void *, size_t);
  return real_write(fd, buf, n);
}

ssize_t read(int fd, void *buf, size_t n) {
  fd_step("read", fd, "");
  REAL(ssize_t, read, int, void *, size_t);
  return real_read(fd, buf, n);
}

ssize_t pread(int fd, void *buf, size_t n, off_t at) {
  char more[48];
  snprintf(more, sizeof more, "%zu at %lld", n, (long long)at);
  fd_step("pread", fd, more);
  REAL(ssize_t, pread, int, void *, size_t, off_t);
  return real_pread(fd, buf, n, at);
}

// An in-place write (a move of another program's text down over a killed
// delivery's part) goes through pwrite.
#define HOLD_PWRITE(name)                                         \
  ssize_t name(int fd, const void *buf, size_t n, off_t at) {     \
    char more[48];                                                \
    snprintf(more, sizeof more, "%zu at %lld", n, (long long)at); \
    fd_step("pwrite", fd, more);                                  \
    REAL(ssize_t, name, int, const void *, size_t, off_t);        \
    return real_##name(fd, buf, n, at);                           \
  }
HOLD_PWRITE(pwrite)
HOLD_PWRITE(pwrite64)

int unlink(const char *path) {
  step("unlink", base_name(path));
  REAL(int, unlink, const char *);
  return real_unlink(path);
}

int link(const char *from, const char *to) {
  step("link", base_name(to));
  REAL(int, link, const char *, const char *);
  return real_link(from, to);
}

int rename(const char *from, const char *to) {
  step("rename", base_name(to));
  REAL(int, rename, const char *, const char *);
  return real_rename(from, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
  step("renameat2", base_name(to));
  REAL(int, renameat2, int, const char *, int, const char *, unsigned);
  return real_renameat2(from_dir, from, to_dir, to, flags);
}

ssize_t fgetxattr(int fd, const char *name, void *value, size_t size) {
  fd_step("fgetxattr", fd, name);
  REAL(ssize_t, fgetxattr, int, const char *, void *, size_t);
  return real_fgetxattr(fd, name, value, size);
}

int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags) {
  // The value shown without its line end; in hexadecimal when it holds a
  // byte that is not printable text (a binary value), so that it never
  // breaks the report's lines.
  char more[512];
  const unsigned char *v = value;
  size_t shown = size < 200 ? size : 200;
  if (shown > 0 && v[shown - 1] == '\n') --shown;
  int text = 1;
  for (size_t i = 0; i < shown; ++i)
    if (v[i] < 0x20 || v[i] > 0x7e) text = 0;
  int at = snprintf(more, sizeof more, "%s=%s", name, text ? "" : "0x");
  for (size_t i = 0; i < shown && at > 0 && (size_t)at + 3 < sizeof more; ++i)
    at += text ? snprintf(more + at, sizeof more - (size_t)at, "%c", v[i])
               : snprintf(more + at, sizeof more - (size_t)at, "%02x", v[i]);
  fd_step("fsetxattr", fd, more);
  REAL(int, fsetxattr, int, const char *, const void *, size_t, int);
  return real_fsetxattr(fd, name, value, size, flags);
}

int fremovexattr(int fd, const char *name) {
  fd_step("fremovexattr", fd, name);
  REAL(int, fremovexattr, int, const char *);
  return real_fremovexattr(fd, name);
}

ssize_t getxattr(const char *path, const char *name, void *value, size_t size) {
  step("getxattr", base_name(path));
  REAL(ssize_t, getxattr, const char *, const char *, void *, size_t);
  return real_getxattr(path, name, value, size);
}

int setxattr(const char *path, const char *name, const void *value, size_t size, int flags) {
  step("setxattr", base_name(path));
  REAL(int, setxattr, const char *, const char *, const void *, size_t, int);
  return real_setxattr(path, name, value, size, flags);
}

int removexattr(const char *path, const char *name) {
  step("removexattr", base_name(path));
  REAL(int, removexattr, const char *, const char *);
  return real_removexattr(path, name);
}

pid_t fork(void) {
  if (getenv("CRASH_NO_GUARD") != NULL && getpid() == original) {
    errno = EAGAIN;
    return -1;
  }
  REAL(pid_t, fork, void);
  return real_fork();
}

void exit(int status) {
  char more[16];
  snprintf(more, sizeof more, "%d", status);
  step("exit", more);
  REAL(void, exit, int);
  real_exit(status);
  abort();  // exit does not return
}
