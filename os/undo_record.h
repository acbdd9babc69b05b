// The text of a mailbox's undo record and the check of a delivered message,
// the same on every platform. The record is kept on the mailbox itself (an
// extended attribute on POSIX; on Windows a stream of the file, or where
// there are none a file named from the mailbox's identity), so it belongs to
// the file and never to one of its names. Used by the layers only: the
// programs know nothing of it.
#pragma once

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

}  // namespace os::undo
