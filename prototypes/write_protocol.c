/* Prototypes of the write protocol, for measuring what each costs on a real
 * disk beside the floor (append.c): the system calls each design makes, fed
 * the bytes gulpit would write, without the digests' arithmetic.
 *
 *   protocol plain MAILBOX      the floor: one write of the message, fsync
 *   protocol blocks MAILBOX     the record as it is: a state and an append
 *                               per 128 KiB block, the blocks before synced
 *                               (fdatasync) from the second on; completed
 *                               before the fsync, removed after it
 *   protocol whole MAILBOX      the message read whole before the lock (in
 *                               memory up to 4 MiB, else a temporary file
 *                               on the mailbox's file system), then under
 *                               the lock one state, one write (from the
 *                               temporary file by copy_file_range), the
 *                               state completed, one fsync, removed
 *   protocol stream MAILBOX     one state, the message appended as it is read
 *                               (no sync between), the state completed, one
 *                               fsync: what one sync costs without reading
 *                               the message whole first
 *   protocol guarded MAILBOX    as whole, with a forked guardian that holds
 *                               the mailbox's open file description (and so
 *                               its lock) until the delivery ends
 *
 * RECORD_BYTES in the environment sets the states' length (60 by default):
 * 300 and 1,200 bytes no longer fit in an ext4 inode of 256 bytes. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

static const char record_name[] = "user.gulpit-undo";
static char state[4096];
static size_t state_length = 60;

static void fail(const char *what) {
  perror(what);
  exit(1);
}

static void set_state(int fd, char kind) {
  memcpy(state, "gU4", 3);
  state[3] = kind;
  if (fsetxattr(fd, record_name, state, state_length, 0) != 0) fail("fsetxattr");
}

static void write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) fail("write");
    p += w;
    n -= (size_t)w;
  }
}

static int open_locked(const char *mailbox) {
  int fd = open(mailbox, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fail(mailbox);
  struct flock l = {.l_type = F_WRLCK, .l_whence = SEEK_SET};
  while (fcntl(fd, F_OFD_SETLKW, &l) != 0)
    if (errno != EINTR) fail("lock");
  struct stat st;
  char before[64];
  if (fstat(fd, &st) != 0) fail("fstat");
  size_t n = st.st_size < (off_t)sizeof before ? (size_t)st.st_size : sizeof before;
  if (n > 0 && pread(fd, before, n, st.st_size - (off_t)n) != (ssize_t)n) fail("pread");
  return fd;
}

/* The message read whole: in memory up to `bound`, the rest in a temporary
 * file in the mailbox's directory. */
static char *held;
static size_t held_length;
static int spill = -1;
static off_t spilled;

static void read_whole(const char *mailbox, size_t bound) {
  static char buf[1 << 17];
  held = malloc(bound);
  if (held == NULL) fail("malloc");
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("stdin");
    if (n == 0) break;
    if (spill < 0 && held_length + (size_t)n <= bound) {
      memcpy(held + held_length, buf, (size_t)n);
      held_length += (size_t)n;
      continue;
    }
    if (spill < 0) {
      char dir[4096];
      snprintf(dir, sizeof dir, "%s", mailbox);
      spill = open(dirname(dir), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (spill < 0) fail("O_TMPFILE");
      write_all(spill, held, held_length);
      spilled = (off_t)held_length;
      held_length = 0;
    }
    write_all(spill, buf, (size_t)n);
    spilled += n;
  }
}

/* copy_file_range refuses a descriptor that appends (EBADF): under the
 * lock the end is known, and the copy goes there with O_APPEND off for it.
 * Where the kernel cannot copy between the two (EXDEV, EINVAL, ENOSYS),
 * reads and appends in pieces. */
static void copy_spilled(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) fail("fstat");
  off_t from = 0, to = st.st_size;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0) fail("F_SETFL");
  while (from < spilled) {
    ssize_t n = copy_file_range(spill, &from, fd, &to, (size_t)(spilled - from), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS)) break;
    if (n <= 0) fail("copy_file_range");
  }
  if (fcntl(fd, F_SETFL, flags) != 0) fail("F_SETFL");
  static char buf[1 << 18];
  while (from < spilled) {
    ssize_t n = pread(spill, buf, sizeof buf, from);
    if (n <= 0) fail("pread");
    write_all(fd, buf, (size_t)n);
    from += n;
  }
}

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  const char *how = argv[1], *mailbox = argv[2];
  const char *bytes = getenv("RECORD_BYTES");
  if (bytes != NULL) state_length = (size_t)atoi(bytes);
  if (state_length < 4 || state_length > sizeof state) return 2;
  if (strcmp(how, "plain") == 0) {
    static char buf[1 << 18];
    int fd = open(mailbox, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fail(mailbox);
    for (;;) {
      ssize_t n = read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("stdin");
      if (n == 0) break;
      write_all(fd, buf, (size_t)n);
    }
    if (fsync(fd) != 0 || close(fd) != 0) fail("fsync");
    return 0;
  }
  if (strcmp(how, "blocks") == 0 || strcmp(how, "stream") == 0) {
    const int each = strcmp(how, "blocks") == 0;
    static char buf[1 << 17];
    int fd = open_locked(mailbox);
    int blocks = 0;
    for (;;) {
      ssize_t n = read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("stdin");
      if (n == 0) break;
      if (each && blocks > 0 && fdatasync(fd) != 0) fail("fdatasync");
      if (each || blocks == 0) set_state(fd, 'w');
      blocks++;
      write_all(fd, buf, (size_t)n);
    }
    set_state(fd, 'c');
    if (fsync(fd) != 0 || fremovexattr(fd, record_name) != 0 || close(fd) != 0) fail("fsync");
    return 0;
  }
  int guarded = strcmp(how, "guarded") == 0;
  if (!guarded && strcmp(how, "whole") != 0) return 2;
  read_whole(mailbox, (size_t)4 << 20);
  int fd = open_locked(mailbox);
  int done[2] = {-1, -1};
  pid_t guardian = -1;
  if (guarded) {
    if (pipe2(done, O_CLOEXEC) != 0) fail("pipe");
    guardian = fork();
    if (guardian < 0) fail("fork");
    if (guardian == 0) {
      /* Holds the description (and so the lock) until told, or until the
       * deliverer is gone (then it would cut the part back itself). */
      close(done[1]);
      char c;
      while (read(done[0], &c, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(done[0]);
  }
  set_state(fd, 'w');
  if (spill >= 0) copy_spilled(fd);
  else write_all(fd, held, held_length);
  set_state(fd, 'c');
  if (fsync(fd) != 0) fail("fsync");
  if (fremovexattr(fd, record_name) != 0) fail("fremovexattr");
  if (guarded) {
    write_all(done[1], "d", 1);
    close(done[1]);
  }
  if (close(fd) != 0) fail("close");
  if (guarded) {
    int status;
    while (waitpid(guardian, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return 0;
}
