// The undo record's rules (see mailbox/undo_rules.h). Every byte a record
// claims is checked against a digest it holds before anything is cut or
// moved: a record whose bytes are not as it says claims nothing, so text
// another program wrote (after a kill, after emptying the mailbox, after
// cutting it back) is never taken for a killed delivery's.
#include "mailbox/undo_rules.h"

#include <algorithm>
#include <cerrno>

#include "mailbox/undo_layouts.h"

namespace os::undo {

namespace {

// Reads and moves go through this buffer in pieces.
constexpr std::size_t piece = std::size_t{256} * 1024;
char buffer[piece];

// Reads exactly `n` bytes at `at`; `short_read` when the file ends first.
error read_exactly(mailbox_file &f, char *buf, std::size_t n, std::int64_t at, bool &short_read) {
  std::size_t got = 0;
  short_read = false;
  if (const error e = f.read_at(buf, n, at, got); e.failed()) return e;
  short_read = got < n;
  return {};
}

// Adds the bytes from..to of the file to `d`; `short_read` when the file
// ends before `to`.
error add_range(mailbox_file &f, std::int64_t from, std::int64_t to, digest &d, bool &short_read) {
  short_read = false;
  while (from < to) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(to - from, piece));
    if (const error e = read_exactly(f, buffer, n, from, short_read); e.failed() || short_read)
      return e;
    d.add(buffer, n);
    from += static_cast<std::int64_t>(n);
  }
  return {};
}

// Whether the `n` bytes at `a` are the same as the `n` bytes at `b`.
error ranges_alike(mailbox_file &f, std::int64_t a, std::int64_t b, std::int64_t n, bool &same) {
  constexpr std::size_t half = piece / 2;
  same = true;
  while (same && n > 0) {
    const auto k = static_cast<std::size_t>(std::min<std::int64_t>(n, half));
    bool short_a = false, short_b = false;
    if (const error e = read_exactly(f, buffer, k, a, short_a); e.failed()) return e;
    if (const error e = read_exactly(f, buffer + half, k, b, short_b); e.failed()) return e;
    same = !short_a && !short_b && std::equal(buffer, buffer + k, buffer + half);
    a += static_cast<std::int64_t>(k);
    b += static_cast<std::int64_t>(k);
    n -= static_cast<std::int64_t>(k);
  }
  return {};
}

// Whether the bytes from..to have the digest `value`.
error range_is(mailbox_file &f, std::int64_t from, std::int64_t to, std::uint64_t value,
               bool &matches) {
  digest d;
  bool short_read = false;
  matches = false;
  if (const error e = add_range(f, from, to, d, short_read); e.failed()) return e;
  matches = !short_read && d.value() == value;
  return {};
}

// The text a move carries, as it stands after `moved` of its bytes went
// down: start..start+moved, then begun+moved..begun+length.
error moving_text_is(mailbox_file &f, const record_v3 &m, bool &matches) {
  digest d;
  bool short_read = false;
  matches = false;
  const auto moved = static_cast<std::int64_t>(m.moved);
  if (const error e = add_range(f, m.start, m.start + moved, d, short_read);
      e.failed() || short_read)
    return e;
  if (const error e = add_range(f, m.begun + moved, m.end(), d, short_read);
      e.failed() || short_read)
    return e;
  matches = d.value() == m.done;
  return {};
}

// Whether the bytes from..to are all NUL bytes: blocks a file system had
// allocated and sized but not yet written when the power went. Never text
// a program wrote, so they are the killed delivery's (gulpit itself never
// writes a NUL byte that its message did not hold).
error all_zeros(mailbox_file &f, std::int64_t from, std::int64_t to, bool &zeros) {
  zeros = from < to;
  while (zeros && from < to) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(to - from, piece));
    bool short_read = false;
    if (const error e = read_exactly(f, buffer, n, from, short_read); e.failed()) return e;
    zeros = !short_read && std::all_of(buffer, buffer + n, [](char c) { return c == '\0'; });
    from += static_cast<std::int64_t>(n);
  }
  return {};
}

// How far the bytes of the write a state says is under way reach: END,
// or the file's end before it, when the write began (HEAD's bytes are
// there, or FIRST's, or what stands there is only NUL bytes, blocks a
// file system sized but had not yet written when the power went); BEGUN
// when it never began. A kill inside a write stops it at a page boundary
// of the file, so a write that began mid-page and was stopped at its
// first boundary left exactly FIRST's bytes (this build's FIRST reaches
// that boundary): when what follows them is neither HEAD's bytes nor
// holes, it is another program's text, appended after the kill, and the
// part ends at the boundary.
// Whether the bytes s.begun..to are there and FIRST is (the low half of)
// their digest.
error first_is(mailbox_file &f, const record_v3 &s, const file_facts &now, std::int64_t to,
               bool &matches) {
  matches = false;
  if (now.size < to) return {};
  digest d;
  bool short_read = false;
  if (const error e = add_range(f, s.begun, to, d, short_read); e.failed()) return e;
  matches = !short_read && static_cast<std::uint32_t>(d.value()) == s.first;
  return {};
}

error write_reach(mailbox_file &f, const record_v3 &s, const file_facts &now, std::int64_t &ours) {
  ours = s.begun;
  if (s.length == 0) return {};
  const std::int64_t upto = std::min(now.size, s.end());
  const std::int64_t from = head_from(s.begun, s.length);
  const std::int64_t head_end = from + std::min<std::int64_t>(s.end() - from, head_span);
  bool matches = false;
  if (now.size >= head_end) {
    if (const error e = range_is(f, from, head_end, s.head, matches); e.failed()) return e;
    if (matches) {
      ours = upto;
      return {};
    }
  }
  // Cut short before HEAD's bytes, or stopped at the first boundary: its
  // first bytes up to that boundary (this build's FIRST).
  const auto first_end = s.begun + static_cast<std::int64_t>(first_length(s.begun, s.length));
  if (const error e = first_is(f, s, now, first_end, matches); e.failed()) return e;
  if (matches) {
    ours = upto;
    if (from == s.begun || now.size == from) return {};
    bool holes = false;
    if (const error e = all_zeros(f, from, std::min(now.size, head_end), holes); e.failed())
      return e;
    if (!holes) ours = from;
    return {};
  }
  // Or the first first_span of them (0.1's FIRST).
  const std::int64_t first_end_01 = s.begun + std::min<std::int64_t>(s.length, first_span);
  if (const error e = first_is(f, s, now, first_end_01, matches); e.failed()) return e;
  if (matches) {
    ours = upto;
    return {};
  }
  // Holes where its first bytes and HEAD's should be: pages a file system
  // had sized but not yet written when the power went, whatever of its
  // later pages reached the disk (another program's text never begins
  // with a page of NUL bytes).
  bool zeros = false;
  if (const error e = all_zeros(f, s.begun, std::min(upto, head_end), zeros); e.failed()) return e;
  if (zeros) ours = upto;
  return {};
}

// A move under way: the text must still be all there, in its two pieces.
error judge_move(mailbox_file &f, const record_v3 &s, const file_facts &now, judgement &j) {
  bool intact = false;
  if (now.size < s.end()) return {};
  if (const error e = moving_text_is(f, s, intact); e.failed() || !intact) return e;
  if (s.moved == s.length) {
    // All of it moved, and only the cut left: but only while the text's
    // source is still there after its copy. The copy never reaches the
    // source's last min(gap, length) bytes; once the cut is made, what
    // stands there is newer text, which a resumed move would take in and
    // move down over the text it follows.
    const std::int64_t tail = std::min<std::int64_t>(s.begun - s.start, s.length);
    bool same = false;
    if (const error e = ranges_alike(f, s.start + s.length - tail, s.end() - tail, tail, same);
        e.failed() || !same)
      return e;
  }
  j.action = judgement::resume;
  j.moving = s;
  return {};
}

// A delivery's writes, checked in the order they were made.
error judge_writes(mailbox_file &f, const record_v3 &s, const file_facts &now, judgement &j) {
  // The writes before this one are on the disk: their bytes must be as
  // the record says, or someone has cut or rewritten the mailbox since,
  // and what is there now is not ours.
  if (now.size < s.begun) return {};
  digest d;
  bool short_read = false;
  if (const error e = add_range(f, s.start, s.begun, d, short_read); e.failed() || short_read)
    return e;
  if (d.value() != s.done) return {};
  // All of this write there, checked over every byte of the message?
  bool whole = false;
  if (now.size >= s.end()) {
    if (const error e = add_range(f, s.begun, s.end(), d, short_read); e.failed()) return e;
    whole = !short_read && d.value() == s.whole;
  }
  if (whole && s.kind == record_v3::complete) {
    j.action = judgement::keep;
    return {};
  }
  // How far the killed delivery's bytes reach. Its last write appends at
  // BEGUN: when its first bytes are there, the write began, and the bytes
  // to END (or to the end of the file) are its own; when they are not, it
  // never began, and what follows BEGUN is another program's.
  std::int64_t ours = s.begun;
  if (whole) {
    ours = s.end();
  } else {
    if (const error e = write_reach(f, s, now, ours); e.failed()) return e;
  }
  if (ours == s.start) return {};
  j.ours_end = ours;
  j.action = ours >= now.size ? judgement::cut : judgement::move;
  return {};
}

// Whether a state of file number `file` (its low half) from `start`,
// after bytes whose digest's low half is `before`, is bound to this file
// and the text before its start: a record that came with a copy of the
// file, or outlived an emptying or a rewrite of it, is bound to other
// bytes.
error bound_here(mailbox_file &f, std::uint32_t file, std::int64_t start, std::uint32_t before,
                 const file_facts &now, bool &bound) {
  bound = false;
  if (file != static_cast<std::uint32_t>(now.id) || now.size < start) return {};
  std::uint64_t there = 0;
  if (const error e = digest_before(f, start, there); e.failed()) return e;
  bound = static_cast<std::uint32_t>(there) == before;
  return {};
}

// The page chain (page_chain) of the bytes from..to; `short_read` when the
// file ends before `to`.
error chain_of(mailbox_file &f, std::int64_t from, std::int64_t to, std::uint64_t &value,
               bool &short_read) {
  page_chain c(from);
  short_read = false;
  while (from < to) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(to - from, piece));
    if (const error e = read_exactly(f, buffer, n, from, short_read); e.failed() || short_read)
      return e;
    c.add(buffer, n);
    from += static_cast<std::int64_t>(n);
  }
  value = c.value();
  return {};
}

// Whether the bytes from..to hold a NUL byte: what a power cut leaves of
// pages that never reached the disk, or reached it before the rest of
// their bytes were written (a torn page: its tail, or a sector of it,
// NUL). Mail text that other programs write holds none, and this is asked
// only of bytes that are not as the state says, which after a kill they
// always are.
error has_hole(mailbox_file &f, std::int64_t from, std::int64_t to, bool &hole) {
  hole = false;
  while (!hole && from < to) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(to - from, piece));
    bool short_read = false;
    if (const error e = read_exactly(f, buffer, n, from, short_read); e.failed()) return e;
    if (short_read) return {};
    hole = std::find(buffer, buffer + n, '\0') != buffer + n;
    from += static_cast<std::int64_t>(n);
  }
  return {};
}

// How far the write a delivery's state says is under way reaches, page by
// page: each of its pieces that the file holds whole is the delivery's
// when its digest is the state's, or when it holds a NUL byte (a hole or
// a torn page a power cut left); the first that is neither, or that the
// file ends inside, begins another program's text. A kill stops a write only at a
// page boundary, so what is left of it is those pieces exactly; text
// appended after it begins on one.
error write_reach_by_page(mailbox_file &f, const record_v4 &s, std::int64_t size,
                          std::int64_t &ours) {
  ours = s.begun;
  const std::int64_t upto = std::min(size, s.end());
  std::size_t i = 0;
  for (std::int64_t at = s.begun; at < upto; ++i) {
    const std::int64_t to = std::min(s.end(), (at / page_size + 1) * page_size);
    if (to > upto) return {};  // the file ends inside it: not a place a kill leaves
    const auto k = static_cast<std::size_t>(to - at);
    bool short_read = false;
    if (const error e = read_exactly(f, buffer, k, at, short_read); e.failed() || short_read)
      return e;
    digest d;
    d.add(buffer, k);
    if (static_cast<std::uint32_t>(d.value()) != s.pages[i] &&
        std::find(buffer, buffer + k, '\0') == buffer + k)
      return {};
    at = to;
    ours = at;
  }
  return {};
}

// How far the writes before the last reach, START..BEGUN: after a kill
// all there, as DONE says. After a power cut some of their pages may be
// holes, or the file's size may not have reached them: then everything of
// them that is left is the delivery's, nobody having written under the
// lock since. Bytes that are neither (another program cut the file back
// and wrote) claim nothing: `ours` stays at START.
error writes_before_reach(mailbox_file &f, const record_v4 &s, std::int64_t size,
                          std::int64_t &ours) {
  ours = s.start;
  bool short_read = false;
  bool hole = false;
  if (size < s.begun) {
    // FIRST's bytes, when the file and BEGUN reach past them, tell the
    // message cut short from another text; holes tell a power cut.
    const std::int64_t first_end = (s.start / page_size + 1) * page_size;
    bool first = false;
    if (size >= first_end && s.begun >= first_end) {
      digest d;
      if (const error e = add_range(f, s.start, first_end, d, short_read); e.failed()) return e;
      first = static_cast<std::uint32_t>(d.value()) == s.first;
    }
    if (!first) {
      if (const error e = has_hole(f, s.start, size, hole); e.failed() || !hole) return e;
    }
    ours = size;
    return {};
  }
  std::uint64_t chain = 0;
  if (const error e = chain_of(f, s.start, s.begun, chain, short_read); e.failed()) return e;
  if (chain != s.done) {
    if (const error e = has_hole(f, s.start, s.begun, hole); e.failed() || !hole) return e;
  }
  ours = s.begun;
  return {};
}

// 2a. A delivery's state of layout 4: bound to its file and to the text
// before its start, then its claims checked page by page in the order
// they were made.
error judge_delivery(mailbox_file &f, const record_v4 &s, const file_facts &now, judgement &j) {
  j.start = s.start;
  j.size = now.size;
  bool bound = false;
  if (const error e = bound_here(f, s.file, s.start, s.before, now, bound); e.failed() || !bound)
    return e;
  if (s.kind == record_v4::complete && now.size >= s.end()) {
    bool short_read = false;
    std::uint64_t chain = 0;
    if (const error e = chain_of(f, s.start, s.end(), chain, short_read); e.failed()) return e;
    if (!short_read && chain == s.whole) {
      j.action = judgement::keep;
      return {};
    }
  }
  std::int64_t ours = s.start;
  if (const error e = writes_before_reach(f, s, now.size, ours); e.failed()) return e;
  if (ours == s.begun && now.size > s.begun) {
    if (const error e = write_reach_by_page(f, s, now.size, ours); e.failed()) return e;
  }
  if (ours == s.start) return {};
  j.ours_end = ours;
  j.action = ours >= now.size ? judgement::cut : judgement::move;
  return {};
}

// 2a. A settle's state of layout 3 (or a delivery's of release 0.2): bound to its file and to the
// text before its start, then its claims checked in the order they were made.
error judge_state(mailbox_file &f, const record_v3 &s, const file_facts &now, judgement &j) {
  j.start = s.start;
  j.size = now.size;
  bool bound = false;
  if (const error e = bound_here(f, s.file, s.start, s.before, now, bound); e.failed() || !bound)
    return e;

  if (s.kind == record_v3::moving) return judge_move(f, s, now, j);
  return judge_writes(f, s, now, j);
}

// The record goes once what it guarded is on the disk. A file that takes
// no changes to its attributes (append-only) keeps it: what it claims is
// checked again, and found to claim nothing, by the next run.
error remove_settled(mailbox_file &f) {
  const error e = f.remove_record();
  if (e.kind == error::append_only || e.kind == error::no_record) return {};
  return e;
}

// A writer that takes no lock may have appended while text was moved: its
// text moves down as well, under a state that takes it in (`more`). More
// than the state can count fails the move, which then cuts nothing.
error take_in_what_came_meanwhile(mailbox_file &f, record_v3 &m, bool &more) {
  more = false;
  file_facts now;
  if (const error e = f.facts(now); e.failed()) return e;
  if (now.size <= m.end()) return {};
  const std::int64_t extra = now.size - m.end();
  if (extra > static_cast<std::int64_t>(UINT32_MAX - m.length)) return {error::other, EFBIG};
  digest d;
  bool short_read = false;
  if (const error e = add_range(f, m.start, m.start + m.length, d, short_read); e.failed())
    return e;
  if (const error e = add_range(f, m.end(), now.size, d, short_read); e.failed()) return e;
  m.done = d.value();
  m.length += static_cast<std::uint32_t>(extra);
  more = true;
  if (const error e = f.set_record(bytes_of(m)); e.failed()) return e;
  return f.sync();
}

// Whether the piece of `n` bytes in the first half of `buffer` that was
// just written at `to` is there, in a file that was `size` bytes
// long: a file system may carry an in-place write out as an append (a
// FUSE file system that opens every file for appending). Such a copy at
// the end is cut off again, so that no later step takes it for text that
// came meanwhile, and the move stops, its state as it was: the next run
// finds it as this one did, and stops there too while the file system
// does so.
error landed(mailbox_file &f, std::size_t n, std::int64_t to, std::int64_t size) {
  char *const back = buffer + piece / 2;
  file_facts now;
  if (const error e = f.facts(now); e.failed()) return e;
  bool short_read = false;
  if (now.size == size + static_cast<std::int64_t>(n)) {
    if (const error e = read_exactly(f, back, n, size, short_read); e.failed()) return e;
    if (!short_read && std::equal(buffer, buffer + n, back)) {
      if (const error e = f.truncate(size); e.failed()) return e;
      if (const error e = f.sync(); e.failed()) return e;
      return {error::misplaced, 0};
    }
  }
  if (const error e = read_exactly(f, back, n, to, short_read); e.failed()) return e;
  if (short_read || !std::equal(buffer, buffer + n, back)) return {error::misplaced, 0};
  return {};
}

// One piece of a move, at most `gap` bytes from where it stands: copied
// down, on the disk, then counted in the state.
error move_piece(mailbox_file &f, record_v3 &m, std::int64_t gap) {
  const auto n = static_cast<std::size_t>(std::min<std::int64_t>(
      {gap, static_cast<std::int64_t>(piece / 2), static_cast<std::int64_t>(m.length - m.moved)}));
  const auto from = m.begun + static_cast<std::int64_t>(m.moved);
  bool short_read = false;
  if (const error e = read_exactly(f, buffer, n, from, short_read); e.failed()) return e;
  if (short_read) return {error::other, 0};
  const auto to = m.start + static_cast<std::int64_t>(m.moved);
  file_facts before;
  if (const error e = f.facts(before); e.failed()) return e;
  if (const error e = f.write_at(buffer, n, to); e.failed()) return e;
  if (const error e = landed(f, n, to, before.size); e.failed()) return e;
  if (const error e = f.sync_data(); e.failed()) return e;
  m.moved += n;
  // The state on the disk before the next piece lands where this one's
  // source was: a sync of the data alone leaves the attribute.
  if (const error e = f.set_record(bytes_of(m)); e.failed()) return e;
  return f.sync();
}

// The state that claims every byte from `to` to the end of the file of
// `size` bytes (number `file`), as a write that appended them would have
// said: all there, each claim checked as any write's.
error claim_to_end(mailbox_file &f, std::uint32_t file, std::int64_t to, std::int64_t size,
                   record_v3 &w) {
  std::uint64_t before = 0;
  if (const error e = digest_before(f, to, before); e.failed()) return e;
  w = harmless(file, to, before);
  w.length = static_cast<std::uint32_t>(size - to);
  const std::int64_t first_end = to + static_cast<std::int64_t>(first_length(to, w.length));
  const std::int64_t from = head_from(to, w.length);
  const std::int64_t head_end = from + std::min<std::int64_t>(size - from, head_span);
  digest first, head, whole;
  bool short_read = false;
  if (const error e = add_range(f, to, first_end, first, short_read); e.failed() || short_read)
    return short_read ? error{error::other, 0} : e;
  if (const error e = add_range(f, from, head_end, head, short_read); e.failed() || short_read)
    return short_read ? error{error::other, 0} : e;
  if (const error e = add_range(f, to, size, whole, short_read); e.failed() || short_read)
    return short_read ? error{error::other, 0} : e;
  w.first = static_cast<std::uint32_t>(first.value());
  w.head = head.value();
  w.whole = whole.value();
  return {};
}

// Cuts the file of `size` bytes (number `file`) back to `to`, on the disk.
// A file system may refuse a cut half-way: btrfs over its quota fills the
// page the new end falls in with NUL bytes from there on, then fails
// (EDQUOT). Where `to` is inside a page, a state that claims every byte
// from `to` on is set first, then the file is cut to that page's end (a
// cut on a page boundary zeroes nothing), then to `to`: after a refusal
// that zeroed them, the next run finds the bytes left by that state (NUL
// bytes where its first ones should be) and finishes the cut; a kill
// between the steps leaves a state that judges the same.
error cut_in_steps(mailbox_file &f, std::uint32_t file, std::int64_t to, std::int64_t size) {
  const auto page = static_cast<std::int64_t>(head_span);
  const std::int64_t boundary = (to + page - 1) / page * page;
  // (Where the claim cannot be set, an append-only file or no room for
  // it, the cut is made in one step, as it always was.)
  bool claimed = false;
  if (boundary > to && size > to && size - to <= static_cast<std::int64_t>(UINT32_MAX)) {
    record_v3 w;
    if (const error e = claim_to_end(f, file, to, size, w); e.failed()) return e;
    claimed = !f.set_record(bytes_of(w)).failed();
  }
  if (claimed) {
    if (const error e = f.sync(); e.failed()) return e;
    if (boundary < size) {
      if (const error e = f.truncate(boundary); e.failed()) return e;
      if (const error e = f.sync(); e.failed()) return e;
    }
  }
  if (const error e = f.truncate(to); e.failed()) return e;
  // Once the cut is made, the claim goes at once, before its sync: left
  // on a file that ends at `to`, it would claim a text appended later
  // that begins as the bytes cut did. (The record that claims nothing in
  // its place; it is removed after the sync either way.)
  if (claimed) {
    std::uint64_t before = 0;
    if (const error e = digest_before(f, to, before); e.failed()) return e;
    (void)f.set_record(bytes_of(harmless(file, to, before)));  // else removed after the sync
  }
  return f.sync();
}

// The steps of a cut are one to a terminating signal: one that comes
// meanwhile waits for their end, and so never finds the file between two
// of them (a kill may, and the state set first judges that the same).
error cut_back_to(mailbox_file &f, std::uint32_t file, std::int64_t to, std::int64_t size) {
  hold_signals();
  const error e = cut_in_steps(f, file, to, size);
  release_signals();
  return e;
}

// 2c. Moves the text m.begun..m.end() down to m.start, from m.moved on.
// Each piece is at most as long as the gap between the two places, so a
// piece never lands on bytes still to be read; each is on the disk before
// the state says it moved, so a run killed or cut off anywhere resumes
// from the state and finds every byte it still needs.
error move_down(mailbox_file &f, record_v3 m) {
  const std::int64_t gap = m.begun - m.start;
  // Bounded: a writer that keeps appending without the lock all the while
  // stops the move (its state stays, and the next run goes on from it).
  for (int rounds = 0;; ++rounds) {
    while (m.moved < m.length) {
      if (const error e = move_piece(f, m, gap); e.failed()) return e;
    }
    bool more = false;
    if (rounds == 64) return {error::other, EAGAIN};
    if (const error e = take_in_what_came_meanwhile(f, m, more); e.failed()) return e;
    if (!more) break;
  }
  // The one step that a writer without the lock can meet: what it appends
  // between the look just taken and this cut is lost. The two follow each
  // other directly.
  file_facts now;
  if (const error e = f.facts(now); e.failed()) return e;
  return cut_back_to(f, m.file, m.start + m.length, now.size);
}

// Starts the move of the text at j.ours_end..j.size down to j.start.
error start_move(mailbox_file &f, const judgement &j, const file_facts &now) {
  const std::int64_t length = j.size - j.ours_end;
  if (length > static_cast<std::int64_t>(UINT32_MAX)) return {error::other, 0};
  record_v3 m;
  m.kind = record_v3::moving;
  m.file = static_cast<std::uint32_t>(now.id);
  m.start = j.start;
  m.begun = j.ours_end;
  m.length = static_cast<std::uint32_t>(length);
  std::uint64_t before = 0;
  if (const error e = digest_before(f, j.start, before); e.failed()) return e;
  m.before = static_cast<std::uint32_t>(before);
  digest d;
  bool short_read = false;
  if (const error e = add_range(f, m.begun, m.end(), d, short_read); e.failed()) return e;
  if (short_read) return {error::other, 0};
  m.done = d.value();
  m.moved = 0;
  if (const error e = f.set_record(bytes_of(m)); e.failed()) return e;
  if (const error e = f.sync(); e.failed()) return e;
  return move_down(f, m);
}

}  // namespace

error digest_before(mailbox_file &f, std::int64_t start, std::uint64_t &value) {
  const auto n = static_cast<std::size_t>(std::min<std::int64_t>(start, before_span));
  char buf[before_span];
  bool short_read = false;
  if (const error e = read_exactly(f, buf, n, start - static_cast<std::int64_t>(n), short_read);
      e.failed())
    return e;
  if (short_read) return {error::other, 0};
  digest d;
  d.add(buf, n);
  value = d.value();
  return {};
}

record_v3 harmless(std::uint32_t file, std::int64_t start, std::uint64_t before) {
  record_v3 s;
  s.kind = record_v3::writing;
  s.file = file;
  s.start = start;
  s.begun = start;
  s.length = 0;
  s.before = static_cast<std::uint32_t>(before);
  s.first = static_cast<std::uint32_t>(digest().value());
  s.done = s.whole = s.head = digest().value();
  return s;
}

error judge(mailbox_file &f, std::string_view value, const file_facts &now, judgement &j) {
  j = judgement{};
  j.size = now.size;
  if (const record_v4 d = parse_delivery_state(value); d.kind != record_v4::none)
    return judge_delivery(f, d, now, j);
  const record_v3 s = parse_state(value);
  if (s.kind != record_v3::none) return judge_state(f, s, now, j);
  // 2b. A record of an earlier layout, by its own version's rules
  // (mailbox/undo_layouts.cc); anything else claims nothing.
  return judge_earlier_layout(f, value, now, j);
}

error carry_out(mailbox_file &f, const judgement &j, std::int64_t &size, bool &settled) {
  size = j.size;
  settled = false;
  file_facts now;
  switch (j.action) {
    case judgement::forget:
    case judgement::leave:
      break;
    case judgement::keep:
      // Kept: on the disk before its record goes. A message kept from the
      // file's first byte may be as new as the file, its name not yet on
      // the disk: a delivery killed before its directory's sync.
      if (const error e = f.sync(); e.failed()) return e;
      if (j.start == 0) {
        if (const error e = f.sync_name(); e.failed()) return e;
      }
      break;
    case judgement::cut:
      // A cut that fails leaves the record as it was: the next run tries
      // again. An append-only mailbox refuses it for as long as it stays so.
      if (const error e = f.facts(now); e.failed()) return e;
      if (const error e = cut_back_to(f, static_cast<std::uint32_t>(now.id), j.start, now.size);
          e.failed())
        return e;
      size = j.start;
      break;
    case judgement::move:
    case judgement::resume:
      if (const error e = f.facts(now); e.failed()) return e;
      if (const error e =
              j.action == judgement::move ? start_move(f, j, now) : move_down(f, j.moving);
          e.failed())
        return e;
      if (const error e = f.facts(now); e.failed()) return e;
      size = now.size;
      break;
  }
  settled = true;
  return remove_settled(f);
}

view reader_view(const judgement &j) {
  switch (j.action) {
    case judgement::cut:
    case judgement::move:
      return {j.start, j.ours_end};
    case judgement::resume: {
      const auto moved = static_cast<std::int64_t>(j.moving.moved);
      return {j.start + moved, j.moving.begun + moved};
    }
    default:
      return {j.size, j.size};
  }
}

}  // namespace os::undo
