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
 * usage: append [--lock] [--record] MAILBOX < message */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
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

int main(int argc, char **argv) {
  int lock = 0, record = 0, arg = 1;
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
  const char *mailbox = argv[arg];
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
