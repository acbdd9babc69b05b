// The record's layouts across versions (see mailbox/undo_layouts.h). The rules
// for the earlier layouts are those their versions settled by: layout 1
// with 0.1's first builds, layout 2 with the builds after it, each judged
// only by the claims it holds a check for.
#include "mailbox/undo_layouts.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <initializer_list>

#include "mailbox/undo_record.h"
#include "mailbox/undo_record_old.h"

namespace os::undo {

namespace {

// The layouts this version knows, by tag. A later layout's tag is either
// form's with another number.
constexpr std::string_view text_tag_start = "gulpit-undo ";
constexpr std::string_view binary_tag_start = "gU";

bool starts_with_any(std::string_view value, std::initializer_list<std::string_view> tags) {
  return std::any_of(tags.begin(), tags.end(),
                     [value](std::string_view t) { return value.starts_with(t); });
}

// The layout number a value's tag gives, as written: "gulpit-undo N " or
// "gU" and one digit; empty when the value has neither form.
std::string_view tag_number(std::string_view value) {
  if (value.starts_with(text_tag_start)) {
    const std::string_view rest = value.substr(text_tag_start.size());
    const std::size_t digits = rest.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos || rest[digits] != ' ') return {};
    return rest.substr(0, digits);
  }
  if (value.size() > binary_tag_start.size() && value.starts_with(binary_tag_start)) {
    const char d = value[binary_tag_start.size()];
    if (d >= '0' && d <= '9') return value.substr(binary_tag_start.size(), 1);
  }
  return {};
}

// Reads exactly `n` bytes at `at`; `short_read` when the file ends first.
error read_exactly(mailbox_file &f, char *buf, std::size_t n, std::int64_t at, bool &short_read) {
  std::size_t got = 0;
  short_read = false;
  if (const error e = f.read_at(buf, n, at, got); e.failed()) return e;
  short_read = got < n;
  return {};
}

// The digest (layout 2's, the same as this layout's) of the bytes
// from..to; `short_read` when the file ends before `to`.
error digest_of(mailbox_file &f, std::int64_t from, std::int64_t to, std::uint64_t &value,
                bool &short_read) {
  static char buf[std::size_t{256} * 1024];
  digest d;
  short_read = false;
  while (from < to) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(to - from, sizeof buf));
    if (const error e = read_exactly(f, buf, n, from, short_read); e.failed() || short_read)
      return e;
    d.add(buf, n);
    from += static_cast<std::int64_t>(n);
  }
  value = d.value();
  return {};
}

// Layout 2's writes extended the file to END first (with zeros), then
// wrote the bytes in place from BEGUN. How far a killed delivery's own
// bytes reach, judged from its last stage and the size under the lock:
//   - size below END: killed before the extension; its bytes end at BEGUN
//     (or where the file ends, when that is before it);
//   - size END or more, START..END matching CHECK: all of it there;
//   - size END or more, not matching: either the write did not finish (the
//     extension's last byte, END-1, is still a zero) and the bytes to END
//     are its own, or it was killed before the extension and another
//     program's text begins at BEGUN.
error second_layout_end(mailbox_file &f, const record_v2 &st, const file_facts &now,
                        std::int64_t &end, bool &intact) {
  intact = false;
  if (now.size < st.end) {
    end = std::min(now.size, st.begun);
    return {};
  }
  end = st.end;
  std::uint64_t check = 0;
  bool short_read = false;
  if (const error e = digest_of(f, st.start, st.end, check, short_read); e.failed()) return e;
  intact = !short_read && check == st.check;
  if (intact || st.end == st.begun) return {};
  char last = 0;
  if (const error e = read_exactly(f, &last, 1, st.end - 1, short_read); e.failed()) return e;
  if (short_read || last != 0) end = st.begun;
  return {};
}

error judge_second(mailbox_file &f, const record_v2 &st, const file_facts &now, judgement &j) {
  j.start = st.start;
  // Bound to the file it was written on (all of its number), and to the
  // text before its start: a record that came with a copy, or outlived a
  // rewrite or an emptying of the mailbox, claims nothing.
  if (now.id != st.file || now.size < st.start) return {};
  std::uint64_t before = 0;
  if (const error e = digest_before(f, st.start, before); e.failed()) return e;
  if (before != st.before) return {};
  std::int64_t end = 0;
  bool intact = false;
  if (const error e = second_layout_end(f, st, now, end, intact); e.failed()) return e;
  if (st.kind == record_v2::complete && intact) {
    j.action = judgement::keep;
  } else if (end >= now.size) {
    // Its own to the end of the file: cut back.
    if (now.size > st.start) {
      j.action = judgement::cut;
      j.ours_end = now.size;
    }
  } else if (intact) {
    // Every byte of the part checked, another program's text after it.
    j.action = judgement::move;
    j.ours_end = end;
  } else if (end > st.start) {
    // Its bytes checked by nothing, and text after them: they stay.
    j.action = judgement::leave;
    j.ours_end = end;
  }
  return {};
}

error judge_first(mailbox_file &f, const record_v1 &r, const file_facts &now, judgement &j) {
  j.start = r.start;
  bool intact = false;
  if (r.complete() && now.size >= r.end) {
    const auto length = static_cast<std::uint64_t>(r.end - r.start);
    const std::size_t head_length = length < check_span ? length : check_span;
    const std::uint64_t tail_from = tail_offset(length);
    const auto tail_length = static_cast<std::size_t>(length - tail_from);
    char head[check_span], tail[check_span];
    bool short_head = false, short_tail = false;
    if (const error e = read_exactly(f, head, head_length, r.start, short_head); e.failed())
      return e;
    if (const error e = read_exactly(f, tail, tail_length,
                                     r.start + static_cast<std::int64_t>(tail_from), short_tail);
        e.failed())
      return e;
    intact = !short_head && !short_tail &&
             check_of(length, head, head_length, tail, tail_length) == r.check;
  }
  if (intact) {
    j.action = judgement::keep;
  } else if (now.size > r.start && r.complete() && now.size == r.end) {
    // All of the message's length there, and nothing after it, but its
    // bytes are not those it was written with (blocks a power cut lost).
    j.action = judgement::cut;
    j.ours_end = now.size;
  } else if (now.size > r.start) {
    // Where its part ends, nothing tells: it may reach the end of the
    // file, or be followed by another program's text.
    j.action = judgement::leave;
    j.ours_end = r.complete() ? std::min(r.end, now.size) : -1;
  }
  return {};
}

}  // namespace

layout_kind layout_of(std::string_view value) {
  if (starts_with_any(value, {state_tag, delivery_tag})) return layout_kind::current;
  if (starts_with_any(value, {tag, stage_tag, binary_tag})) return layout_kind::earlier;
  return tag_number(value).empty() ? layout_kind::not_ours : layout_kind::later;
}

std::string later_layout_tag(std::string_view value) {
  if (layout_of(value) != layout_kind::later) return {};
  const std::string_view number = tag_number(value);
  return std::string(value.starts_with(binary_tag_start) ? binary_tag_start : text_tag_start) +
         std::string(number);
}

error judge_earlier_layout(mailbox_file &f, std::string_view value, const file_facts &now,
                           judgement &j) {
  j.size = now.size;
  if (const record_v2 st = parse_stage(value); st.kind != record_v2::none)
    return judge_second(f, st, now, j);
  if (const record_v1 r = parse(value); r.valid()) return judge_first(f, r, now, j);
  return {};  // a known layout's tag, but not that layout: it claims nothing
}

}  // namespace os::undo
