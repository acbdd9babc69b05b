// The layout of a mailbox's undo record (layout 3) and the digest that
// checks its bytes, the same on every platform. The record is kept on the
// mailbox itself (an extended attribute on POSIX; on Windows a stream of
// the file, or where there are none a file named from the mailbox's
// identity), so it belongs to the file and never to one of its names. The
// earlier layouts, which a record left by an earlier version may still
// have, are read by mailbox/undo_record_old.h. Used by the transaction
// only: the programs know nothing of it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace os::undo {

// The bytes before START that a record's BEFORE covers (fewer when START
// is smaller).
inline constexpr std::size_t before_span = 64;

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
//     low half of that of its first first_length() bytes (release 0.1:
//     first_span): the one or the other found at its place tells that the
//     write began, and FIRST's without HEAD's that it stopped between them.
//   K = c: all of the message is written: as w, for its last write, and
//     once it is synced the message START..END is delivered.
//   K = m: another program's text, LENGTH bytes at BEGUN, is being moved
//     down to START over what a killed delivery left between the two; DONE
//     is the text's digest, CHECK the number of its bytes already moved
//     (on the disk at START.. before this state said so). FIRST and HEAD
//     are 0.
struct record_v3 {
  enum kind_t { none, writing, complete, moving };
  kind_t kind = none;
  std::uint32_t file = 0;
  std::int64_t start = 0;
  std::int64_t begun = 0;
  std::uint32_t length = 0;
  std::uint32_t before = 0;
  std::uint32_t first = 0;
  std::uint64_t done = 0;
  std::uint64_t whole = 0;  // CHECK of a w or c record: the digest of START..END
  std::uint64_t moved = 0;  // CHECK of an m record: the count of bytes moved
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
inline std::int64_t head_from(std::int64_t begun, std::int64_t length) {
  const auto page = static_cast<std::int64_t>(head_span);
  const std::int64_t next = (begun + page - 1) / page * page;
  return next < begun + length ? next : begun;
}

// How many of the write's first bytes FIRST covers as this build sets it:
// those up to its first page boundary (HEAD's bytes follow them), or,
// where HEAD's begin at BEGUN, the same head_span bytes. What a kill
// leaves of a write is a prefix that ends at a page boundary of the file
// (or all of it): nothing, FIRST's bytes exactly, or HEAD's too. Records
// of release 0.1 cover first_span bytes whatever BEGUN is; the rules take
// either.
inline std::size_t first_length(std::int64_t begun, std::int64_t length) {
  const std::int64_t from = head_from(begun, length);
  if (from > begun) return static_cast<std::size_t>(from - begun);
  return static_cast<std::size_t>(std::min(length, static_cast<std::int64_t>(head_span)));
}

// A state's fields: `width` bytes each, least significant first.
inline void put_field(std::string &b, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
}
// Reads the field of `width` bytes at `at` (within `bytes`) and moves past it.
inline std::uint64_t take_field(std::string_view bytes, std::size_t &at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i)
    v |= std::uint64_t{static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)])}
         << (8 * i);
  at += static_cast<std::size_t>(width);
  return v;
}

inline std::string bytes_of(const record_v3 &s) {
  std::string b(state_tag);
  b += s.kind == record_v3::complete ? 'c' : s.kind == record_v3::moving ? 'm' : 'w';
  auto put = [&b](std::uint64_t v, int width) { put_field(b, v, width); };
  put(s.file, 4);
  put(static_cast<std::uint64_t>(s.start), 8);
  put(static_cast<std::uint64_t>(s.begun), 8);
  put(s.length, 4);
  put(s.before, 4);
  put(s.first, 4);
  for (const std::uint64_t v : {s.done, s.kind == record_v3::moving ? s.moved : s.whole, s.head})
    put(v, 8);
  return b;
}

// The state a value gives; kind none unless it is exactly this layout's
// form, with START <= BEGUN and END within the range of a file's size.
inline record_v3 parse_state(std::string_view bytes) {
  const record_v3 no_state;
  if (bytes.size() != state_length || !bytes.starts_with(state_tag)) return no_state;
  record_v3 s;
  switch (bytes[state_tag.size()]) {
    case 'w':
      s.kind = record_v3::writing;
      break;
    case 'c':
      s.kind = record_v3::complete;
      break;
    case 'm':
      s.kind = record_v3::moving;
      break;
    default:
      return no_state;
  }
  std::size_t at = state_tag.size() + 1;
  auto get = [&bytes, &at](int width) { return take_field(bytes, at, width); };
  s.file = static_cast<std::uint32_t>(get(4));
  const std::uint64_t start = get(8);
  const std::uint64_t begun = get(8);
  s.length = static_cast<std::uint32_t>(get(4));
  s.before = static_cast<std::uint32_t>(get(4));
  s.first = static_cast<std::uint32_t>(get(4));
  s.done = get(8);
  (s.kind == record_v3::moving ? s.moved : s.whole) = get(8);
  s.head = get(8);
  constexpr auto most = static_cast<std::uint64_t>(INT64_MAX) - UINT32_MAX;
  if (start > most || begun > most || begun < start) return no_state;
  s.start = static_cast<std::int64_t>(start);
  s.begun = static_cast<std::int64_t>(begun);
  if (s.kind == record_v3::moving && s.moved > s.length) return no_state;
  return s;
}

// --- Layout 4: a delivery's states, exact to the page, with one sync ---
//
// A delivery writes its message in pieces and syncs once, at its end. What
// a crash leaves of it is then decided page by page, at the granularity at
// which the kernel leaves a write: a kill stops a write between two of the
// file's pages (and every write before it is all there, in the system's
// cache), a power cut keeps any of the pages written since the last sync
// and leaves the rest as holes, read as NUL bytes. So each state names
// every page of the write under way by its own digest, and binds what came
// before by a digest of those pages' digests, each computed where the file's
// pages begin and end.
//
// The state, in binary (52 bytes and 4 a page, at most 1,076, which an
// ext4 attribute block holds; a message of a page or two keeps it inside
// an ext4 inode of 256 bytes):
//   "gU4" K FILE START BEGUN LENGTH BEFORE FIRST DONE WHOLE PAGE...
// K is one byte; FILE, LENGTH, BEFORE, FIRST and each PAGE 4 bytes, the
// others 8, least significant first. FILE is the low half of the
// mailbox's file number, BEFORE the low half of the digest of the (up to
// before_span) bytes just before START, FIRST that of the message's bytes
// up to the first page boundary after START, once BEGUN has passed it
// (else 0): what tells the message's own bytes, cut short by a power cut,
// from a text another program wrote there.
//   K = w: the message is being written from START. The writes before
//     this one reached BEGUN, and DONE is the page chain (page_chain) of
//     START..BEGUN. The write under way appends LENGTH bytes at BEGUN, to
//     END = BEGUN + LENGTH; WHOLE is the page chain of START..END as it is
//     meant to be, and PAGE, one for each piece of BEGUN..END between the
//     file's page boundaries, the low half of that piece's digest. A write
//     never reaches past the next multiple of write_span after BEGUN.
//   K = c: all of the message is written: as w, for its last write, and
//     once it is synced the message START..END is delivered.
// (Moves and cuts of a settle keep layout 3's states.)

// The file's pages, as the states split the bytes.
inline constexpr std::int64_t page_size = 4096;
// Where a write's state ends: at the next multiple of this after BEGUN, so
// that a state names at most most_pages pages. Long enough that the states
// and writes of a large message cost little beside its bytes.
inline constexpr std::int64_t write_span = std::int64_t{1024} * 1024;
inline constexpr std::size_t most_pages = static_cast<std::size_t>(write_span / page_size);

// How many pieces from..to has between the file's page boundaries.
constexpr std::size_t pieces_in(std::int64_t from, std::int64_t to) {
  if (to <= from) return 0;
  return static_cast<std::size_t>((to - 1) / page_size - from / page_size + 1);
}

// The digest of bytes as the chain of their pages': the bytes split at the
// file's page boundaries (the first piece from where they begin), each
// piece digested on its own, and the pieces' 8-byte values digested in
// order. One pass over the bytes gives both the chain and each page's
// digest, which the states name.
class page_chain {
 public:
  explicit page_chain(std::int64_t from = 0) : at_(from) {}

  // The digest of the first piece (from where the chain began to the first
  // page boundary), once it is complete; else 0.
  [[nodiscard]] std::uint64_t first_piece() const { return first_; }

  // Adds `n` bytes that lie within one page; returns the digest of that
  // page's piece so far (from its boundary, or from where the chain began).
  std::uint64_t add_within_page(const char *p, std::size_t n) {
    page_.add(p, n);
    at_ += static_cast<std::int64_t>(n);
    const std::uint64_t v = page_.value();
    if (at_ % page_size == 0) {
      if (chain_.length() == 0) first_ = v;
      put(chain_, v);
      page_ = digest();
    }
    return v;
  }

  void add(const char *p, std::size_t n) {
    while (n > 0) {
      const auto k = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(n), room_in_page()));
      (void)add_within_page(p, k);
      p += k;
      n -= k;
    }
  }

  // The bytes left in the page the next byte falls in.
  [[nodiscard]] std::int64_t room_in_page() const { return page_size - at_ % page_size; }
  [[nodiscard]] std::int64_t at() const { return at_; }

  [[nodiscard]] std::uint64_t value() const {
    digest d = chain_;
    if (page_.length() > 0) put(d, page_.value());
    return d.value();
  }

 private:
  static void put(digest &d, std::uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    d.add(b, sizeof b);
  }

  std::int64_t at_;
  digest chain_;
  digest page_;
  std::uint64_t first_ = 0;
};

struct record_v4 {
  enum kind_t { none, writing, complete };
  kind_t kind = none;
  std::uint32_t file = 0;
  std::int64_t start = 0;
  std::int64_t begun = 0;
  std::uint32_t length = 0;
  std::uint32_t before = 0;
  std::uint32_t first = 0;
  std::uint64_t done = 0;
  std::uint64_t whole = 0;
  std::array<std::uint32_t, most_pages> pages{};
  [[nodiscard]] std::int64_t end() const { return begun + length; }
  [[nodiscard]] std::size_t page_count() const { return pieces_in(begun, end()); }
};

inline constexpr std::string_view delivery_tag = "gU4";
inline constexpr std::size_t delivery_header =
    delivery_tag.size() + 1 + 4 + 8 + 8 + 4 + 4 + 4 + 8 + 8;
inline constexpr std::size_t longest_delivery_state = delivery_header + 4 * most_pages;

// Where a write that begins at `at` may reach at most.
constexpr std::int64_t write_span_end(std::int64_t at) {
  return (at / write_span + 1) * write_span;
}

inline std::string bytes_of(const record_v4 &s) {
  std::string b(delivery_tag);
  b += s.kind == record_v4::complete ? 'c' : 'w';
  auto put = [&b](std::uint64_t v, int width) { put_field(b, v, width); };
  put(s.file, 4);
  put(static_cast<std::uint64_t>(s.start), 8);
  put(static_cast<std::uint64_t>(s.begun), 8);
  put(s.length, 4);
  put(s.before, 4);
  put(s.first, 4);
  put(s.done, 8);
  put(s.whole, 8);
  for (std::size_t i = 0; i < s.page_count() && i < most_pages; ++i) put(s.pages[i], 4);
  return b;
}

// The state a value gives; kind none unless it is exactly this layout's
// form: START <= BEGUN, a write of at least one byte within its span, and
// a PAGE for each of its pieces.
inline record_v4 parse_delivery_state(std::string_view bytes) {
  const record_v4 no_state;
  if (bytes.size() < delivery_header || !bytes.starts_with(delivery_tag)) return no_state;
  record_v4 s;
  switch (bytes[delivery_tag.size()]) {
    case 'w':
      s.kind = record_v4::writing;
      break;
    case 'c':
      s.kind = record_v4::complete;
      break;
    default:
      return no_state;
  }
  std::size_t at = delivery_tag.size() + 1;
  auto get = [&bytes, &at](int width) { return take_field(bytes, at, width); };
  s.file = static_cast<std::uint32_t>(get(4));
  const std::uint64_t start = get(8);
  const std::uint64_t begun = get(8);
  s.length = static_cast<std::uint32_t>(get(4));
  s.before = static_cast<std::uint32_t>(get(4));
  s.first = static_cast<std::uint32_t>(get(4));
  s.done = get(8);
  s.whole = get(8);
  constexpr auto most = static_cast<std::uint64_t>(INT64_MAX) - 2 * write_span;
  if (start > most || begun > most || begun < start || s.length == 0) return no_state;
  s.start = static_cast<std::int64_t>(start);
  s.begun = static_cast<std::int64_t>(begun);
  if (s.end() > write_span_end(s.begun)) return no_state;
  const std::size_t n = s.page_count();
  if (bytes.size() != delivery_header + 4 * n) return no_state;
  for (std::size_t i = 0; i < n; ++i) s.pages[i] = static_cast<std::uint32_t>(get(4));
  return s;
}

}  // namespace os::undo
