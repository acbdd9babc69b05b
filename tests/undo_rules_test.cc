// The delivery's transaction and the undo record's rules over an in-memory
// mailbox: a kill after every call, a failure of every call, another
// program's text after a killed part, a writer that takes no lock. The
// same rules run over the real file systems in the run tests and the crash
// suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "mailbox/check.h"
#include "mailbox/transaction.h"
#include "mailbox/undo_layouts.h"
#include "mailbox/undo_rules.h"
#include "os/os.h"
#include "tests/fake_mailbox.h"
#include "tests/undo_record_writers.h"

using namespace std::string_literals;

namespace {

// One delivery as gulpit makes it, the message in writes of `piece` bytes:
// true when it reported the message delivered.
bool deliver(fake::process &p, const std::string &message, std::size_t piece) {
  fake::opener mailboxes{p};
  os::appender box{mailboxes};
  if (box.open("box").failed() || box.begin().failed() || box.settle_and_prepare_record().failed())
    return false;
  for (std::size_t at = 0; at < message.size(); at += piece) {
    if (box.write(message.data() + at, std::min(piece, message.size() - at)).failed()) return false;
  }
  if (box.sync().failed()) return false;
  (void)box.commit();
  return true;
}

// gulpit --settle over the same disk.
bool settle(fake::process &p) {
  fake::opener mailboxes{p};
  os::appender box{mailboxes};
  if (box.open_existing("box").failed() || box.begin().failed() || box.settle().failed())
    return false;
  return !box.rollback().failed();
}

// A message of `n` bytes whose every line says which it is, so that two
// are never alike beyond their first bytes.
std::string message(char which, std::size_t n) {
  std::string m;
  for (int line = 0; m.size() < n; ++line)
    m += std::string("message ") + which + " line " + std::to_string(line) + "\r\n";
  m.resize(n);
  return m;
}

const std::string old = "old mail\r\n\r\n";
const std::string notice = "From board: a notice appended under the lock\r\n\r\n";

// How many calls an uninterrupted delivery makes.
long calls_of(const std::string &m, std::size_t piece) {
  fake::disk d{old};
  fake::process p{&d};
  EXPECT_TRUE(deliver(p, m, piece));
  return static_cast<long>(p.log.size());
}

// How many calls named `call` an uninterrupted delivery makes.
long calls_named(const std::string &m, std::size_t piece, const std::string &call) {
  fake::disk d{old};
  fake::process p{&d};
  EXPECT_TRUE(deliver(p, m, piece));
  return static_cast<long>(std::count(p.log.begin(), p.log.end(), call));
}

// A process killed at the last write's append: its state is set, the
// writes before it are synced, nothing of it is written.
fake::process killed_at_last_append(fake::disk *d, const std::string &m, std::size_t piece) {
  fake::process p{d};
  p.die_at = "append";
  p.die_nth = calls_named(m, piece, "append");
  return p;
}

// A delivery killed after each of its calls; then, or not, another program
// appends under the lock without settling; then the next delivery. The
// mailbox ends as the earlier mail, the killed message only where it was
// complete (always where it was reported delivered), the other program's
// text byte for byte, the next message; no record stays.
TEST(UndoRules, AKillAfterAnyCallLeavesNothingOfTheMessageBehind) {
  const struct {
    const char *what;
    std::string text;
    std::size_t piece;
  } messages[] = {
      {"one write", message('k', 3000), 3000},
      {"three writes", message('k', 14000), 5000},
  };
  const std::string next = message('n', 700);
  for (const auto &m : messages) {
    const long all = calls_of(m.text, m.piece);
    for (const bool other : {false, true}) {
      for (long k = 0; k <= all; ++k) {
        SCOPED_TRACE(std::string(m.what) + (other ? ", then another program's text" : "") +
                     ", killed after call " + std::to_string(k));
        fake::disk d{old};
        fake::process killed{&d, k};
        const bool delivered = deliver(killed, m.text, m.piece);
        const long states = std::count(killed.log.begin(), killed.log.end(), "set_record");
        const long writes = static_cast<long>((m.text.size() + m.piece - 1) / m.piece);
        // The complete state set: the message may be kept (whole, its
        // delivery may have told its sender).
        const bool complete = states > writes;
        if (other) d.bytes += notice;
        fake::process next_run{&d};
        ASSERT_TRUE(deliver(next_run, next, 4096));
        const std::string kept = old + m.text + (other ? notice : "") + next;
        const std::string cut = old + (other ? notice : "") + next;
        if (delivered) EXPECT_EQ(d.bytes, kept);
        else if (complete) EXPECT_TRUE(d.bytes == kept || d.bytes == cut) << d.bytes;
        else EXPECT_EQ(d.bytes, cut);
        EXPECT_FALSE(d.record.has_value());
      }
    }
  }
}

// A settle that moves another program's text down over a killed part,
// killed after each of its calls: the next settle finishes or redoes the
// move, and the text is there once, byte for byte.
TEST(UndoRules, AMoveKilledAnywhereIsFinishedByTheNextRun) {
  // The killed delivery: two writes done and synced, the text after them.
  // A part longer than the text, and one shorter (the text then moves in
  // pieces no longer than the part).
  for (const std::size_t part : {std::size_t{9000}, std::size_t{120}}) {
    const std::string m = message('k', part);
    const std::string text = message('t', 30000);
    fake::disk first{old};
    fake::process killer = killed_at_last_append(&first, m, 6000);
    ASSERT_FALSE(deliver(killer, m, part > 6000 ? 6000 : part));
    first.bytes += text;
    fake::disk counted = first;
    fake::process whole{&counted};
    ASSERT_TRUE(settle(whole));
    ASSERT_EQ(counted.bytes, old + text);
    const auto all = static_cast<long>(whole.log.size());
    // Then, or not, the board appends under the lock without settling,
    // more than the part's length (so that the file reaches as far as the
    // move's source did): that text is newer than the move, never moved.
    const std::string later = message('l', part + 5000);
    for (const bool board : {false, true}) {
      for (long k = 0; k <= all; ++k) {
        SCOPED_TRACE("part of " + std::to_string(part) + ", killed after call " +
                     std::to_string(k) + (board ? ", then the board's text" : ""));
        fake::disk d = first;
        fake::process moving{&d, k};
        const bool done = settle(moving);
        if (board) d.bytes += later;
        fake::process again{&d};
        ASSERT_TRUE(settle(again));
        // Before the move cut the file, the board's text comes after the
        // text that moves, and moves with it.
        EXPECT_EQ(d.bytes, old + text + (board ? later : "")) << (done ? "settled" : "killed");
        EXPECT_FALSE(d.record.has_value());
      }
    }
  }
}

// A file system whose in-place writes land at the end (GlusterFS keeps the
// O_APPEND the mailbox was opened with): the move stops at its first piece
// with the file as it was, instead of copying the text after itself for
// ever, and finishes once the writes land in place.
TEST(UndoRules, AMoveWhoseWritesLandAtTheEndStops) {
  const std::string m = message('k', 9000);
  const std::string text = message('t', 30000);
  fake::disk d{old};
  fake::process killer = killed_at_last_append(&d, m, 6000);
  ASSERT_FALSE(deliver(killer, m, 6000));
  d.bytes += text;
  const std::string left = d.bytes;
  d.in_place_appends = true;
  fake::process moving{&d};
  EXPECT_FALSE(settle(moving));
  EXPECT_EQ(d.bytes, left);
  EXPECT_TRUE(d.record.has_value());
  d.in_place_appends = false;
  fake::process again{&d};
  ASSERT_TRUE(settle(again));
  EXPECT_EQ(d.bytes, old + text);
  EXPECT_FALSE(d.record.has_value());
}

// A host that sees another host's last message late takes the end before it
// for the end of the file. Its first write lands at the real end, which the
// layer finds and cuts off again: the delivery stops, and nothing of the
// other host's message is cut, also when it is this very message (whose
// bytes a record judged by the stale end would take for its own).
TEST(UndoRules, AStaleSizeUnderTheLockStopsTheDelivery) {
  const std::string m = message('s', 9000);
  struct row {
    const char *what;
    std::string theirs;  // the other host's last message
    std::size_t piece;
  };
  const row rows[] = {{"another message", message('o', 5000), 4096},
                      {"the same message", m, 4096},
                      {"the same message, one write", m, 9000}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    fake::disk d{old};
    fake::process earlier{&d};
    ASSERT_TRUE(deliver(earlier, "earlier\r\n", 4096));
    d.bytes += r.theirs;
    d.synced();
    const std::string before = d.bytes;
    d.stale_by = r.theirs.size();
    fake::process late{&d};
    EXPECT_FALSE(deliver(late, m, r.piece));
    EXPECT_EQ(d.bytes, before);
    EXPECT_FALSE(d.record.has_value());
    d.stale_by = 0;
    fake::process next{&d};
    ASSERT_TRUE(deliver(next, m, r.piece));
    EXPECT_EQ(d.bytes, before + m);
    EXPECT_FALSE(d.record.has_value());
  }
}

// Every call of a delivery failing in turn: a failure before the sync is
// reported and leaves the mailbox as it was (and the next delivery finds
// nothing to do); after it the message is delivered.
TEST(UndoRules, EveryCallFailingInTurn) {
  const std::string m = message('f', 14000);
  fake::disk counted{old};
  fake::process whole{&counted};
  ASSERT_TRUE(deliver(whole, m, 5000));
  std::vector<std::pair<std::string, int>> calls;
  for (const std::string &call : whole.log) {
    int nth = 0;
    for (const auto &seen : calls) nth += seen.first == call ? 1 : 0;
    calls.emplace_back(call, nth + 1);
  }
  // An I/O error, and no room (which only the first state may meet and go
  // on without a record: a later one's loss would leave a record that no
  // longer tells where the message's bytes end).
  const os::error failures[] = {{os::error::other, 5}, {os::error::no_room, 28}};
  for (const auto &[call, nth] : calls) {
    for (const os::error &failure : failures) {
      SCOPED_TRACE(call + " #" + std::to_string(nth) +
                   (failure.kind == os::error::no_room ? ", no room" : ""));
      fake::disk d{old};
      fake::process p{&d};
      p.fail_call = call;
      p.fail_nth = nth;
      p.fail_with = failure;
      const bool delivered = deliver(p, m, 5000);
      if (!delivered) EXPECT_EQ(d.bytes, old);
      else EXPECT_EQ(d.bytes, old + m);
      fake::process next{&d};
      ASSERT_TRUE(deliver(next, "next\r\n", 4096));
      EXPECT_EQ(d.bytes, (delivered ? old + m : old) + "next\r\n");
      EXPECT_FALSE(d.record.has_value());
    }
  }
}

// A write cut short by a full disk, anywhere in it (also inside the first
// bytes that tell a begun write from another program's text): the failed
// delivery cuts off what it wrote.
TEST(UndoRules, AWriteCutShortAnywhereIsCutBack) {
  const std::string m = message('s', 14000);
  for (const bool records : {true, false}) {
    for (const int nth : {1, 3}) {
      for (const std::size_t written :
           {std::size_t{0}, std::size_t{10}, std::size_t{4095}, std::size_t{4500}}) {
        SCOPED_TRACE(std::string(records ? "" : "no records, ") + "write " + std::to_string(nth) +
                     " cut after " + std::to_string(written));
        fake::disk d{old};
        d.keeps_records = records;
        fake::process p{&d};
        p.fail_call = "append";
        p.fail_nth = nth;
        p.fail_with = {os::error::other, 28};
        p.fail_after_bytes = written;
        EXPECT_FALSE(deliver(p, m, 5000));
        EXPECT_EQ(d.bytes, old);
        EXPECT_FALSE(d.record.has_value());
      }
    }
  }
}

// A program that appends without taking the lock, while a delivery that
// then fails is under way: its bytes are never cut, at worst they sit
// inside what the failed delivery leaves.
TEST(UndoRules, AWriterWithoutTheLockLosesNothing) {
  const std::string m = message('u', 14000);
  const std::string theirs = "THEIRS, appended without the lock\r\n";
  for (int after_append = 1; after_append <= 3; ++after_append) {
    SCOPED_TRACE("their text after our write " + std::to_string(after_append));
    fake::disk d{old};
    fake::process p{&d};
    int appends = 0;
    p.meanwhile = [&](const std::string &call) {
      if (call != "append" && appends == after_append) {
        d.bytes += theirs;
        appends = -100;
      }
      if (call == "append") ++appends;
    };
    p.fail_call = "sync";
    p.fail_nth = 1;
    EXPECT_FALSE(deliver(p, m, 5000));
    fake::process next{&d};
    ASSERT_TRUE(deliver(next, "next\r\n", 4096));
    EXPECT_NE(d.bytes.find(theirs), std::string::npos) << d.bytes;
    EXPECT_EQ(d.bytes.find('\0'), std::string::npos);
    EXPECT_TRUE(d.bytes.starts_with(old));
    EXPECT_TRUE(d.bytes.ends_with("next\r\n"));
  }
}

// The judgement a reader that may not write is shown: what a killed
// delivery left is not among the bytes it reads.
TEST(UndoRules, AReaderIsShownNothingOfAKilledPart) {
  const std::string m = message('k', 9000);
  for (const bool other : {false, true}) {
    SCOPED_TRACE(other ? "another program's text after the part" : "the part at the end");
    fake::disk d{old};
    fake::process killed = killed_at_last_append(&d, m, 5000);
    ASSERT_FALSE(deliver(killed, m, 5000));
    if (other) d.bytes += notice;
    fake::process reader{&d};
    fake::mailbox f(reader);
    os::file_facts now;
    ASSERT_FALSE(f.facts(now).failed());
    os::undo::judgement j;
    ASSERT_FALSE(os::undo::judge(f, *d.record, now, j).failed());
    const os::undo::view v = os::undo::reader_view(j);
    const std::string shown = d.bytes.substr(0, static_cast<std::size_t>(v.first_end)) +
                              d.bytes.substr(static_cast<std::size_t>(v.second_from));
    EXPECT_EQ(shown, old + (other ? notice : ""));
  }
}

// Records that are not what they say claim nothing: a state bound to
// another file, to other bytes before its start, a mailbox emptied or cut
// back and written again, a layout that is not one of ours.
TEST(UndoRules, ARecordWhoseBytesAreNotAsItSaysClaimsNothing) {
  const std::string m = message('k', 9000);
  fake::disk left{old};
  fake::process killed = killed_at_last_append(&left, m, 5000);
  ASSERT_FALSE(deliver(killed, m, 5000));
  ASSERT_TRUE(left.record.has_value());
  const struct {
    const char *what;
    std::function<void(fake::disk &)> change;
  } cases[] = {
      {"another file (a copy)", [](fake::disk &d) { d.id += 1; }},
      {"other bytes before its start", [](fake::disk &d) { d.bytes[3] ^= 1; }},
      {"emptied, then written again", [](fake::disk &d) { d.bytes = std::string(12000, 'y'); }},
      {"cut back to its start, then another message",
       [](fake::disk &d) { d.bytes = old + message('b', 12000); }},
      {"cut back to its start, then a text shorter than the writes before the last",
       [](fake::disk &d) { d.bytes = old + message('b', 3000); }},
      {"not a record of ours", [](fake::disk &d) { d.record = "user's own value"; }},
      {"a state cut short", [](fake::disk &d) { d.record->pop_back(); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake::disk d = left;
    c.change(d);
    const std::string before = d.bytes;
    fake::process next{&d};
    ASSERT_TRUE(deliver(next, "next\r\n", 4096));
    EXPECT_EQ(d.bytes, before + "next\r\n");
  }
}

// A mailbox that keeps no records takes mail without one, and one that
// refuses the cut a record asks for takes none until it allows it.
TEST(UndoRules, NoRecordsAndAppendOnlyMailboxes) {
  fake::disk none{old};
  none.keeps_records = false;
  fake::process p{&none};
  ASSERT_TRUE(deliver(p, "mail\r\n", 4096));
  EXPECT_EQ(none.bytes, old + "mail\r\n");

  const std::string m = message('k', 9000);
  fake::disk d{old};
  fake::process killed = killed_at_last_append(&d, m, 5000);
  ASSERT_FALSE(deliver(killed, m, 5000));
  d.append_only = true;
  const std::string before = d.bytes;
  fake::process refused{&d};
  EXPECT_FALSE(deliver(refused, "mail\r\n", 4096));
  EXPECT_EQ(d.bytes, before);
  EXPECT_TRUE(d.record.has_value());
  d.append_only = false;
  fake::process later{&d};
  ASSERT_TRUE(deliver(later, "mail\r\n", 4096));
  EXPECT_EQ(d.bytes, old + "mail\r\n");

  // The record that claims nothing, left at the file's first byte.
  fake::disk empty;
  empty.record = os::undo::bytes_of(
      os::undo::harmless(static_cast<std::uint32_t>(empty.id), 0, os::undo::digest().value()));
  fake::process first{&empty};
  ASSERT_TRUE(deliver(first, "mail\r\n", 4096));
  EXPECT_EQ(empty.bytes, "mail\r\n");
}

// --check over every kill point of a delivery, with and without another
// program's text after it: it changes nothing, and names exactly the bytes
// the next settle takes out (or nothing, when the settle takes none).
TEST(UndoRules, CheckNamesWhatTheNextSettleTakesOut) {
  const std::string m = message('k', 14000);
  const long all = calls_of(m, 5000);
  for (const bool other : {false, true}) {
    for (long k = 0; k <= all; ++k) {
      SCOPED_TRACE(std::string(other ? "another program's text, " : "") + "killed after call " +
                   std::to_string(k));
      fake::disk d{old};
      fake::process killed{&d, k};
      (void)deliver(killed, m, 5000);
      if (other) d.bytes += notice;
      const fake::disk left = d;
      fake::process checker{&d};
      fake::opener checking{checker};
      const os::mailbox_health h = os::check_mailbox("box", checking);
      EXPECT_FALSE(h.cannot_take.failed());
      EXPECT_EQ(d.bytes, left.bytes);
      EXPECT_EQ(d.record, left.record);
      EXPECT_EQ(std::count(checker.log.begin(), checker.log.end(), "set_record") +
                    std::count(checker.log.begin(), checker.log.end(), "remove_record") +
                    std::count(checker.log.begin(), checker.log.end(), "truncate") +
                    std::count(checker.log.begin(), checker.log.end(), "write_at") +
                    std::count(checker.log.begin(), checker.log.end(), "append"),
                0);
      fake::process settler{&d};
      ASSERT_TRUE(settle(settler));
      if (h.left == os::mailbox_health::nothing) {
        EXPECT_EQ(d.bytes, left.bytes);
      } else {
        ASSERT_EQ(h.left, os::mailbox_health::part);
        EXPECT_EQ(h.size, static_cast<std::int64_t>(left.bytes.size()));
        EXPECT_EQ(d.bytes, left.bytes.substr(0, static_cast<std::size_t>(h.from)) +
                               left.bytes.substr(static_cast<std::size_t>(h.to)));
      }
    }
  }
}

// --check meets what a delivery would meet: a failed open or read of the
// record is the reason it gives.
TEST(UndoRules, CheckGivesTheFailureADeliveryWouldMeet) {
  for (const char *call : {"lock", "facts", "read_record", "read_at"}) {
    SCOPED_TRACE(call);
    fake::disk d{old};
    fake::process killed = killed_at_last_append(&d, message('k', 9000), 5000);
    (void)deliver(killed, message('k', 9000), 5000);
    fake::process p{&d};
    p.fail_call = call;
    p.fail_nth = 1;
    fake::opener checking{p};
    const os::mailbox_health h = os::check_mailbox("box", checking);
    EXPECT_EQ(h.cannot_take.code, 5);
  }
}

// A record of layout 2 that a killed delivery of the earlier version left,
// in every stage its writes went through (extended with zeros, written in
// place), judged by that version's rules: the part is cut when it reaches
// the end, the text after a part whose bytes check out is moved down over
// it, and a part nothing checks stays with its text, said.
TEST(UndoRules, ALayoutTwoRecordIsSettledAsItsVersionDid) {
  const std::string first = message('a', 5000), second = message('b', 7000);
  const auto start = static_cast<std::int64_t>(old.size());
  const auto mid = start + static_cast<std::int64_t>(first.size());
  const auto end = mid + static_cast<std::int64_t>(second.size());
  auto stage = [&](os::undo::record_v2::kind_t kind, std::int64_t begun, std::int64_t to) {
    os::undo::record_v2 s;
    s.kind = kind;
    s.file = 4242;
    s.start = start;
    s.begun = begun;
    s.end = to;
    os::undo::digest before;
    before.add(old.data(), old.size());
    s.before = before.value();
    const std::string meant = (first + second).substr(0, static_cast<std::size_t>(to - start));
    os::undo::digest check;
    check.add(meant.data(), meant.size());
    s.check = check.value();
    return os::undo::text_of(s);
  };
  const auto writing = os::undo::record_v2::writing;
  const std::string zeros(second.size(), '\0');
  const struct {
    const char *what;
    std::string bytes, record, after;
    std::int64_t left_to;  // the part said to stay ends here; -1: none
  } cases[] = {
      {"first write staged, not extended", old, stage(writing, start, mid), old, -1},
      {"first write extended, not written", old + std::string(first.size(), '\0'),
       stage(writing, start, mid), old, -1},
      {"second write extended, half written",
       old + first + second.substr(0, 3000) + zeros.substr(3000), stage(writing, mid, end), old,
       -1},
      {"second write done", old + first + second, stage(writing, mid, end), old, -1},
      {"second write done, text after it", old + first + second + notice, stage(writing, mid, end),
       old + notice, -1},
      {"second write staged, text after the first", old + first + notice, stage(writing, mid, end),
       old + first + notice, mid},
      {"complete, kept", old + first + second, stage(os::undo::record_v2::complete, end, end),
       old + first + second, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake::disk d{c.bytes};
    d.record = c.record;
    fake::process checker{&d};
    fake::opener checking{checker};
    const os::mailbox_health h = os::check_mailbox("box", checking);
    EXPECT_EQ(h.left, c.left_to >= 0       ? os::mailbox_health::earlier
                      : c.after == c.bytes ? os::mailbox_health::nothing
                                           : os::mailbox_health::part);
    if (c.left_to >= 0) {
      EXPECT_EQ(h.to, c.left_to);
    }
    fake::process p{&d};
    fake::opener mailboxes{p};
    os::appender box{mailboxes};
    ASSERT_FALSE(box.open("box").failed());
    ASSERT_FALSE(box.begin().failed());
    ASSERT_FALSE(box.settle_and_prepare_record().failed());
    EXPECT_EQ(box.part_left().from, c.left_to >= 0 ? start : -1);
    EXPECT_EQ(box.part_left().to, c.left_to);
    (void)box.rollback();
    EXPECT_EQ(d.bytes, c.after);
    EXPECT_FALSE(d.record.has_value());
  }
}

// A record of a layout this version does not know is never judged or
// replaced: deliveries go on without a record of their own, and it is
// there, as it was, for the version that wrote it.
TEST(UndoRules, ALaterLayoutsRecordIsLeftForItsVersion) {
  for (const std::string &value :
       {"gU5" + std::string(70, 'x'), std::string("gulpit-undo 3 x\n")}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(os::undo::layout_of(value), os::undo::layout_kind::later);
    fake::disk d{old};
    d.record = value;
    fake::process p{&d};
    ASSERT_TRUE(deliver(p, "mail\r\n", 4096));
    EXPECT_EQ(d.bytes, old + "mail\r\n");
    EXPECT_EQ(d.record, value);
    EXPECT_EQ(std::count(p.log.begin(), p.log.end(), "set_record"), 0);
    fake::process s{&d};
    ASSERT_TRUE(settle(s));
    EXPECT_EQ(d.record, value);
  }
  for (const std::string &value :
       {"gU3short"s, "gU2"s, "gulpit-undo 1 \n"s, "gulpit-undo x"s, "gUx"s, "user's own"s}) {
    EXPECT_NE(os::undo::layout_of(value), os::undo::layout_kind::later) << value;
  }
}

// --- Faults each of which a case below catches ---------------------------

// The size a rollback cuts back to is the one found under the lock: a
// delivery that ended while this one waited for the lock is never cut,
// also when this one's write then fails half-way.
TEST(UndoRules, TheStartIsTheSizeUnderTheLock) {
  const std::string acknowledged = message('a', 700);
  for (const bool records : {true, false}) {
    SCOPED_TRACE(records ? "with a record" : "no records");
    fake::disk d{old};
    d.keeps_records = records;
    fake::process p{&d};
    p.meanwhile = [&](const std::string &call) {
      if (call == "lock" && !d.bytes.ends_with(acknowledged)) d.bytes += acknowledged;
    };
    p.fail_call = "append";
    p.fail_nth = 1;
    p.fail_with = {os::error::other, 28};
    p.fail_after_bytes = 4500;
    EXPECT_FALSE(deliver(p, message('s', 14000), 14000));
    EXPECT_EQ(d.bytes, old + acknowledged);
  }
}

// No room for a later state fails the delivery: a record that no longer
// says where the message's bytes end would, after a kill, take the rest
// of them for another program's text and keep them.
TEST(UndoRules, NoRoomForALaterStateFailsTheDelivery) {
  const std::string m = message('r', 14000);
  const long all = calls_of(m, 5000);
  for (long k = 0; k <= all; ++k) {
    SCOPED_TRACE("the second state finds no room, killed after call " + std::to_string(k));
    fake::disk d{old};
    fake::process p{&d, k};
    p.fail_call = "set_record";
    p.fail_nth = 2;
    p.fail_with = {os::error::no_room, 28};
    EXPECT_FALSE(deliver(p, m, 5000));
    fake::process next{&d};
    ASSERT_TRUE(deliver(next, "next\r\n", 4096));
    EXPECT_EQ(d.bytes, old + "next\r\n");
  }
}

// A settle that moved another program's text down over a killed part,
// killed after its cut and before the record's removal (or a release 0.1
// that left its move's state there): the next settle finds the text moved
// and the cut made, and takes nothing for the text's source that only
// nearly matches it, nor anything for the bytes the cut took.
TEST(UndoRules, AMoveKilledAfterItsCutTakesInNothingNewer) {
  const std::string part = message('k', 3000);
  fake::disk first{old};
  fake::process killer{&first, calls_of(part, 3000) - 3};
  ASSERT_FALSE(deliver(killer, part, 3000));
  ASSERT_EQ(first.bytes, old + part);
  const std::string text = message('t', 5000);
  first.bytes += text;
  fake::disk counted = first;
  fake::process whole{&counted};
  ASSERT_TRUE(settle(whole));
  const auto removal = static_cast<long>(
      std::find(whole.log.begin(), whole.log.end(), "remove_record") - whole.log.begin());
  // The move's state once all is moved: the settle killed as it sets the
  // state that claims what its cut takes (the last before its first
  // cut), the cut then made as 0.1 made it, in one step.
  fake::disk moved = first;
  fake::process mover{&moved};
  mover.die_at = "set_record";
  mover.die_nth = static_cast<long>(std::count(
      whole.log.begin(), std::find(whole.log.begin(), whole.log.end(), "truncate"), "set_record"));
  (void)settle(mover);
  ASSERT_EQ(os::undo::parse_state(*moved.record).kind, os::undo::record_v3::moving);
  moved.bytes.resize(old.size() + text.size());
  // The board then appends what the move's source held after the text
  // (the text's last `gap` bytes), all but its last byte alike; or all
  // alike from the first page boundary on.
  std::string nearly = text.substr(text.size() - part.size());
  nearly.back() ^= 1;
  const std::string alike = text.substr(text.size() - part.size());
  const struct {
    long k;  // killed after this call; -1: 0.1's move state
    const std::string *later;
  } cases[] = {{removal, &nearly},
               {removal - 1, &nearly},
               {-1, &nearly},
               {removal, &alike},
               {removal - 1, &alike}};
  for (const auto &c : cases) {
    const long k = c.k;
    const std::string &later = *c.later;
    SCOPED_TRACE(
        (k < 0 ? std::string("0.1's move state") : "killed after call " + std::to_string(k)) +
        (c.later == &alike ? ", then the source's bytes again" : ""));
    fake::disk d = first;
    if (k < 0) {
      d = moved;
    } else {
      fake::process moving{&d, k};
      (void)settle(moving);  // a removal that fails is no failure
    }
    ASSERT_EQ(d.bytes, old + text);
    d.bytes += later;
    fake::process again{&d};
    ASSERT_TRUE(settle(again));
    EXPECT_EQ(d.bytes, old + text + later);
    EXPECT_FALSE(d.record.has_value());
  }
}

// A move killed half-way, then the mailbox rewritten under the lock by a
// program that does not settle (it emptied the mailbox and wrote it anew,
// as long as before): the move's state no longer finds its text, and the
// next settle changes nothing.
TEST(UndoRules, AKilledMoveChecksItsTextAgain) {
  const std::string part = message('k', 120);
  fake::disk first{old};
  fake::process killer{&first, calls_of(part, 120) - 3};
  ASSERT_FALSE(deliver(killer, part, 120));
  first.bytes += message('t', 3000);
  fake::disk d = first;
  // Killed after the move's first piece is counted in its state.
  fake::process counter{&d};
  int pieces = 0;
  counter.meanwhile = [&](const std::string &call) {
    if (call == "write_at" && ++pieces == 2) counter.calls_left = 0;
  };
  ASSERT_FALSE(settle(counter));
  ASSERT_TRUE(d.record.has_value());
  ASSERT_EQ(os::undo::parse_state(*d.record).kind, os::undo::record_v3::moving);
  std::string rewritten = d.bytes;
  for (std::size_t i = old.size() + 200; i < rewritten.size(); i += 97) rewritten[i] = 'X';
  d.bytes = rewritten;
  fake::process again{&d};
  ASSERT_TRUE(settle(again));
  EXPECT_EQ(d.bytes, rewritten);
}

// A power cut that left a write's pages sized but never written (NUL
// bytes), then another program's text: those pages are the delivery's,
// however the text after them looks.
TEST(UndoRules, HoledPagesBeforeAnotherProgramsTextAreOurs) {
  const std::string m = message('h', 9000);
  const long all = calls_of(m, 9000);
  fake::disk counted{old};
  fake::process whole{&counted};
  ASSERT_TRUE(deliver(whole, m, 9000));
  const auto first_append = static_cast<long>(
      std::find(whole.log.begin(), whole.log.end(), "append") - whole.log.begin());
  ASSERT_LT(first_append, all);
  fake::disk d{old};
  fake::process killed{&d, first_append + 1};
  ASSERT_FALSE(deliver(killed, m, 9000));
  bool holed = false;
  for (fake::disk cut : fake::power_cuts(d, {})) {
    if (cut.bytes != old + std::string(m.size(), '\0') || !cut.record.has_value()) continue;
    holed = true;
    cut.bytes += notice;
    cut.synced();
    fake::process next{&cut};
    ASSERT_TRUE(deliver(next, "next\r\n", 4096));
    EXPECT_EQ(cut.bytes, old + notice + "next\r\n");
  }
  EXPECT_TRUE(holed) << "no cut left the write as holes";
}

// A move cut off by a power cut after any of its calls, each change since
// the last sync on the disk or not (an append's size with the journal or
// later, each of its pages written or left as a hole): the next settle finishes or redoes it, and
// the text is there once, byte for byte.
TEST(UndoRules, AMoveCutOffByAPowerCutAnywhereIsFinished) {
  for (const std::size_t part : {std::size_t{9000}, std::size_t{120}}) {
    const std::string m = message('k', part);
    const std::string text = message('t', 12000);
    fake::disk first{old};
    fake::process killer{&first, calls_of(m, 6000) - 4};
    ASSERT_FALSE(deliver(killer, m, part > 6000 ? 6000 : part));
    first.bytes += text;
    first.synced();
    fake::disk counted = first;
    fake::process whole{&counted};
    ASSERT_TRUE(settle(whole));
    const auto all = static_cast<long>(whole.log.size());
    for (long k = 0; k <= all; ++k) {
      fake::disk d = first;
      fake::process moving{&d, k};
      (void)settle(moving);
      int n = 0;
      std::vector<fake::disk> cuts = fake::power_cuts(d, {.pages = true});
      for (fake::disk &lagging : fake::power_cuts(d, {.pages = true, .sizes_journaled = false}))
        cuts.push_back(std::move(lagging));
      for (fake::disk &cut : cuts) {
        SCOPED_TRACE("part of " + std::to_string(part) + ", cut after call " + std::to_string(k) +
                     ", way " + std::to_string(n++));
        fake::process again{&cut};
        ASSERT_TRUE(settle(again));
        EXPECT_EQ(cut.bytes, old + text);
        EXPECT_FALSE(cut.record.has_value());
      }
    }
  }
}

// A reader that may not write, after a settle killed in the middle of a
// move: it is shown the text once and nothing of the killed part.
TEST(UndoRules, AReaderIsShownAKilledMoveOnce) {
  const std::string part = message('k', 120);
  const std::string text = message('t', 3000);
  fake::disk first{old};
  fake::process killer{&first, calls_of(part, 120) - 3};
  ASSERT_FALSE(deliver(killer, part, 120));
  first.bytes += text;
  for (const int killed_in : {1, 2, 5}) {
    SCOPED_TRACE("killed in piece " + std::to_string(killed_in));
    fake::disk d = first;
    fake::process p{&d};
    int pieces = 0;
    p.meanwhile = [&](const std::string &call) {
      if (call == "write_at" && ++pieces == killed_in + 1) p.calls_left = 0;
    };
    ASSERT_FALSE(settle(p));
    fake::process reader{&d};
    fake::mailbox f(reader);
    os::file_facts now;
    ASSERT_FALSE(f.facts(now).failed());
    os::undo::judgement j;
    ASSERT_FALSE(os::undo::judge(f, *d.record, now, j).failed());
    ASSERT_EQ(j.action, os::undo::judgement::resume);
    const os::undo::view v = os::undo::reader_view(j);
    const std::string shown = d.bytes.substr(0, static_cast<std::size_t>(v.first_end)) +
                              d.bytes.substr(static_cast<std::size_t>(v.second_from));
    EXPECT_EQ(shown, old + text);
  }
}

// Without a record, a failed delivery cuts its bytes only while nothing
// follows them: a writer that took no lock keeps its text, whether it
// came between two of the delivery's writes or after the last.
TEST(UndoRules, WithoutARecordAWriterWithoutTheLockLosesNothing) {
  const std::string m = message('u', 14000);
  const std::string theirs = "THEIRS, appended without the lock\r\n";
  for (const int before_append : {2, 3, 4}) {
    SCOPED_TRACE("their text before our append " + std::to_string(before_append) +
                 ", then the sync fails");
    fake::disk d{old};
    d.keeps_records = false;
    fake::process p{&d};
    int appends = 0;
    p.meanwhile = [&](const std::string &call) {
      if (call == "append" || call == "sync") ++appends;
      if (appends == before_append) {
        d.bytes += theirs;
        appends = 100;
      }
    };
    p.fail_call = "sync";
    p.fail_nth = 1;
    EXPECT_FALSE(deliver(p, m, 5000));
    EXPECT_NE(d.bytes.find(theirs), std::string::npos);
  }
}

// A kill inside a write leaves a prefix of it that ends at a page
// boundary of the file: also one shorter than the first bytes a record
// used to check (a write that begins 284 bytes before a page's end),
// which the next delivery cuts off.
TEST(UndoRules, AKillInsideAWriteIsCutBackAtEveryPageBoundary) {
  const std::string m = message('p', 20000);
  for (const std::size_t old_size : {std::size_t{12}, std::size_t{3812}, std::size_t{4096}}) {
    const std::string before = message('o', old_size);
    for (const std::size_t piece : {std::size_t{20000}, std::size_t{9000}}) {
      fake::disk counted{before};
      fake::process whole{&counted};
      ASSERT_TRUE(deliver(whole, m, piece));
      for (long k = 0; k < static_cast<long>(whole.log.size()); ++k) {
        if (whole.log[static_cast<std::size_t>(k)] != "append") continue;
        for (const int pages : {0, 1, 2, 3}) {
          SCOPED_TRACE("after " + std::to_string(old_size) + " bytes, writes of " +
                       std::to_string(piece) + ", killed in call " + std::to_string(k) + " after " +
                       std::to_string(pages) + " page boundaries");
          fake::disk d{before};
          fake::process killed{&d, k};
          killed.killed_after_pages = pages;
          ASSERT_FALSE(deliver(killed, m, piece));
          fake::process next{&d};
          ASSERT_TRUE(deliver(next, "next\r\n", 4096));
          EXPECT_EQ(d.bytes, before + "next\r\n");
        }
      }
    }
  }
}

// A power cut after any call of a delivery, each change since the last
// sync on the disk or not (the journal's up to some point, an append's
// size with them or later; each of its pages written or left as a hole),
// then the next delivery: the earlier
// mail, the cut message whole or not at all (whole where it was reported
// delivered), the next message; no NUL byte, no record.
TEST(UndoRules, APowerCutAfterAnyCallLeavesNoPart) {
  const struct {
    const char *what;
    std::string text;
    std::size_t piece;
  } messages[] = {
      {"one write", message('k', 9000), 9000},
      {"three writes", message('k', 14000), 5000},
  };
  const std::string next = message('n', 700);
  for (const auto &m : messages) {
    const long all = calls_of(m.text, m.piece);
    for (long k = 0; k <= all; ++k) {
      fake::disk d{old};
      fake::process cut_off{&d, k};
      const bool delivered = deliver(cut_off, m.text, m.piece);
      int n = 0;
      std::vector<fake::disk> cuts = fake::power_cuts(d, {.pages = true});
      for (fake::disk &lagging : fake::power_cuts(d, {.pages = true, .sizes_journaled = false}))
        cuts.push_back(std::move(lagging));
      for (fake::disk &cut : cuts) {
        SCOPED_TRACE(std::string(m.what) + ", cut after call " + std::to_string(k) + ", way " +
                     std::to_string(n++));
        fake::process next_run{&cut};
        ASSERT_TRUE(deliver(next_run, next, 4096));
        const std::string kept = old + m.text + next;
        if (delivered) EXPECT_EQ(cut.bytes, kept);
        else EXPECT_TRUE(cut.bytes == kept || cut.bytes == old + next) << cut.bytes;
        EXPECT_FALSE(cut.record.has_value());
      }
    }
  }
}

// A kill inside any write of a delivery at any of its page boundaries
// (or before its first byte, or after its last), then another program's
// locked append before any settle (a notice, a long text, a text that
// begins as the killed message did, the message itself): the next
// delivery keeps that text byte for byte, once, and cuts all of the part.
// Each page of the write is named by its digest, so the part ends at the
// first page that is not the write's. (Only a text whose first page is
// the killed write's own next page, at the same place, cannot be told from
// the write going on: such cases are left out here; the guardian that
// holds the lock past a kill keeps any text from coming there.)
TEST(UndoRules, AKillAtAnyPageBoundaryThenAnotherProgramsText) {
  const std::string m = message('p', 20000);
  const std::size_t piece = 9000;
  const std::string texts[] = {message('t', 1000), message('t', 300000),
                               m.substr(0, 1000) + message('t', 5000), m};
  for (const std::size_t old_size : {std::size_t{12}, std::size_t{3000}, std::size_t{4096}}) {
    const std::string before = message('o', old_size);
    for (int nth = 1; nth <= 3; ++nth) {
      const std::size_t begun = old_size + piece * static_cast<std::size_t>(nth - 1);
      const std::size_t length = std::min(piece, m.size() - (begun - old_size));
      const std::size_t boundaries = (begun + length) / 4096 - begun / 4096;
      for (int pages = -1; pages <= static_cast<int>(boundaries) + 1; ++pages) {
        for (const std::string &text : texts) {
          SCOPED_TRACE("after " + std::to_string(old_size) + " bytes, write " +
                       std::to_string(nth) + " killed after " + std::to_string(pages) +
                       " page boundaries, then " + std::to_string(text.size()) +
                       " bytes of another program's");
          fake::disk d{before};
          fake::process killed{&d};
          killed.die_at = "append";
          killed.die_nth = nth;
          killed.killed_after_pages = pages;
          ASSERT_FALSE(deliver(killed, m, piece));
          const std::size_t stop = d.bytes.size();
          // The write's next piece, had it gone on, against the text there.
          const std::size_t next_end = std::min(begun + length, (stop / 4096 + 1) * 4096);
          if (stop < begun + length &&
              text.compare(0, next_end - stop, m, stop - old_size, next_end - stop) == 0)
            continue;
          d.bytes += text;
          fake::process next{&d};
          ASSERT_TRUE(deliver(next, "next\r\n", 4096));
          EXPECT_TRUE(d.bytes == before + text + "next\r\n")
              << d.bytes.size() << " bytes, killed at " << stop;
        }
      }
    }
  }
}

// A cut the file system refuses half-way, the rest of the page at the new
// end filled with NUL bytes and then no room (btrfs over its quota): the
// settle fails, and once there is room the next one finishes the cut or
// the move, with no NUL byte and no part left.
// Also where the quota leaves no room for the state that claims the bytes
// to cut either, so that the cut is made in one step: the NUL bytes it
// leaves at the start of the part are a hole the killed delivery's state
// takes for its own.
TEST(UndoRules, ACutRefusedHalfWayIsFinishedOnceThereIsRoom) {
  const std::string part = message('k', 9000);
  for (const bool text_after : {false, true}) {
    for (const std::size_t old_size : {std::size_t{12}, std::size_t{5000}}) {
      for (const bool no_room_for_claim : {false, true}) {
        if (no_room_for_claim && text_after) continue;  // a move's cut: claimed as any
        SCOPED_TRACE(std::string(text_after ? "a part, then another program's text" : "a part") +
                     ", after " + std::to_string(old_size) + " bytes" +
                     (no_room_for_claim ? ", no room for the claim" : ""));
        const std::string before = message('o', old_size);
        const std::string text = text_after ? message('t', 3000) : "";
        fake::disk d{before};
        fake::process killer = killed_at_last_append(&d, part, 5000);
        ASSERT_FALSE(deliver(killer, part, 5000));
        d.bytes += text;
        d.cuts_refused_half_way = 1;
        fake::process refused{&d};
        if (no_room_for_claim) {
          refused.fail_call = "set_record";
          refused.fail_nth = 1;
          refused.fail_with = {os::error::no_room, 122};
        }
        EXPECT_FALSE(settle(refused));
        fake::process again{&d};
        ASSERT_TRUE(settle(again));
        EXPECT_EQ(d.bytes, before + text);
        EXPECT_FALSE(d.record.has_value());
      }
    }
  }
}

}  // namespace

// Signals armed over the fake: the transaction hands the platform what a
// signal undoes through the interface, never by taking the file for the
// platform's own (with the fake that was undefined behaviour, which UBSan
// reports). Rolled back, the signals take their default actions again.
TEST(UndoRules, SignalsArmedOverTheFakeMailbox) {
  const std::string m = message('k', 9000);
  fake::disk d{old};
  fake::process p{&d};
  fake::opener mailboxes{p};
  os::appender box{mailboxes};
  box.cancel_on_signal("waiting\n", "locked\n");
  ASSERT_FALSE(box.open("box").failed());
  ASSERT_FALSE(box.begin().failed());
  ASSERT_FALSE(box.settle_and_prepare_record().failed());
  box.cancel_on_signal("interrupted\n", "not cut\n");
  ASSERT_FALSE(box.write(m.data(), m.size()).failed());
  ASSERT_FALSE(box.rollback().failed());
  EXPECT_EQ(d.bytes, old);
  EXPECT_FALSE(d.record.has_value());
}

namespace {

// Another program's text appended after a power cut, before any settle,
// then the next delivery, in every crash state of a delivery: what the
// mailbox must hold in each, and how many of the text's bytes went.
struct after_cut {
  long states = 0;
  long lost_states = 0;
  std::size_t lost_bytes = 0;
  long part_states = 0;  // some of the killed part stays before the text
};

after_cut power_cut_then_text(const std::string &m, std::size_t piece, const std::string &text,
                              fake::cut_model model) {
  after_cut r;
  const long all = calls_of(m, piece);
  for (long k = 0; k <= all; ++k) {
    fake::disk d{old};
    fake::process cut_off{&d, k};
    const bool delivered = deliver(cut_off, m, piece);
    int n = 0;
    for (fake::disk &cut : fake::power_cuts(d, model)) {
      SCOPED_TRACE("cut after call " + std::to_string(k) + ", way " + std::to_string(n++));
      cut.bytes += text;
      fake::process next_run{&cut};
      EXPECT_TRUE(deliver(next_run, "next\r\n", 4096));
      ++r.states;
      const std::string &b = cut.bytes;
      // The old mail, the message whole (always where it was delivered)
      // or not at all, then what is left of the text (its end, never a
      // NUL), or the text whole after some of the part, then the next
      // message.
      std::size_t at = old.size();
      if (b.compare(0, at, old) != 0 || !b.ends_with("next\r\n")) {
        ADD_FAILURE() << "the old mail or the next message is not whole";
        continue;
      }
      if (b.compare(at, m.size(), m) == 0 && b.size() >= at + m.size() + 6) at += m.size();
      else EXPECT_FALSE(delivered);
      const std::string_view kept(b.data() + at, b.size() - at - 6);
      EXPECT_EQ(kept.find('\0'), std::string_view::npos);
      if (kept.size() > text.size()) {
        EXPECT_TRUE(kept.ends_with(text) &&
                    m.starts_with(kept.substr(0, kept.size() - text.size())))
            << kept.size() << " bytes before the next message";
        ++r.part_states;
        continue;
      }
      EXPECT_TRUE(std::string_view(text).ends_with(kept)) << kept.size() << " of " << text.size();
      if (kept.size() < text.size()) {
        ++r.lost_states;
        r.lost_bytes += text.size() - kept.size();
      }
    }
  }
  return r;
}

}  // namespace

// A power cut after any call of a delivery (each change since the last
// sync kept, dropped or with its pages holed; sizes with the journal or
// later), then another program appends under the lock before any settle,
// then the next delivery: no NUL byte stays, a message reported delivered
// stays whole, and the other text is kept in order, whole or short of its
// first bytes; where the cut left the file shorter than the writes before
// the last, the text falls inside what the state claims, and either its
// first bytes go with the part or (when it reaches past them) a clean
// prefix of the message stays before it. How many states do either is
// printed: docs/guarantees.md gives the figures.
TEST(UndoRules, APowerCutThenAnotherProgramsText) {
  const struct {
    const char *what;
    std::string text;
    std::size_t piece;
  } messages[] = {
      {"one write", message('k', 9000), 9000},
      {"three writes", message('k', 14000), 5000},
  };
  for (const auto &m : messages) {
    for (const std::string &text : {message('t', 1000), message('t', 300000)}) {
      for (const bool journaled : {true, false}) {
        SCOPED_TRACE(std::string(m.what) + ", " + std::to_string(text.size()) + " bytes after");
        const after_cut r = power_cut_then_text(m.text, m.piece, text,
                                                {.pages = true, .sizes_journaled = journaled});
        std::printf(
            "%s, sizes %s, %zu bytes after: of %ld states %ld lose some of them (%zu "
            "bytes in all), %ld keep a prefix of the message before them\n",
            m.what, journaled ? "journaled" : "lagging", text.size(), r.states, r.lost_states,
            r.lost_bytes, r.part_states);
      }
    }
  }
}
