#include "gulpit/dos_text.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define DOS_TEXT_AVX2 1
#if __has_include(<sys/platform/x86.h>)
// glibc (2.36) types the header's inline tests as C's _Bool, which clang
// takes only in C.
#ifdef __clang__
#define _Bool bool  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#endif
#include <sys/platform/x86.h>
#ifdef __clang__
#undef _Bool
#endif
#endif
#endif

namespace {

// Copies the lines of [p, end), which holds no Ctrl-Z, putting a CR before
// every LF that has none. One memchr and one memcpy per line.
char *convert_lines(bool &after_cr, const char *p, const char *end, char *o) {
  while (p < end) {
    const char *lf =
        static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (lf == nullptr) {
      const auto rest = static_cast<std::size_t>(end - p);
      std::memcpy(o, p, rest);
      o += rest;
      after_cr = end[-1] == '\r';
      break;
    }
    const auto run = static_cast<std::size_t>(lf - p);
    std::memcpy(o, p, run);
    o += run;
    // The byte before this LF: the last of the run, or of the block before.
    if (!(run > 0 ? lf[-1] == '\r' : after_cr)) *o++ = '\r';
    *o++ = '\n';
    after_cr = false;
    p = lf + 1;
  }
  return o;
}

#ifdef DOS_TEXT_AVX2
// How far past its start a window may load; what is left short of it goes
// the byte-wise way.
constexpr std::ptrdiff_t wide_reach = 128;

// The same for processors with AVX2, in 64-byte windows: one compare finds
// the window's LFs as a bit mask, and the window is copied in 64-byte
// strides that restart at each LF, with a CR stored before it and kept only
// when the byte before the LF is not a CR. Mail lines are short: a call to
// memchr and memcpy for each costs more than the copy itself, and so does a
// branch on where each line ends.
//
// Strides store up to 64 bytes past what is kept (the next stride or window
// overwrites it) and load up to 128 bytes past `p`; the loop stops 128
// bytes before `end`, and output never runs ahead of twice the input taken,
// so both stay inside the caller's buffers. Returns where it stopped.
__attribute__((target("avx2"), always_inline)) inline void copy64(char *dst, const char *src) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 32));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), a);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 32), b);
}

__attribute__((target("avx2"))) const char *convert_windows(bool &after_cr, const char *p,
                                                            const char *end, char *&o_io) {
  char *o = o_io;
  const __m256i lf = _mm256_set1_epi8('\n');
  char before = after_cr ? '\r' : '\0';  // the byte before the window
  while (end - p >= wide_reach) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
    const auto lfs_a = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, lf)));
    const auto lfs_b = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, lf)));
    std::uint64_t lfs = lfs_a | static_cast<std::uint64_t>(lfs_b) << 32;
    std::size_t from = 0;
    while (lfs != 0) {
      const auto k = static_cast<std::size_t>(__builtin_ctzll(lfs));
      lfs &= lfs - 1;
      const char prev = k > 0 ? p[k - 1] : before;
      copy64(o, p + from);
      o += k - from;
      *o = '\r';
      o += static_cast<int>(prev != '\r');
      from = k;
    }
    copy64(o, p + from);
    o += 64 - from;
    before = p[63];
    p += 64;
  }
  after_cr = before == '\r';
  o_io = o;
  return p;
}

// Asked only of a block long enough for the windows, so that a short
// message never asks. The C library has probed the processor already, for
// its own string functions: its record costs a load. The compiler's probe
// is a constructor that runs a dozen cpuid at every start, each a trap to
// the hypervisor on a virtual machine; it is left for C libraries that do
// not publish their record.
bool have_avx2() {
#ifdef CPU_FEATURE_ACTIVE
  return CPU_FEATURE_ACTIVE(AVX2);
#else
  return __builtin_cpu_supports("avx2");
#endif
}
#endif

}  // namespace

std::size_t dos_text_convert(dos_text_state &state, const char *in, std::size_t n, char *out) {
  if (state.ended) return 0;
  const char *p = in;
  const char *end = in + n;
  if (const void *z = std::memchr(in, ctrl_z, n)) {
    end = static_cast<const char *>(z);
    state.ended = true;
  }
  char *o = out;
  bool after_cr = state.after_cr;  // kept local: the char stores may alias state
#ifdef DOS_TEXT_AVX2
  if (end - p >= wide_reach && have_avx2()) p = convert_windows(after_cr, p, end, o);
#endif
  o = convert_lines(after_cr, p, end, o);
  state.after_cr = after_cr;
  return static_cast<std::size_t>(o - out);
}
