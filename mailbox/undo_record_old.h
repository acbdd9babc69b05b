// The undo record's earlier layouts (1 and 2), as an earlier version of
// gulpit left them on a mailbox: only read, to settle what such a record
// claims (mailbox/undo_rules.cc). Nothing sets them any more; the tests'
// writers are tests/undo_record_writers.h.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace os::undo {

// The record's two forms, each one line:
//   "gulpit-undo 1 START\n"            a delivery is under way from START
//   "gulpit-undo 1 START END CHECK\n"  it wrote START..END, bytes checked by
//                                      CHECK (16 hexadecimal digits)
// The 1 is the layout's version. Spaces may stand before the line end (see
// padded_text_of). A record cut short never ends in its line end, and any
// other text (a user's own attribute or file) is no record.
struct record_v1 {
  std::int64_t start = -1;  // -1: not a record
  std::int64_t end = -1;    // -1: under way, no end yet
  std::uint64_t check = 0;
  [[nodiscard]] bool valid() const { return start >= 0; }
  [[nodiscard]] bool complete() const { return start >= 0 && end >= start; }
};

inline constexpr std::string_view tag = "gulpit-undo 1 ";

// The length of the longest record: START and END of 19 digits each, the
// most an int64_t takes.
inline constexpr std::size_t longest = tag.size() + 19 + 1 + 19 + 1 + 16 + 1;

// The record a text gives; start -1 when the text is not one.
inline record_v1 parse(std::string_view text) {
  record_v1 none;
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
  record_v1 r;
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
struct record_v2 {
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

// Checks what both forms require of a stage's numbers once read.
inline record_v2 checked_stage(record_v2 s, std::uint64_t start, std::uint64_t begun,
                               std::uint64_t end) {
  const record_v2 no_stage;
  constexpr auto most = static_cast<std::uint64_t>(INT64_MAX);
  if (start > most || begun > most || end > most) return no_stage;
  s.start = static_cast<std::int64_t>(start);
  s.begun = static_cast<std::int64_t>(begun);
  s.end = static_cast<std::int64_t>(end);
  if (s.begun < s.start || s.end < s.begun) return no_stage;
  if (s.kind == record_v2::complete && s.begun != s.end) return no_stage;
  return s;
}

// The stage a binary value gives; kind none unless it is exactly that form.
inline record_v2 parse_binary_stage(std::string_view bytes) {
  const record_v2 no_stage;
  if (bytes.size() != binary_stage_length || !bytes.starts_with(binary_tag)) return no_stage;
  record_v2 s;
  const char k = bytes[binary_tag.size()];
  if (k == 'w') s.kind = record_v2::writing;
  else if (k == 'c') s.kind = record_v2::complete;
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
inline record_v2 parse_stage(std::string_view text) {
  const record_v2 no_stage;
  if (text.starts_with(binary_tag)) return parse_binary_stage(text);
  if (text.size() != stage_length || !text.starts_with(stage_tag)) return no_stage;
  text.remove_prefix(stage_tag.size());
  record_v2 s;
  if (text.starts_with("w ")) s.kind = record_v2::writing;
  else if (text.starts_with("c ")) s.kind = record_v2::complete;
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

}  // namespace os::undo
