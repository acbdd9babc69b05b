// One delivery as a small transaction over the platform's mailbox calls
// (mailbox/mailbox_file.h), the same on every platform: lock, settle what an
// earlier delivery left, write under the undo record's states, sync,
// commit or roll back. The record's rules are in mailbox/undo_rules.cc.
//
// The steps, numbered once here and tagged with their numbers where the
// code takes them (2a..2c in mailbox/undo_rules.cc); for each, what a crash
// (a kill, a power cut) after it leaves, and what the next run does:
//   1. Lock, and see that the name still leads to the locked file. Nothing
//      of this delivery is there.
//   2. Settle what an earlier delivery left: 2a judge a record of this
//      layout, 2b one of an earlier layout, 2c move another program's text
//      down over a killed part. Each step is on the disk before the record
//      says the next, so the next run finishes from where it stood.
//   3. Bind the record to this file and to the text before the message.
//      Nothing is set yet: nothing of this delivery is there.
//   4. Each write: the writes before it synced, its writing state set, its
//      bytes appended. A crash with the state set and the write not begun:
//      the state's HEAD is not found at BEGUN; the writes before it
//      (checked by DONE) are cut, or another program's text after them is
//      moved down over them. With the write begun or done: HEAD is found;
//      the bytes to END (to the end of the file, when it is shorter) are
//      the delivery's, cut or moved over as above. The bytes before were
//      synced first, so after a power cut DONE still finds them all.
//   5. The complete state set, then one sync. Not yet synced: after a power
//      cut its check fails and the part is cut; after a kill it is all
//      there and kept (its sender may or may not have been told; a second
//      copy is better than none). Synced: delivered.
//   6. The record removed, the mailbox closed. The removal needs no sync:
//      a complete state that comes back keeps the message it finds intact.
#include <algorithm>

#include "mailbox/mailbox_file.h"
#include "mailbox/transaction.h"
#include "mailbox/undo_layouts.h"
#include "mailbox/undo_record_old.h"
#include "mailbox/undo_rules.h"
#include "os/os.h"

namespace os {

static_assert(record_value_room == 2 * std::max(undo::longest_stage, undo::longest_delivery_state));
static_assert(undo::state_length <= record_value_room);

namespace {

class platform_opener final : public mailbox_opener {
 public:
  error open(const char *name, bool create, bool read_only,
             std::unique_ptr<mailbox_file> &out) override {
    return open_mailbox_file(name, create, read_only, out);
  }
};

constinit platform_opener platform;

}  // namespace

mailbox_opener &platform_mailboxes() { return platform; }

appender::appender(mailbox_opener &mailboxes) : mailboxes_(mailboxes) {}

appender::~appender() {
  (void)rollback();  // a delivered message is committed instead; nobody left to tell
}

error appender::open(const char *name) {
  name_ = name;
  may_create_ = true;
  return mailboxes_.open(name, true, false, file_);
}

error appender::open_existing(const char *name) {
  name_ = name;
  may_create_ = false;
  return mailboxes_.open(name, false, false, file_);
}

error appender::begin() {
  for (;;) {
    if (const error e = file_->lock(false); e.failed()) return e;
    // 1. While we waited, the board may have removed the mailbox or put
    // another file in its place: a message written now would go into a
    // file that nobody reads any more. Start over with the file that the
    // name leads to now, created when missing, as the open before did.
    file_facts held;
    bool same = false;
    if (const error e = file_->facts_under_lock(held, same); e.failed()) return e;
    if (same) {
      // Only under the lock is the end of the file the end of the last
      // complete delivery; a rollback to it can never cut into another one.
      start_ = held.regular ? held.size : -1;
      file_id_ = static_cast<std::uint32_t>(held.id);
      sync_name_ = start_ == 0;
      note_locked();
      return {};
    }
    std::unique_ptr<mailbox_file> again;
    if (const error e = mailboxes_.open(name_.c_str(), may_create_, false, again); e.failed())
      return e;
    // Nothing was written through the old handle; closing it lets its lock
    // go.
    file_ = std::move(again);
  }
}

error appender::settle() {
  keeps_record_ = false;
  left_ = {};
  later_.clear();
  if (start_ < 0) return {};  // devices and pipes: nothing to cut back
  // Until it succeeds nothing of this delivery is written, and a rollback
  // after a failure here must cut nothing: the mailbox may be shorter than
  // begin() found it.
  std::int64_t size = start_;
  start_ = -1;
  std::string value;
  bool found = false;
  error e = file_->read_record(value, found);
  if (e.kind == error::no_record) {
    start_ = size;
    return {};  // no records here: delivered without one
  }
  if (e.kind == error::unreadable) {
    // A mailbox we may write but not read (0220, 0620): a record on it
    // cannot be judged, and one left in place would later cut off this
    // very message. It is removed unread, and the delivery goes on
    // without one (one that will not go is replaced by nothing of ours,
    // and judged by its own digests whenever someone may read it).
    (void)file_->remove_record();
    start_ = size;
    return {};
  }
  if (e.failed()) return e;
  if (found && undo::layout_of(value) == undo::layout_kind::later) {
    // A later version's record (a downgrade left it): never judged, nor
    // replaced by ours, which would lose what it guards. This delivery goes
    // without a record, as where none is kept; the version that wrote it
    // settles it.
    later_ = undo::later_layout_tag(value);
    start_ = size;
    return {};
  }
  if (found) {
    file_facts now;
    if (e = file_->facts(now); e.failed()) return e;
    undo::judgement j;
    // 2. (mailbox/undo_rules.cc: 2a, 2b, 2c.)
    if (e = undo::judge(*file_, value, now, j); e.failed()) return e;
    if (j.action == undo::judgement::leave) left_ = {j.start, j.ours_end};
    // Once the file is as the record wants it, a record that will not go
    // is harmless: judged again it asks for nothing more, and this
    // delivery's first state replaces it.
    bool settled = false;
    if (e = undo::carry_out(*file_, j, size, settled); e.failed() && !settled) return e;
    sync_name_ = size == 0;
  }
  keeps_record_ = true;
  start_ = size;
  return {};
}

error appender::settle_and_prepare_record() {
  record_set_ = false;
  if (const error e = settle(); e.failed()) return e;
  if (start_ < 0) return {};
  // 3. The record's states bind it to this file and to the text before
  // this message; the first is set by the first write.
  if (keeps_record_) {
    if (const error e = undo::digest_before(*file_, start_, before_); e.failed()) return e;
  }
  at_ = start_;
  reach_ = start_;
  chain_ = undo::page_chain(start_);
  note_written_end(at_, at_, {});
  return {};
}

armed_delivery appender::armed() const {
  const std::int64_t end = at_ >= 0 ? at_ : start_;
  return {start_, end, end, record_set_, false};
}

void appender::cancel_on_signal(const std::string &notice, const std::string &notice_if_not_cut) {
  signal_arming a;
  a.delivery = armed();
  a.name = name_;
  a.notice = notice;
  a.notice_if_not_cut = notice_if_not_cut.empty() ? notice : notice_if_not_cut;
  if (keeps_record_) a.harmless = undo::bytes_of(undo::harmless(file_id_, start_, before_));
  if (file_) file_->arm_signals(a);
  else arm_signals(a);
}

error appender::write(const char *data, std::size_t n) {
  // Pieces that end where a state's span ends (write_span), so that each
  // state names every page of its write.
  while (n > 0) {
    const std::int64_t at = at_ >= 0 ? at_ : 0;
    const auto k = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(n), undo::write_span_end(at) - at));
    if (const error e = write_piece(data, k); e.failed()) return e;
    data += k;
    n -= k;
  }
  return {};
}

error appender::write_piece(const char *data, std::size_t n) {
  if (keeps_record_ && start_ >= 0) {
    // 4. Before the bytes, the state that says where this write begins,
    // the chain of the pages before it, and each of its own pages by its
    // digest. Nothing is synced before the message's end: a kill leaves
    // every write before this one whole, and what a power cut leaves of
    // them (some pages, holes) is ours, nobody writing under our lock.
    undo::record_v4 st;
    st.kind = undo::record_v4::writing;
    st.file = file_id_;
    st.start = start_;
    st.begun = at_;
    st.length = static_cast<std::uint32_t>(n);
    st.before = static_cast<std::uint32_t>(before_);
    st.first = static_cast<std::uint32_t>(chain_.first_piece());
    st.done = chain_.value();
    std::size_t page = 0;
    for (std::size_t i = 0; i < n; ++page) {
      const auto k = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(n - i), chain_.room_in_page()));
      // A piece that begins inside a page (the first, where the write
      // before ended mid-page) is named by its own bytes: the page's
      // digest in the chain began with the write before.
      const bool own = chain_.at() % undo::page_size != 0 && chain_.at() > start_;
      std::uint64_t v = chain_.add_within_page(data + i, k);
      if (own) {
        undo::digest d;
        d.add(data + i, k);
        v = d.value();
      }
      st.pages[page] = static_cast<std::uint32_t>(v);
      i += k;
    }
    st.whole = chain_.value();
    const error e = file_->set_record(undo::bytes_of(st));
    if (e.failed()) {
      // No room for a record where none is set yet (another program's
      // attributes fill the inode, a quota), or none kept here: delivered
      // without one. Once one is set, every write needs its state.
      if (record_set_ || (e.kind != error::no_room && e.kind != error::no_record)) return e;
      keeps_record_ = false;
    } else {
      record_set_ = true;
      last_ = st;
    }
  }
  const std::string state = record_set_ ? undo::bytes_of(last_) : std::string();
  const auto end = at_ + static_cast<std::int64_t>(n);
  reach_ = end;
  note_written_end(at_, end, state);
  if (const error e = file_->append(data, n); e.failed()) {
    if (e.kind == error::stale_size) forget_record();
    return e;
  }
  at_ = end;
  note_written_end(at_, at_, state);
  return {};
}

// The first write did not land at the end the lock showed (the layer took
// its copy at the end off again where it found one): nothing of this
// delivery is where the record says, and a rollback by it could cut
// another's bytes. The record goes (or, where it will not, claims nothing),
// and nothing is cut.
void appender::forget_record() {
  if (record_set_ && file_->remove_record().failed())
    (void)file_->set_record(undo::bytes_of(undo::harmless(file_id_, start_, before_)));
  record_set_ = false;
  keeps_record_ = false;
  reach_ = at_;
  note_written_end(at_, at_, {});
}

error appender::sync() {
  // A signal during these steps waits for their outcome: taken after a
  // good sync it is ignored (the message is delivered), after a failed one
  // it cuts back like any other.
  hold_signals();
  error failed;
  if (start_ >= 0) {  // devices and pipes have nothing to sync
    // 5. The record completed, then one sync for the message and the
    // record together.
    undo::record_v4 complete = last_;
    complete.kind = undo::record_v4::complete;
    if (record_set_) failed = file_->set_record(undo::bytes_of(complete));
    // No room to complete it after all (a file system that copies a shared
    // attribute block to change it can still run short): delivered as
    // where there are no records, once the writing state is gone, which
    // would cut this message off.
    if (failed.kind == error::no_room) {
      failed = file_->remove_record();
      if (!failed.failed()) record_set_ = false;
    }
    if (!failed.failed()) failed = file_->sync();
    // A mailbox that was empty under the lock may be new, its name not
    // yet on the disk.
    if (!failed.failed() && sync_name_) failed = file_->sync_name();
    // Failed: the record back to its writing state, so that a rollback
    // that fails later leaves the next delivery cutting back, never
    // keeping a message whose sender is told it failed.
    if (failed.failed() && record_set_) (void)file_->set_record(undo::bytes_of(last_));
  }
  if (failed.failed()) {
    release_signals();
    return failed;
  }
  delivered_ = true;
  disarm_signals(true);
  release_signals();
  return {};
}

error appender::commit() {
  if (!file_) return {};
  // 6. The record goes, with no second sync (see the top of this file). A
  // removal that fails leaves the same, so it is no failure.
  if (record_set_) {
    (void)file_->remove_record();
    record_set_ = false;
  }
  keeps_record_ = false;
  disarm_signals(true);
  // A failed close loses nothing and leaves nothing to undo; the lock goes
  // with the handle either way.
  file_.reset();
  return {};
}

error appender::rollback_by_record() {
  // Our own record, judged as the next run would judge it: the bytes this
  // delivery wrote are cut, and text that a writer without the lock put
  // after them is moved down, never cut.
  file_facts now;
  undo::judgement j;
  if (const error e = file_->facts(now); e.failed()) return e;
  if (const error e = undo::judge(*file_, undo::bytes_of(last_), now, j); e.failed()) return e;
  // The file ends within the write that failed (a full disk cuts a write
  // short anywhere, also inside its first bytes): those bytes are this
  // process's own, as the signal's handler takes them.
  const armed_delivery ours{start_, at_, reach_, record_set_, false};
  if (undo_for_signal(ours, now.size).cut) {
    j.action = undo::judgement::cut;
    j.start = start_;
    j.ours_end = now.size;
  }
  // A move of a lockless writer's text down over ours: from its first
  // piece on, the file's end says nothing of our bytes (after the move's
  // cut it may well fall where our write ended), so a signal, or the
  // guardian after a kill, must not cut by it; the move's own state
  // carries a kill through.
  if (j.action == undo::judgement::move || j.action == undo::judgement::resume)
    note_written_end(start_, start_, undo::bytes_of(last_));
  std::int64_t size = 0;
  bool settled = false;
  const error e = undo::carry_out(*file_, j, size, settled);
  // After a good cut, a record that could not be removed is made to claim
  // nothing, so that it never cuts what another program adds later. After
  // a failed cut it stays: the next delivery finishes.
  if (e.failed() && settled) {
    (void)file_->set_record(undo::bytes_of(undo::harmless(file_id_, start_, before_)));
    return {};
  }
  return e;
}

error appender::rollback() {
  if (!file_) return {};
  if (delivered_) return commit();  // on the disk already: never undone
  error failed;
  if (start_ >= 0 && record_set_) {
    failed = rollback_by_record();
    if (!failed.failed()) record_set_ = false;  // else it stays, for messages
  } else if (start_ >= 0 && reach_ > start_) {
    // No record: nothing tells our bytes from what follows them, so they
    // are cut only when nothing does (the file ends within the last write,
    // which a full disk may have cut short).
    file_facts now;
    failed = file_->facts(now);
    const armed_delivery ours{start_, at_, reach_, false, false};
    if (!failed.failed() && ends_within_ours(ours, now.size)) failed = file_->truncate(start_);
    if (!failed.failed()) failed = file_->sync();
  }
  keeps_record_ = false;
  disarm_signals(false);
  file_.reset();
  return failed;
}

error read_settled(const char *name) {
  std::unique_ptr<mailbox_file> file;
  if (const error e = open_mailbox_file(name, false, true, file); e.failed()) return e;
  if (const error e = file->lock(true); e.failed()) return e;
  file_facts now;
  if (const error e = file->facts(now); e.failed()) return e;
  undo::view shown{now.size, now.size};
  std::string value;
  bool found = false;
  // A record this reader may not read, or none kept here: the whole file
  // (a delivery that may write the mailbox settles it).
  const error e = file->read_record(value, found);
  if (e.failed() && e.kind != error::no_record && e.kind != error::unreadable) return e;
  if (!e.failed() && found) {
    undo::judgement j;
    if (const error judged = undo::judge(*file, value, now, j); judged.failed()) return judged;
    shown = undo::reader_view(j);
  }
  static char buf[std::size_t{256} * 1024];
  const auto copy = [&file](std::int64_t from, std::int64_t to) -> error {
    while (from < to) {
      std::size_t got = 0;
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(to - from, sizeof buf));
      if (const error r = file->read_at(buf, n, from, got); r.failed()) return r;
      if (got == 0) return {};  // shorter than it was: nobody writes under our lock
      if (const error w = write_output(buf, got); w.failed()) return w;
      from += static_cast<std::int64_t>(got);
    }
    return {};
  };
  if (const error c = copy(0, shown.first_end); c.failed()) return c;
  return copy(shown.second_from, now.size);
}

}  // namespace os
