// Writers of the undo record's earlier layouts (mailbox/undo_record_old.h),
// which only the tests use: to set what an earlier version left.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "mailbox/undo_record.h"
#include "mailbox/undo_record_old.h"

namespace os::undo {

inline std::string text_of(const record_v1 &r) {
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

// The text padded with spaces before its line end to the longest record's
// length. A record set first in this form already holds all the room its
// completion takes, so that completing it never needs more on the disk.
inline std::string padded_text_of(const record_v1 &r) {
  std::string s = text_of(r);
  s.insert(s.size() - 1, longest - s.size(), ' ');
  return s;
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

inline std::string text_of(const record_v2 &s) {
  std::string t(stage_tag);
  t += s.kind == record_v2::complete ? "c " : "w ";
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

inline std::string bytes_of(const record_v2 &s) {
  std::string b(binary_tag);
  b += s.kind == record_v2::complete ? 'c' : 'w';
  for (const std::uint64_t v :
       {s.file, static_cast<std::uint64_t>(s.start), static_cast<std::uint64_t>(s.begun),
        static_cast<std::uint64_t>(s.end), s.before, s.check})
    for (int i = 0; i < 8; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
  return b;
}

}  // namespace os::undo
