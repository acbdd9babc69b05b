// The text of a mailbox's undo record and the check of a delivered message,
// the same on every platform. The record is kept on the mailbox itself (an
// extended attribute on POSIX; on Windows a stream of the file, or where
// there are none a file named from the mailbox's identity), so it belongs to
// the file and never to one of its names. Used by the layers only: the
// programs know nothing of it.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace os::undo {

// The record's two forms, each one line:
//   "gulpit-undo 1 START\n"            a delivery is under way from START
//   "gulpit-undo 1 START END CHECK\n"  it wrote START..END, bytes checked by
//                                      CHECK (16 hexadecimal digits)
// The 1 is the layout's version. Spaces may stand before the line end (see
// padded_text_of). A record cut short never ends in its line end, and any
// other text (a user's own attribute or file) is no record.
struct record {
  std::int64_t start = -1;  // -1: not a record
  std::int64_t end = -1;    // -1: under way, no end yet
  std::uint64_t check = 0;
  [[nodiscard]] bool valid() const { return start >= 0; }
  [[nodiscard]] bool complete() const { return start >= 0 && end >= start; }
};

inline constexpr std::string_view tag = "gulpit-undo 1 ";

inline std::string text_of(const record &r) {
  std::string s(tag);
  s += std::to_string(r.start);
  if (r.end >= 0) {
    char hex[17];
    static constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) hex[i] = digits[(r.check >> (60 - 4 * i)) & 0xf];
    hex[16] = '\0';
    s += ' ';
    s += std::to_string(r.end);
    s += ' ';
    s += hex;
  }
  s += '\n';
  return s;
}

// The length of the longest record: START and END of 19 digits each, the
// most an int64_t takes.
inline constexpr std::size_t longest = tag.size() + 19 + 1 + 19 + 1 + 16 + 1;

// The text padded with spaces before its line end to the longest record's
// length. A record set first in this form already holds all the room its
// completion takes, so that completing it never needs more on the disk.
inline std::string padded_text_of(const record &r) {
  std::string s = text_of(r);
  s.insert(s.size() - 1, longest - s.size(), ' ');
  return s;
}

// The record a text gives; start -1 when the text is not one.
inline record parse(std::string_view text) {
  record none;
  if (text.size() > longest || !text.starts_with(tag) || !text.ends_with('\n')) return none;
  text.remove_prefix(tag.size());
  text.remove_suffix(1);
  while (text.ends_with(' ')) text.remove_suffix(1);
  auto number = [&text](std::uint64_t &v, int base) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (ec != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
  };
  std::uint64_t start = 0, end = 0, check = 0;
  if (!number(start, 10) || start > static_cast<std::uint64_t>(INT64_MAX)) return none;
  record r;
  if (text.empty()) {
    r.start = static_cast<std::int64_t>(start);
    return r;
  }
  if (!text.starts_with(' ')) return none;
  text.remove_prefix(1);
  if (!number(end, 10) || end > static_cast<std::uint64_t>(INT64_MAX) || end < start) return none;
  if (!text.starts_with(' ') || text.size() != 17) return none;
  text.remove_prefix(1);
  if (!number(check, 16) || !text.empty()) return none;
  r.start = static_cast<std::int64_t>(start);
  r.end = static_cast<std::int64_t>(end);
  r.check = check;
  return r;
}

// The check of a delivered message covers its first and its last
// check_span bytes (all of it when it is shorter than twice that) and its
// length: a message cut short, or whose first or last blocks never reached
// the disk (zeros or a hole where data should be), fails it. It costs the
// same for a message of any size, both when writing and when checking.
inline constexpr std::size_t check_span = 4096;

// FNV-1a, 64 bits, over the given bytes in turn.
inline std::uint64_t fnv1a(std::uint64_t h, const char *p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(p[i]);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The check of a message of `length` bytes from its head (the first
// min(length, check_span) bytes) and its tail (the bytes from
// max(check_span, length - check_span) to the end; none when the head
// already holds them all).
inline std::uint64_t check_of(std::uint64_t length, const char *head, std::size_t head_length,
                              const char *tail, std::size_t tail_length) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  char len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  h = fnv1a(h, len, sizeof len);
  h = fnv1a(h, head, head_length);
  return fnv1a(h, tail, tail_length);
}

// Where the tail of a message of `length` bytes begins, counted from the
// message's first byte, and how long it is.
inline std::uint64_t tail_offset(std::uint64_t length) {
  return length <= 2 * check_span ? (length < check_span ? length : check_span)
                                  : length - check_span;
}

// Gathers a message's check as it is written, in pieces of any size.
class fingerprint {
 public:
  void add(const char *p, std::size_t n) {
    if (length_ < check_span) {
      const std::size_t take = n < check_span - static_cast<std::size_t>(length_)
                                   ? n
                                   : check_span - static_cast<std::size_t>(length_);
      std::memcpy(head_ + length_, p, take);
    }
    // The last check_span bytes, as a ring.
    if (n >= check_span) {
      std::memcpy(ring_, p + (n - check_span), check_span);
      ring_at_ = 0;
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        ring_[ring_at_] = p[i];
        ring_at_ = (ring_at_ + 1) % check_span;
      }
    }
    length_ += n;
  }

  [[nodiscard]] std::uint64_t length() const { return length_; }

  [[nodiscard]] std::uint64_t value() const {
    const std::size_t head_length =
        length_ < check_span ? static_cast<std::size_t>(length_) : check_span;
    const auto tail_length = static_cast<std::size_t>(length_ - tail_offset(length_));
    // The ring's oldest byte is at ring_at_ once it is full; the tail is
    // its last tail_length bytes.
    char tail[check_span];
    for (std::size_t i = 0; i < tail_length; ++i)
      tail[i] = ring_[(ring_at_ + check_span - tail_length + i) % check_span];
    return check_of(length_, head_, head_length, tail, tail_length);
  }

 private:
  std::uint64_t length_ = 0;
  char head_[check_span] = {};
  char ring_[check_span] = {};
  std::size_t ring_at_ = 0;
};

// --- Layout 2: bound to the file, every write's end said before it ---
//
// One line of fixed length, so that every stage takes the same room and
// replacing one stage by the next never needs more:
//   "gulpit-undo 2 K FILE START BEGUN END BEFORE CHECK\n"
// K is w while the message is being written (this write begins at BEGUN
// and reaches END; every earlier write reached BEGUN) and c once all of it
// is written (BEGUN is END). FILE is the mailbox's file number (the inode),
// BEFORE the digest of the bytes just before START, CHECK the digest of the
// bytes START..END as they are meant to be. The numbers are 20 decimal
// digits and the digests 16 hexadecimal ones, all with leading zeros.
struct stage {
  enum kind_t { none, writing, complete };
  kind_t kind = none;
  std::uint64_t file = 0;
  std::int64_t start = 0;
  std::int64_t begun = 0;
  std::int64_t end = 0;
  std::uint64_t before = 0;
  std::uint64_t check = 0;
};

inline constexpr std::string_view stage_tag = "gulpit-undo 2 ";
inline constexpr std::size_t number_width = 20;
inline constexpr std::size_t digest_width = 16;
inline constexpr std::size_t stage_length =
    stage_tag.size() + 2 + 4 * (number_width + 1) + 2 * (digest_width + 1);
// The bytes before START that BEFORE covers (fewer when START is smaller).
inline constexpr std::size_t before_span = 64;

inline std::string text_of(const stage &s) {
  std::string t(stage_tag);
  t += s.kind == stage::complete ? "c " : "w ";
  auto put = [&t](std::uint64_t v, std::size_t width, unsigned base) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string field(width, '0');
    for (std::size_t i = width; i > 0 && v > 0; --i, v /= base) field[i - 1] = digits[v % base];
    t += field;
  };
  put(s.file, number_width, 10);
  for (const std::int64_t n : {s.start, s.begun, s.end}) {
    t += ' ';
    put(static_cast<std::uint64_t>(n), number_width, 10);
  }
  t += ' ';
  put(s.before, digest_width, 16);
  t += ' ';
  put(s.check, digest_width, 16);
  t += '\n';
  return t;
}

// Reads one field of a stage, `width` digits in `base` followed by `ends`,
// from the front of `text`; false when it is not exactly that.
inline bool read_field(std::string_view &text, std::size_t width, unsigned base, char ends,
                       std::uint64_t &v) {
  if (text.size() <= width || text[width] != ends) return false;
  v = 0;
  for (const char c : text.substr(0, width)) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else return false;
    if (v > (UINT64_MAX - d) / base) return false;
    v = v * base + d;
  }
  text.remove_prefix(width + 1);
  return true;
}

// The same stage in binary, for an extended attribute: a value of at most
// 60 bytes stays inside an ext4 inode of 256 bytes, where a longer one takes
// a block of its own that every delivery allocates, journals and frees.
//   "gU2" K FILE START BEGUN END BEFORE CHECK
// K is the byte w or c, as in the text; each field is 8 bytes, least
// significant first: 52 bytes for every stage. A capital U never stands
// second in the text's tag, so neither form is ever taken for the other.
inline constexpr std::string_view binary_tag = "gU2";
inline constexpr std::size_t binary_field_width = 8;
inline constexpr std::size_t binary_stage_length = binary_tag.size() + 1 + 6 * binary_field_width;
// The longest value that is a stage in either form.
inline constexpr std::size_t longest_stage =
    stage_length > binary_stage_length ? stage_length : binary_stage_length;

inline std::string bytes_of(const stage &s) {
  std::string b(binary_tag);
  b += s.kind == stage::complete ? 'c' : 'w';
  for (const std::uint64_t v :
       {s.file, static_cast<std::uint64_t>(s.start), static_cast<std::uint64_t>(s.begun),
        static_cast<std::uint64_t>(s.end), s.before, s.check})
    for (int i = 0; i < 8; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
  return b;
}

// Checks what both forms require of a stage's numbers once read.
inline stage checked_stage(stage s, std::uint64_t start, std::uint64_t begun, std::uint64_t end) {
  const stage no_stage;
  constexpr auto most = static_cast<std::uint64_t>(INT64_MAX);
  if (start > most || begun > most || end > most) return no_stage;
  s.start = static_cast<std::int64_t>(start);
  s.begun = static_cast<std::int64_t>(begun);
  s.end = static_cast<std::int64_t>(end);
  if (s.begun < s.start || s.end < s.begun) return no_stage;
  if (s.kind == stage::complete && s.begun != s.end) return no_stage;
  return s;
}

// The stage a binary value gives; kind none unless it is exactly that form.
inline stage parse_binary_stage(std::string_view bytes) {
  const stage no_stage;
  if (bytes.size() != binary_stage_length || !bytes.starts_with(binary_tag)) return no_stage;
  stage s;
  const char k = bytes[binary_tag.size()];
  if (k == 'w') s.kind = stage::writing;
  else if (k == 'c') s.kind = stage::complete;
  else return no_stage;
  bytes.remove_prefix(binary_tag.size() + 1);
  std::uint64_t v[6] = {};
  for (std::size_t f = 0; f < 6; ++f)
    for (std::size_t i = 0; i < 8; ++i)
      v[f] |= std::uint64_t{static_cast<unsigned char>(bytes[8 * f + i])} << (8 * i);
  s.file = v[0];
  s.before = v[4];
  s.check = v[5];
  return checked_stage(s, v[1], v[2], v[3]);
}

// The stage a value gives, in either form; kind none when it is not one of
// this layout, exactly (in the text every field at its width, nothing more
// or less; in binary exactly its length and tag).
inline stage parse_stage(std::string_view text) {
  const stage no_stage;
  if (text.starts_with(binary_tag)) return parse_binary_stage(text);
  if (text.size() != stage_length || !text.starts_with(stage_tag)) return no_stage;
  text.remove_prefix(stage_tag.size());
  stage s;
  if (text.starts_with("w ")) s.kind = stage::writing;
  else if (text.starts_with("c ")) s.kind = stage::complete;
  else return no_stage;
  text.remove_prefix(2);
  std::uint64_t start = 0, begun = 0, end = 0;
  if (!read_field(text, number_width, 10, ' ', s.file) ||
      !read_field(text, number_width, 10, ' ', start) ||
      !read_field(text, number_width, 10, ' ', begun) ||
      !read_field(text, number_width, 10, ' ', end) ||
      !read_field(text, digest_width, 16, ' ', s.before) ||
      !read_field(text, digest_width, 16, '\n', s.check) || !text.empty())
    return no_stage;
  return checked_stage(s, start, begun, end);
}

// A 64-bit digest of bytes given in pieces of any size; the same value for
// any split of the same bytes. Four lanes of 8 bytes each take a stripe of
// 32 bytes per round, so it runs at memory speed (the xxHash64 scheme).
class digest {
 public:
  explicit digest(std::uint64_t seed = 0)
      : lane_{seed + p1 + p2, seed + p2, seed, seed - p1}, seed_(seed) {}

  void add(const char *p, std::size_t n) {
    length_ += n;
    if (held_ > 0) {
      const std::size_t take = n < stripe - held_ ? n : stripe - held_;
      std::memcpy(held_bytes_ + held_, p, take);
      held_ += take;
      p += take;
      n -= take;
      if (held_ < stripe) return;
      round_of(held_bytes_);
      held_ = 0;
    }
    for (; n >= stripe; p += stripe, n -= stripe) round_of(p);
    std::memcpy(held_bytes_, p, n);
    held_ = n;
  }

  [[nodiscard]] std::uint64_t length() const { return length_; }

  [[nodiscard]] std::uint64_t value() const {
    std::uint64_t h = 0;
    if (length_ >= stripe) {
      h = rotl(lane_[0], 1) + rotl(lane_[1], 7) + rotl(lane_[2], 12) + rotl(lane_[3], 18);
      for (const std::uint64_t v : lane_) h = (h ^ mix(0, v)) * p1 + p4;
    } else {
      h = seed_ + p5;
    }
    h += length_;
    const char *p = held_bytes_;
    std::size_t n = held_;
    for (; n >= 8; p += 8, n -= 8) h = rotl(h ^ mix(0, load64(p)), 27) * p1 + p4;
    if (n >= 4) {
      std::uint32_t w = 0;
      std::memcpy(&w, p, 4);
      h = rotl(h ^ (std::uint64_t{w} * p1), 23) * p2 + p3;
      p += 4;
      n -= 4;
    }
    for (; n > 0; ++p, --n) h = rotl(h ^ (static_cast<unsigned char>(*p) * p5), 11) * p1;
    h ^= h >> 33;
    h *= p2;
    h ^= h >> 29;
    h *= p3;
    h ^= h >> 32;
    return h;
  }

 private:
  static constexpr std::uint64_t p1 = 0x9E3779B185EBCA87ULL;
  static constexpr std::uint64_t p2 = 0xC2B2AE3D27D4EB4FULL;
  static constexpr std::uint64_t p3 = 0x165667B19E3779F9ULL;
  static constexpr std::uint64_t p4 = 0x85EBCA77C2B2AE63ULL;
  static constexpr std::uint64_t p5 = 0x27D4EB2F165667C5ULL;
  static constexpr std::size_t stripe = 32;

  static std::uint64_t rotl(std::uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }
  static std::uint64_t load64(const char *p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, 8);
    return v;
  }
  static std::uint64_t mix(std::uint64_t acc, std::uint64_t v) {
    return rotl(acc + v * p2, 31) * p1;
  }
  void round_of(const char *p) {
    for (std::size_t i = 0; i < 4; ++i) lane_[i] = mix(lane_[i], load64(p + 8 * i));
  }

  std::uint64_t lane_[4];
  std::uint64_t seed_;
  std::uint64_t length_ = 0;
  char held_bytes_[stripe] = {};
  std::size_t held_ = 0;
};

// --- Layout 3: every byte a record claims is checked before it is acted on ---
//
// The state a delivery keeps on its mailbox, in binary (60 bytes, which an
// ext4 inode of 256 bytes holds beside its other fields):
//   "gU3" K FILE START BEGUN LENGTH BEFORE FIRST DONE CHECK HEAD
// K is one byte; FILE, LENGTH, BEFORE and FIRST 4 bytes each, every other
// field 8, least significant first. FILE is the low half of the mailbox's
// file number, BEFORE the low half of the digest of the (up to
// before_span) bytes just before START.
//   K = w: the message is being written from START. Every write but the
//     last reached BEGUN, and those bytes are on the disk (synced before
//     this state was set); DONE is their digest (START..BEGUN). The write
//     under way appends LENGTH bytes at BEGUN, to END = BEGUN + LENGTH;
//     CHECK is the digest of START..END as it is meant to be. HEAD is that
//     of the write's head_span bytes from head_from() on, and FIRST the
//     low half of that of its first first_span bytes: the one or the other
//     found at its place tells that the write began.
//   K = c: all of the message is written: as w, for its last write, and
//     once it is synced the message START..END is delivered.
//   K = m: another program's text, LENGTH bytes at BEGUN, is being moved
//     down to START over what a killed delivery left between the two; DONE
//     is the text's digest, CHECK the number of its bytes already moved
//     (on the disk at START.. before this state said so). FIRST and HEAD
//     are 0.
struct state {
  enum kind_t { none, writing, complete, moving };
  kind_t kind = none;
  std::uint32_t file = 0;
  std::int64_t start = 0;
  std::int64_t begun = 0;
  std::uint32_t length = 0;
  std::uint32_t before = 0;
  std::uint32_t first = 0;
  std::uint64_t done = 0;
  std::uint64_t check = 0;
  std::uint64_t head = 0;
  [[nodiscard]] std::int64_t end() const { return begun + length; }
};

inline constexpr std::string_view state_tag = "gU3";
inline constexpr std::size_t state_length =
    state_tag.size() + 1 + 4 + 8 + 8 + 4 + 4 + 4 + std::size_t{3} * 8;
// How much of a write HEAD covers: enough that another program's text is
// never taken for the start of ours, however alike two messages begin.
inline constexpr std::size_t head_span = 4096;
// How much FIRST covers: what a write cut short (a kill inside it, a power
// cut) most likely still holds of it.
inline constexpr std::size_t first_span = 512;
// Where HEAD's bytes begin: at the first page boundary inside the write
// when there is one, else at BEGUN. The page the write shares with the one
// before it was synced with that one before; after a power cut it is the
// page most likely to come back without this write's bytes, while the
// write's own pages did reach the disk.
// How many of the write's first bytes FIRST covers as this build sets it:
// first_span, but never past the first page boundary after BEGUN. What a
// kill or a power cut leaves of a write is a prefix that ends at a page
// boundary of the file (or all of it), so the shortest such prefix still
// holds all of FIRST's bytes. Records of release 0.1 cover first_span
// bytes whatever BEGUN is; the rules take either.
inline std::size_t first_length(std::int64_t begun, std::int64_t length) {
  const auto page = static_cast<std::int64_t>(head_span);
  const std::int64_t to_boundary = page - begun % page;
  return static_cast<std::size_t>(
      std::min({length, to_boundary, static_cast<std::int64_t>(first_span)}));
}

inline std::int64_t head_from(std::int64_t begun, std::int64_t length) {
  const auto page = static_cast<std::int64_t>(head_span);
  const std::int64_t next = (begun + page - 1) / page * page;
  return next < begun + length ? next : begun;
}

inline std::string bytes_of(const state &s) {
  std::string b(state_tag);
  b += s.kind == state::complete ? 'c' : s.kind == state::moving ? 'm' : 'w';
  auto put = [&b](std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(s.file, 4);
  put(static_cast<std::uint64_t>(s.start), 8);
  put(static_cast<std::uint64_t>(s.begun), 8);
  put(s.length, 4);
  put(s.before, 4);
  put(s.first, 4);
  for (const std::uint64_t v : {s.done, s.check, s.head}) put(v, 8);
  return b;
}

// The state a value gives; kind none unless it is exactly this layout's
// form, with START <= BEGUN and END within the range of a file's size.
inline state parse_state(std::string_view bytes) {
  const state no_state;
  if (bytes.size() != state_length || !bytes.starts_with(state_tag)) return no_state;
  state s;
  switch (bytes[state_tag.size()]) {
    case 'w':
      s.kind = state::writing;
      break;
    case 'c':
      s.kind = state::complete;
      break;
    case 'm':
      s.kind = state::moving;
      break;
    default:
      return no_state;
  }
  std::size_t at = state_tag.size() + 1;
  auto get = [&bytes, &at](int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i)
      v |= std::uint64_t{static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)])}
           << (8 * i);
    at += static_cast<std::size_t>(width);
    return v;
  };
  s.file = static_cast<std::uint32_t>(get(4));
  const std::uint64_t start = get(8);
  const std::uint64_t begun = get(8);
  s.length = static_cast<std::uint32_t>(get(4));
  s.before = static_cast<std::uint32_t>(get(4));
  s.first = static_cast<std::uint32_t>(get(4));
  s.done = get(8);
  s.check = get(8);
  s.head = get(8);
  constexpr auto most = static_cast<std::uint64_t>(INT64_MAX) - UINT32_MAX;
  if (start > most || begun > most || begun < start) return no_state;
  s.start = static_cast<std::int64_t>(start);
  s.begun = static_cast<std::int64_t>(begun);
  if (s.kind == state::moving && s.check > s.length) return no_state;
  return s;
}

}  // namespace os::undo
