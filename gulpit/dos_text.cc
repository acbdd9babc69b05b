#include "gulpit/dos_text.h"

#include <cstring>

std::size_t dos_text_convert(dos_text_state &state, const char *in, std::size_t n, char *out) {
  if (state.ended) return 0;
  if (const void *z = std::memchr(in, ctrl_z, n)) {
    n = static_cast<std::size_t>(static_cast<const char *>(z) - in);
    state.ended = true;
  }
  char *o = out;
  const char *end = in + n;
  bool after_cr = state.after_cr;
  while (in < end) {
    const char *lf = static_cast<const char *>(std::memchr(in, '\n', static_cast<std::size_t>(end - in)));
    if (lf == nullptr) {
      const std::size_t rest = static_cast<std::size_t>(end - in);
      std::memcpy(o, in, rest);
      o += rest;
      after_cr = end[-1] == '\r';
      break;
    }
    const std::size_t run = static_cast<std::size_t>(lf - in);
    std::memcpy(o, in, run);
    o += run;
    // The byte before this LF: the last of the run, or of the block before.
    if (!(run > 0 ? lf[-1] == '\r' : after_cr)) *o++ = '\r';
    *o++ = '\n';
    after_cr = false;
    in = lf + 1;
  }
  state.after_cr = after_cr;
  return static_cast<std::size_t>(o - out);
}
