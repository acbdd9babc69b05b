/* Runs a command and writes its peak resident set size, in KiB, to a file.
 * The command is started from this small process rather than from the
 * benchmark's Python, because Linux counts the memory a process had before
 * exec into the peak that wait4 reports.
 *
 * usage: peak OUTFILE COMMAND [ARG...] */
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) < 0) return 1;
  FILE *f = fopen(argv[1], "w");
  if (!f) return 1;
  fprintf(f, "%ld\n", ru.ru_maxrss);
  fclose(f);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
