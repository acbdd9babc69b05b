/* The floor for one delivery on a real disk: what any program that puts a
 * message safely onto the end of a mailbox must do. It opens the mailbox
 * for appending, optionally waits for the same whole-file fcntl lock that
 * gulpit takes, copies standard input onto the end, syncs it and closes.
 * Fed the bytes gulpit would write (its line ends already converted), it
 * writes exactly what gulpit writes.
 *
 * usage: append [--lock] MAILBOX < message */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  int lock = argc > 2 && strcmp(argv[1], "--lock") == 0;
  if (argc != 2 + lock) return 2;
  const char *mailbox = argv[1 + lock];
  int fd = open(mailbox, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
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
  static char buf[1 << 16];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      perror("stdin");
      return 1;
    }
    if (n == 0) break;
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
  if (fsync(fd) != 0 || close(fd) != 0) {
    perror(mailbox);
    return 1;
  }
  return 0;
}
