/* The floor for one delivery on a real disk: what any program that puts a
 * message safely onto the end of a mailbox must do. It opens the mailbox
 * for appending, optionally waits for the same whole-file fcntl lock that
 * gulpit takes, copies standard input onto the end, syncs it and closes.
 * Fed the bytes gulpit would write (its line ends already converted), it
 * writes exactly what gulpit writes.
 *
 * With --record it also makes the system calls of gulpit's undo record, so
 * that the cost of the record can be told from the rest of gulpit: it reads
 * the bytes just before the end; before each block it syncs the blocks
 * before it (from the second on) and sets a state, then appends the block;
 * it completes the record before the fsync and removes it after. Its blocks
 * are as long as gulpit's longest write, so that it makes as many.
 *
 * With --calls SCRIPT it makes, in order, the calls a real delivery made on
 * the mailbox (bench.py reads them from strace of gulpit), one a line:
 *   o       open the mailbox (read-write, appending; closing the one open)
 *   C       close it
 *   l       the whole-file lock
 *   f       fstat                       n  statx of the name
 *   F       fstatfs
 *   g       read the record             r  remove the record
 *   x N     set the record, N bytes
 *   p N     read the N bytes before the end
 *   w N     append the next N bytes of standard input (once it is all read,
 *           of the temporary file)
 *   W N     the same by pwrite at the end
 *   a 0|1   O_APPEND cleared or set again (fcntl F_SETFL)
 *   d       fdatasync                   s  fsync
 *   S       fsync the mailbox's directory
 *   t N     the next N bytes of standard input into a temporary file in the
 *           mailbox's directory (made at the first, O_TMPFILE)
 *   c N     the next N bytes of the temporary file copied onto the end
 *           (copy_file_range at the end's offset)
 *   k N     cut the mailbox to its size before the delivery plus N
 * So it is gulpit's own calls on the mailbox without gulpit: neither its
 * start, nor the conversion of the text, nor the digests.
 *
 * usage: append [--lock] [--record] MAILBOX < message
 *        append --calls SCRIPT MAILBOX < message */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

static const char record_name[] = "user.gulpit-undo";

/* A state as long as gulpit's: its binary form, a tag ending in the kind
 * and 56 bytes of fields. */
static char stage[4 + 56];

static int set_stage(int fd, char kind) {
  memcpy(stage, "gU3", 3);
  stage[3] = kind;
  return fsetxattr(fd, record_name, stage, sizeof stage, 0);
}

static const char *mailbox;

static void fail(const char *what) {
  perror(what);
  exit(1);
}

/* The temporary file, and how far the mailbox has taken of it. */
static int tmp = -1;
static off_t taken;

/* The next n bytes of standard input, in a buffer that grows to the
 * longest write; once it is all read, the next of the temporary file (a
 * delivery that copies it by read and write). */
static int input_done;

static char *next_input(size_t n, int stdin_only) {
  static char *buf;
  static size_t room;
  if (n > room) {
    free(buf);
    buf = malloc(n);
    if (!buf) fail("malloc");
    room = n;
  }
  for (size_t done = 0; done < n;) {
    ssize_t got = input_done ? 0 : read(0, buf + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("stdin");
    if (got == 0) input_done = 1;
    if (got == 0 && tmp >= 0 && !stdin_only) {
      got = pread(tmp, buf + done, n - done, taken);
      if (got < 0) fail("temporary file");
      taken += got;
    }
    if (got == 0) {
      fprintf(stderr, "append: the script writes more than standard input holds\n");
      exit(1);
    }
    done += (size_t)got;
  }
  return buf;
}

static void write_all(int fd, const char *p, size_t n, const char *what) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) fail(what);
    p += w;
    n -= (size_t)w;
  }
}

static int replay(const char *script) {
  FILE *f = fopen(script, "r");
  if (!f) fail(script);
  char dir[4096];
  snprintf(dir, sizeof dir, "%s", mailbox);
  const char *folder = dirname(dir);
  int fd = -1, flags = -1;
  /* The size at the first open, and the end since: nobody else writes the
   * benchmark's mailbox, so that no call beyond gulpit's needs to ask. */
  off_t start = -1, end = 0;
  char line[64], value[4096];
  memset(value, 'v', sizeof value);
  memcpy(value, "gU3", 3);
  while (fgets(line, sizeof line, f)) {
    char op = line[0];
    size_t n = (size_t)strtoull(line + 1, NULL, 10);
    struct stat st;
    /* The size before anything else: gulpit's own fstat gives it, else one
     * of ours before the first call that needs it. */
    if (start < 0 && fd >= 0 && strchr("pwWck", op)) {
      if (fstat(fd, &st) != 0) fail(mailbox);
      start = end = st.st_size;
    }
    switch (op) {
      case 'o':
        if (fd >= 0 && close(fd) != 0) fail(mailbox);
        fd = open(mailbox, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) fail(mailbox);
        break;
      case 'C':
        if (close(fd) != 0) fail(mailbox);
        fd = -1;
        break;
      case 'l': {
        struct flock l = {.l_type = F_WRLCK, .l_whence = SEEK_SET};
        while (fcntl(fd, F_OFD_SETLKW, &l) != 0)
          if (errno != EINTR) fail(mailbox);
        break;
      }
      case 'f':
        if (fstat(fd, &st) != 0) fail(mailbox);
        if (start < 0) start = end = st.st_size;
        break;
      case 'F': {
        struct statfs sf;
        if (fstatfs(fd, &sf) != 0) fail(mailbox);
        break;
      }
      case 'n': {
        struct statx sx;
        if (statx(AT_FDCWD, mailbox, 0, STATX_TYPE | STATX_INO, &sx) != 0) fail(mailbox);
        break;
      }
      case 'g': {
        char got[512];
        if (fgetxattr(fd, record_name, got, sizeof got) < 0 && errno != ENODATA) fail(mailbox);
        break;
      }
      case 'r':
        if (fremovexattr(fd, record_name) != 0 && errno != ENODATA) fail(mailbox);
        break;
      case 'x':
        if (n > sizeof value) n = sizeof value;
        if (fsetxattr(fd, record_name, value, n, 0) != 0) fail(mailbox);
        break;
      case 'p': {
        char got[4096];
        if (n > sizeof got) n = sizeof got;
        if (n > (size_t)end) n = (size_t)end;
        if (pread(fd, got, n, end - (off_t)n) != (ssize_t)n) fail(mailbox);
        break;
      }
      case 'w':
        write_all(fd, next_input(n, 0), n, mailbox);
        end += (off_t)n;
        break;
      case 'W': {
        const char *p = next_input(n, 0);
        while (n > 0) {
          ssize_t w = pwrite(fd, p, n, end);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) fail(mailbox);
          p += w;
          end += w;
          n -= (size_t)w;
        }
        break;
      }
      case 'a':
        if (flags < 0 && (flags = fcntl(fd, F_GETFL)) < 0) fail(mailbox);
        flags = n ? flags | O_APPEND : flags & ~O_APPEND;
        if (fcntl(fd, F_SETFL, flags) != 0) fail(mailbox);
        break;
      case 'd':
        if (fdatasync(fd) != 0) fail(mailbox);
        break;
      case 's':
        if (fsync(fd) != 0) fail(mailbox);
        break;
      case 'S': {
        int d = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d < 0 || fsync(d) != 0 || close(d) != 0) fail(folder);
        break;
      }
      case 't':
        if (tmp < 0 && (tmp = open(folder, O_RDWR | O_TMPFILE | O_CLOEXEC, 0600)) < 0) fail(folder);
        write_all(tmp, next_input(n, 1), n, "temporary file");
        break;
      case 'c': {
        while (n > 0) {
          ssize_t w = copy_file_range(tmp, &taken, fd, &end, n, 0);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) fail(mailbox);
          n -= (size_t)w;
        }
        break;
      }
      case 'k':
        end = start + (off_t)n;
        if (ftruncate(fd, end) != 0) fail(mailbox);
        break;
      default:
        fprintf(stderr, "append: %s: no such call: %s", script, line);
        return 2;
    }
  }
  if (ferror(f) || fclose(f) != 0) fail(script);
  if (fd >= 0 && close(fd) != 0) fail(mailbox);
  if (tmp >= 0 && close(tmp) != 0) fail("temporary file");
  return 0;
}

int main(int argc, char **argv) {
  int lock = 0, record = 0, arg = 1;
  if (argc == 4 && strcmp(argv[1], "--calls") == 0) {
    mailbox = argv[3];
    return replay(argv[2]);
  }
  for (; arg < argc - 1; arg++) {
    if (strcmp(argv[arg], "--lock") == 0) {
      lock = 1;
    } else if (strcmp(argv[arg], "--record") == 0) {
      record = 1;
    } else {
      return 2;
    }
  }
  if (arg != argc - 1) return 2;
  mailbox = argv[arg];
  int fd = open(mailbox, (record ? O_RDWR : O_WRONLY) | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    perror(mailbox);
    return 1;
  }
  if (lock) {
    struct flock l = {.l_type = F_WRLCK, .l_whence = SEEK_SET};
    while (fcntl(fd, F_SETLKW, &l) != 0) {
      if (errno != EINTR) {
        perror(mailbox);
        return 1;
      }
    }
  }
  off_t at = 0;
  if (record) {
    struct stat st;
    char before[64];
    if (fstat(fd, &st) != 0) {
      perror(mailbox);
      return 1;
    }
    at = st.st_size;
    size_t n = at < (off_t)sizeof before ? (size_t)at : sizeof before;
    if (n > 0 && pread(fd, before, n, at - (off_t)n) != (ssize_t)n) {
      perror(mailbox);
      return 1;
    }
  }
  static char buf[(1 << 18) + 4];
  int blocks = 0;
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      perror("stdin");
      return 1;
    }
    if (n == 0) break;
    if (record && ((blocks++ > 0 && fdatasync(fd) != 0) || set_stage(fd, 'w') != 0)) {
      perror(mailbox);
      return 1;
    }
    at += n;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(fd, buf + done, (size_t)(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        perror(mailbox);
        return 1;
      }
      done += w;
    }
  }
  if (record && set_stage(fd, 'c') != 0) {
    perror(mailbox);
    return 1;
  }
  if (fsync(fd) != 0 || (record && fremovexattr(fd, record_name) != 0) || close(fd) != 0) {
    perror(mailbox);
    return 1;
  }
  return 0;
}
