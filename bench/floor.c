/* The floor for renumbering: the least any renumberer must do. One readdir
 * pass, a sort by number, and one no-replace rename per file that moves, in
 * ascending order, printing one line per rename. Handles only what the
 * benchmark gives it: BASE.N with distinct N of 1 and up.
 *
 * usage: floor BASE   (BASE may include a directory part) */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct entry {
  unsigned long long number;
  char *name;
};

static int by_number(const void *a, const void *b) {
  const struct entry *x = a, *y = b;
  return x->number < y->number ? -1 : x->number > y->number;
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  const char *base = argv[1];
  const char *slash = strrchr(base, '/');
  char dir[4096] = ".";
  size_t dir_len = 0;
  const char *stem = base;
  if (slash) {
    dir_len = (size_t)(slash - base + 1);
    memcpy(dir, base, dir_len);
    dir[dir_len] = 0;
    stem = slash + 1;
  }
  size_t stem_len = strlen(stem);
  DIR *d = opendir(dir);
  if (!d) return 1;
  size_t count = 0, cap = 1024;
  struct entry *entries = malloc(cap * sizeof *entries);
  for (struct dirent *e; (e = readdir(d));) {
    if (strncmp(e->d_name, stem, stem_len) != 0 || e->d_name[stem_len] != '.') continue;
    char *end;
    unsigned long long n = strtoull(e->d_name + stem_len + 1, &end, 10);
    if (*end) continue;
    if (count == cap) entries = realloc(entries, (cap *= 2) * sizeof *entries);
    entries[count].number = n;
    entries[count].name = strdup(e->d_name);
    count++;
  }
  closedir(d);
  qsort(entries, count, sizeof *entries, by_number);
  char from[4352], to[4352];
  for (size_t i = 0; i < count; i++) {
    if (entries[i].number == i + 1) continue;
    snprintf(from, sizeof from, "%.*s%s", (int)dir_len, base, entries[i].name);
    snprintf(to, sizeof to, "%s.%zu", base, i + 1);
    printf("seqfix: renaming %s to %s\n", from, to);
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0) perror(from);
  }
  return 0;
}
