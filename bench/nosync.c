/* LD_PRELOAD shim: fsync that does nothing and succeeds. Run under it,
 * seqfix is seqfix without its directory sync, which shows what that one
 * sync costs. */
int fsync(int fd) {
  (void)fd;
  return 0;
}
