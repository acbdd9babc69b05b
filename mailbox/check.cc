// gulpit --check's look at a mailbox (see mailbox/check.h): the delivery's own
// open and lock, and the record judged by the rules a delivery settles it
// by, with nothing carried out.
#include "mailbox/check.h"

#include <memory>

#include "mailbox/mailbox_file.h"
#include "mailbox/undo_layouts.h"
#include "mailbox/undo_rules.h"

namespace os {

namespace {

// The record's judgement, as check_mailbox reports it.
void report(const undo::judgement &j, mailbox_health &h) {
  h.start = j.start;
  switch (j.action) {
    case undo::judgement::cut:
    case undo::judgement::move:
      h.left = mailbox_health::part;
      h.from = j.start;
      h.to = j.ours_end;
      break;
    case undo::judgement::resume:
      h.left = mailbox_health::moving;
      h.from = j.moving.begun + static_cast<std::int64_t>(j.moving.moved);
      h.to = j.moving.end();
      break;
    case undo::judgement::leave:
      h.left = mailbox_health::earlier;
      h.from = j.start;
      h.to = j.ours_end;
      break;
    case undo::judgement::forget:
    case undo::judgement::keep:
      break;
  }
}

}  // namespace

mailbox_health check_mailbox(const char *name, mailbox_opener &mailboxes) {
  mailbox_health h;
  std::unique_ptr<mailbox_file> f;
  if (const error e = mailboxes.open(name, false, false, f); e.failed()) {
    if (e.kind != error::not_found) {
      h.cannot_take = e;
      return h;
    }
    h.missing = true;
    h.cannot_take = may_create(name);
    return h;
  }
  // The lock every delivery takes: a delivery under way is waited for,
  // and its record is never taken for a killed one's.
  if (const error e = f->lock(false); e.failed()) {
    h.cannot_take = e;
    return h;
  }
  file_facts now;
  if (const error e = f->facts(now); e.failed()) {
    h.cannot_take = e;
    return h;
  }
  h.size = now.size;
  if (!now.regular) return h;  // devices and pipes keep no record
  std::string value;
  bool found = false;
  // No records kept here, or one this user may not read (a delivery
  // removes that unread): nothing to judge.
  const error read = f->read_record(value, found);
  if (read.kind == error::no_record || read.kind == error::unreadable) return h;
  if (read.failed()) {
    h.cannot_take = read;
    return h;
  }
  if (!found) return h;
  switch (undo::layout_of(value)) {
    case undo::layout_kind::not_ours:
      return h;
    case undo::layout_kind::later:
      h.left = mailbox_health::later;
      h.tag = undo::later_layout_tag(value);
      return h;
    case undo::layout_kind::earlier:
    case undo::layout_kind::current:
      break;
  }
  undo::judgement j;
  if (const error e = undo::judge(*f, value, now, j); e.failed()) {
    h.cannot_take = e;
    return h;
  }
  report(j, h);
  return h;
}

}  // namespace os
