// The delivery in process, with failures injected through the
// operating-system layer where no real fault can be made on demand.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gulpit/gulpit.h"
#include "helpers.h"
#include "mailbox/transaction.h"
#include "os/faults.h"
#include "os/os.h"
#include "tests/undo_record_writers.h"

namespace {

// What the delivery did through the hooks, in order: "set_record",
// "remove_record", "cut_back", "fsync", "sync_directory DIR", "close".
std::vector<std::string> events;
// The hooks' calls by name so far, and the call (counted from 1) of each
// that fails with `fail_code`; 0: none fails.
std::map<std::string, int> calls;
std::map<std::string, int> failing;
int fail_code = 0;

int note(const std::string &what, const std::string &shown) {
  events.push_back(shown);
  const int n = ++calls[what];
  const auto f = failing.find(what);
  return f != failing.end() && f->second == n ? fail_code : 0;
}

void record_events() {
  events.clear();
  calls.clear();
  os::faults::set_record = [](const char *) { return note("set_record", "set_record"); };
  os::faults::remove_record = [](const char *) { return note("remove_record", "remove_record"); };
  os::faults::cut_back = [](const char *) { return note("cut_back", "cut_back"); };
  os::faults::sync_directory = [](const char *dir) {
    return note("sync_directory", std::string("sync_directory ") + dir);
  };
  os::faults::sync_file_system = [](const char *) {
    return note("sync_file_system", "sync_file_system");
  };
  os::faults::fsync = [](sys_handle fd) {
    const int code = note("fsync", "fsync");
    return code != 0 ? fail_with(code) : sys_fsync(fd);
  };
  os::faults::close = [](sys_handle fd) {
    const int code = note("close", "close");
    const int done = sys_close(fd);
    return code != 0 ? fail_with(code) : done;
  };
}

// The digest of a message is the same whatever pieces it is given in (a
// write that is split, input that arrives in small reads), and differs
// for any change of a byte anywhere, the middle included.
TEST(UndoRecord, TheDigestOfAnySplitIsTheDigestOfTheWhole) {
  std::string text;
  for (int i = 0; text.size() < 70000; ++i) text += "line " + std::to_string(i * 7919) + "\r\n";
  os::undo::digest whole;
  whole.add(text.data(), text.size());
  for (const std::size_t piece : {1, 3, 7, 31, 32, 33, 4096, 4097, 65536}) {
    SCOPED_TRACE(piece);
    os::undo::digest parts;
    for (std::size_t at = 0; at < text.size(); at += piece)
      parts.add(text.data() + at, std::min(piece, text.size() - at));
    EXPECT_EQ(parts.value(), whole.value());
    EXPECT_EQ(parts.length(), text.size());
  }
  // Every length around the stripe and its tails, split in two anywhere.
  for (std::size_t n = 0; n < 70; ++n) {
    os::undo::digest one;
    one.add(text.data(), n);
    for (std::size_t cut = 0; cut <= n; ++cut) {
      os::undo::digest two;
      two.add(text.data(), cut);
      two.add(text.data() + cut, n - cut);
      ASSERT_EQ(two.value(), one.value()) << n << " split at " << cut;
    }
  }
  for (const std::size_t at : {std::size_t{0}, text.size() / 2, text.size() - 1}) {
    std::string changed = text;
    changed[at] = '\0';
    os::undo::digest d;
    d.add(changed.data(), changed.size());
    EXPECT_NE(d.value(), whole.value()) << "a byte changed at " << at;
  }
  os::undo::digest shorter;
  shorter.add(text.data(), text.size() - 1);
  EXPECT_NE(shorter.value(), whole.value());
}

// `value`, read as a stage, gives back every field of `s`.
void expect_read_back(const std::string &value, const os::undo::record_v2 &s) {
  const os::undo::record_v2 back = os::undo::parse_stage(value);
  EXPECT_EQ(back.kind, s.kind);
  EXPECT_EQ(back.file, s.file);
  EXPECT_EQ(back.start, s.start);
  EXPECT_EQ(back.begun, s.begun);
  EXPECT_EQ(back.end, s.end);
  EXPECT_EQ(back.before, s.before);
  EXPECT_EQ(back.check, s.check);
}

// A stage is read back as it was written, and only a text of exactly its
// form is one: any change of its width, digits or order is no record.
TEST(UndoRecord, AStageIsReadOnlyInItsExactForm) {
  const os::undo::record_v2 s{os::undo::record_v2::writing, 18446744073709551615ULL, 12, 4000, 9000,
                              0x0123456789abcdefULL,        0xfedcba9876543210ULL};
  const std::string text = os::undo::text_of(s);
  EXPECT_EQ(text.size(), os::undo::stage_length);
  expect_read_back(text, s);
  auto with = [&text](std::size_t at, char c) {
    std::string t = text;
    t[at] = c;
    return t;
  };
  const std::size_t fields = os::undo::stage_tag.size() + 2;
  for (const std::string &bad : {
           text.substr(0, text.size() - 1),        // no line end
           text + "\n",                            // longer
           with(os::undo::stage_tag.size(), 'x'),  // neither w nor c
           with(fields, 'a'),                      // a letter in a number
           with(fields + 20, '0'),                 // no space between fields
           with(text.size() - 2, 'X'),             // junk in the check
           with(text.size() - 18, 'g'),            // junk in the digest before
           os::undo::text_of(
               {os::undo::record_v2::complete, 1, 12, 40, 90, 0, 0}),  // c, begun < end
           os::undo::text_of({os::undo::record_v2::writing, 1, 12, 90, 40, 0, 0}),  // ends before
           os::undo::text_of({os::undo::record_v2::writing, 1, 50, 12, 90, 0, 0}),  // begun first
       }) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(os::undo::parse_stage(bad).kind, os::undo::record_v2::none);
  }
}

// The binary form, which the POSIX layer sets, reads back as it was
// written, and only exactly it: cut short, one byte longer or with another
// tag it is no record.
TEST(UndoRecord, AStageInBinaryIsReadOnlyInItsExactForm) {
  for (const os::undo::record_v2 &s : {
           os::undo::record_v2{os::undo::record_v2::writing, 18446744073709551615ULL, 12, 4000,
                               9000, 0x0123456789abcdefULL, 0xfedcba9876543210ULL},
           os::undo::record_v2{os::undo::record_v2::complete, 7, INT64_MAX, INT64_MAX, INT64_MAX, 0,
                               1},
       }) {
    const std::string bytes = os::undo::bytes_of(s);
    EXPECT_EQ(bytes.size(), os::undo::binary_stage_length);
    EXPECT_LE(bytes.size(), 60U);  // inside an ext4 inode of 256 bytes
    expect_read_back(bytes, s);
    EXPECT_FALSE(os::undo::parse(bytes).valid());
  }
  const std::string bytes = os::undo::bytes_of({os::undo::record_v2::writing, 1, 12, 40, 90, 5, 6});
  auto with = [&bytes](std::size_t at, char c) {
    std::string b = bytes;
    b[at] = c;
    return b;
  };
  auto field = [&bytes](std::size_t n, std::uint64_t v) {
    std::string b = bytes;
    for (std::size_t i = 0; i < 8; ++i) b[4 + 8 * n + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return b;
  };
  for (const std::string &bad : {
           bytes.substr(0, bytes.size() - 1),  // cut short
           bytes.substr(0, 4),                 // the tag alone
           bytes + '\0',                       // one byte longer
           with(0, 'G'),                       // another tag
           with(2, '3'),                       // another layout
           with(3, 'x'),                       // neither w nor c
           field(1, 1ULL << 63),               // a start past any file
           field(2, 91),                       // begun past the end
           os::undo::bytes_of(
               {os::undo::record_v2::complete, 1, 12, 40, 90, 0, 0}),  // c, begun < end
       }) {
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_EQ(os::undo::parse_stage(bad).kind, os::undo::record_v2::none);
  }
}

struct GulpitFaults : testing::Test {
  temp_dir dir;
  std::string mbox = dir / "mbox";
  const std::string old = "old mail\r\n\r\n";
  const std::string stored = "a new message\r\n\r\n\r\n";
  void SetUp() override {
    write_file(mbox, old);
    write_file(dir / "message", "a new message\n");
    failing.clear();
    fail_code = 0;
  }
  void TearDown() override {
    os::faults::open_append = nullptr;
    os::faults::set_record = nullptr;
    os::faults::remove_record = nullptr;
    os::faults::cut_back = nullptr;
    os::faults::sync_directory = nullptr;
    os::faults::read_record = nullptr;
    os::faults::read_back = nullptr;
    os::faults::sync_file_system = nullptr;
    os::faults::fsync = sys_fsync;
    os::faults::close = sys_close;
  }
  std::string deliver(int &status, const std::string &message = "message") {
    stdin_from in(dir / message);
    testing::internal::CaptureStdout();
    status = append_mail(mbox.c_str());
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  // A delivery with no hooks set, as the next transport run makes it.
  void deliver_next() {
    TearDown();
    write_file(dir / "next", "next\n");
    int status = -1;
    EXPECT_EQ(deliver(status, "next"), "");
    EXPECT_EQ(status, 0);
  }
  [[nodiscard]] std::string directory() const {
    return std::filesystem::canonical(fs_path(dir.path)).string();
  }
  void expect_a_record_that_claims_nothing();
};

const std::string next_stored = "next\r\n\r\n\r\n";

// The record a good cut left behind when it could not be removed: a stage
// that claims nothing from the old end on, so that text another program
// appends afterwards survives the next delivery.
void GulpitFaults::expect_a_record_that_claims_nothing() {
  const os::undo::record_v3 left = os::undo::parse_state(undo_record_of(mbox));
  EXPECT_EQ(left.kind, os::undo::record_v3::writing);
  EXPECT_EQ(left.start, static_cast<std::int64_t>(old.size()));
  EXPECT_EQ(left.end(), left.start);
  const std::string board = "the board's notice\r\n\r\n";
  write_file(mbox, old + board);
  deliver_next();
  EXPECT_EQ(read_file(mbox), old + board + next_stored);
}

// --check with the open, or the read of the record, failing as the system
// fails them: the delivery's words with the system's reason, status -1,
// and the mailbox as it was; with no fault, nothing said.
TEST_F(GulpitFaults, CheckGivesTheSystemsReason) {
  const auto check = [this](int &status) {
    testing::internal::CaptureStdout();
    status = check_mailbox(mbox.c_str());
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  };
  int status = 0;
  EXPECT_EQ(check(status), "");
  EXPECT_EQ(status, 0);
  os::faults::open_append = [](const char *) { return error_access; };
  EXPECT_EQ(check(status),
            "gulpit: Can not append to " + mbox + ": " + system_reason(error_access) + "\n");
  EXPECT_EQ(status, -1);
  os::faults::open_append = nullptr;
  os::faults::read_record = [](const char *) { return error_io; };
  EXPECT_EQ(check(status),
            "gulpit: Can not append to " + mbox + ": " + system_reason(error_io) + "\n");
  EXPECT_EQ(status, -1);
  EXPECT_EQ(read_file(mbox), old);
}

// The delivery's open is the check that the mailbox takes mail: one open.
TEST_F(GulpitFaults, AFailedOpenCanNotAppendAndReadsNothing) {
  stdin_from in(dir / "message");
  os::faults::open_append = [](const char *) { return error_access; };
  int status = 0;
  testing::internal::CaptureStdout();
  status = append_mail(mbox.c_str());
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "gulpit: Can not append to " + mbox + "\n");
  EXPECT_EQ(status, -1);
  EXPECT_EQ(in.offset(), 0);
  EXPECT_EQ(read_file(mbox), old);
}

// The descriptors the delivery synced, and which of them it had still open
// for writing when it did (a sync of a closed descriptor proves nothing).
std::vector<sys_handle> synced;
int recording_fsync(sys_handle fd) {
  synced.push_back(fd);
  return sys_fsync(fd);
}

TEST_F(GulpitFaults, SuccessComesOnlyAfterTheMailboxIsSynced) {
  synced.clear();
  os::faults::fsync = recording_fsync;
  // The mailbox's descriptor must still be open at the close, so that the
  // sync recorded is the one that counts.
  os::faults::close = [](sys_handle fd) {
    EXPECT_EQ(synced, std::vector<sys_handle>{fd}) << "the mailbox was not synced before success";
    return sys_close(fd);
  };
  int status = -1;
  EXPECT_EQ(deliver(status), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(synced.size(), 1U);
  EXPECT_EQ(read_file(mbox), old + stored);
}

// The steps of a delivery, in order, as the hooks see them. The record is
// set before the first byte and completed before the one sync; a mailbox
// that is empty under the lock (a new one) has its directory synced too,
// an existing one never; the record goes after the sync, with no second one.
TEST_F(GulpitFaults, TheStepsOfADelivery) {
  const struct {
    const char *what;
    const char *mailbox;  // nullptr: none yet
    bool new_name;        // its directory is synced
  } cases[] = {
      {"a mailbox with mail", "old mail\r\n\r\n", false},
      {"an empty mailbox", "", true},
      {"a new mailbox", nullptr, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(fs_path(mbox));
    if (c.mailbox != nullptr) write_file(mbox, c.mailbox);
    record_events();
    int status = -1;
    EXPECT_EQ(deliver(status), "");
    EXPECT_EQ(status, 0);
    std::vector<std::string> want = {"set_record", "set_record", "fsync"};
    if (c.new_name) want.push_back("sync_directory " + directory());
    want.insert(want.end(), {"remove_record", "close"});
    EXPECT_EQ(events, want);
    EXPECT_EQ(read_file(mbox), std::string(c.mailbox != nullptr ? c.mailbox : "") + stored);
    EXPECT_EQ(undo_record_of(mbox), "");
  }
}

// A record an earlier delivery left: cut back (or kept), synced, and only
// then removed, before the new record is set.
TEST_F(GulpitFaults, TheStepsAfterAnEarlierDelivery) {
  const std::string fragment = "part of a mess";
  const auto start = static_cast<std::int64_t>(old.size());
  write_file(mbox, old);
  const struct {
    const char *what;
    std::string record;
    std::string kept;
    std::vector<std::string> settle;
  } cases[] = {
      // Its delivery may have made the file and been killed before the
      // directory's sync: the name goes to the disk before the record goes.
      {"a first message kept: its directory synced too",
       stage_of(mbox, true, 0, 0, old + fragment),
       old + fragment,
       {"fsync", "sync_directory " + directory(), "remove_record"}},
      // The cut goes to a size inside a page: first the state that claims
      // the bytes it cuts (should the file system refuse it half-way),
      // after it the one that claims nothing.
      {"killed while writing: cut back",
       stage_of(mbox, false, start, start, fragment),
       old,
       {"set_record", "fsync", "cut_back", "set_record", "fsync", "remove_record"}},
      {"killed before its sync, all written: kept",
       stage_of(mbox, true, start, start, fragment),
       old + fragment,
       {"fsync", "remove_record"}},
      {"the mailbox shorter than the record's start: not lengthened",
       stage_of(mbox, false, start + 40, start + 40, fragment),
       old + fragment,
       {"remove_record"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(mbox, old + fragment);
    set_undo_record(mbox, c.record);
    record_events();
    int status = -1;
    EXPECT_EQ(deliver(status), "");
    EXPECT_EQ(status, 0);
    std::vector<std::string> want = c.settle;
    want.insert(want.end(), {"set_record", "set_record", "fsync", "remove_record", "close"});
    EXPECT_EQ(events, want);
    EXPECT_EQ(read_file(mbox), c.kept + stored);
  }
}

TEST_F(GulpitFaults, CloseFailingAfterTheSyncIsStillADelivery) {
  // The message is on disk: a failure now would make the sender deliver
  // it a second time.
  os::faults::close = [](sys_handle fd) {
    sys_close(fd);
    return fail_with(error_io);
  };
  int status = -1;
  EXPECT_EQ(deliver(status), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(mbox), old + stored);
}

TEST_F(GulpitFaults, FailedSyncCutsTheMailboxBack) {
  record_events();
  failing = {{"fsync", 1}};
  fail_code = error_io;
  int status = 0;
  EXPECT_EQ(deliver(status),
            "gulpit: can not sync " + mbox + ": " + system_reason(error_io) + "\n");
  EXPECT_EQ(status, -1);
  EXPECT_EQ(read_file(mbox), old);
  // The record back to its first form, then the state that claims the
  // bytes to cut (the cut goes to a size inside a page), synced, then cut
  // back, the record that claims nothing set, synced, and only then the
  // record removed.
  EXPECT_EQ(events, (std::vector<std::string>{"set_record", "set_record", "fsync", "set_record",
                                              "set_record", "fsync", "cut_back", "set_record",
                                              "fsync", "remove_record", "close"}));
}

// Each call from the completion of the record to the close, failing: status
// 0 only with the whole message kept for good, also after the next
// delivery; otherwise a failure, and the mailbox as it was.
TEST_F(GulpitFaults, EveryStepOfTheCommitFailing) {
  const struct {
    const char *what;
    const char *call;
    int nth;
    bool empty;  // into an empty mailbox (its directory synced)
    bool delivered;
    const char *failure;  // the start of the message
  } cases[] = {
      {"completing the record", "set_record", 2, false, false, "can not sync"},
      {"the mailbox's sync", "fsync", 1, false, false, "can not sync"},
      {"the directory's sync", "sync_directory", 1, true, false, "can not sync"},
      {"removing the record", "remove_record", 1, false, true, ""},
      {"the close", "close", 1, false, true, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = c.empty ? "" : old;
    write_file(mbox, before);
    record_events();
    failing = {{c.call, c.nth}};
    fail_code = error_io;
    int status = 0;
    const std::string out = deliver(status);
    EXPECT_EQ(status, c.delivered ? 0 : -1);
    if (c.delivered) {
      EXPECT_EQ(out, "");
      EXPECT_EQ(read_file(mbox), before + stored);
    } else {
      EXPECT_EQ(out, std::string("gulpit: ") + c.failure + " " + mbox + ": " +
                         system_reason(error_io) + "\n");
      EXPECT_EQ(read_file(mbox), before);
    }
    deliver_next();
    EXPECT_EQ(read_file(mbox), before + (c.delivered ? stored : "") + next_stored);
    EXPECT_EQ(undo_record_of(mbox), "");
  }
}

// A cut-back that fails leaves the record, so that the next delivery
// finishes it; the message says so.
TEST_F(GulpitFaults, AFailingCutBackKeepsTheRecord) {
  record_events();
  failing = {{"fsync", 1}, {"cut_back", 1}};
  fail_code = error_io;
  int status = 0;
  const std::string reason = system_reason(error_io);
  const std::string out = deliver(status);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(read_file(mbox), old + stored);  // not cut
  EXPECT_EQ(out, "gulpit: can not sync " + mbox + ": " + reason + "; cutting it back failed: " +
                     reason + "; the next delivery finishes the job\n");
  // Back to the writing state of the message's last write: the next
  // delivery cuts it off.
  const auto start = static_cast<std::int64_t>(old.size());
  EXPECT_EQ(undo_record_of(mbox), stage_of(mbox, false, start, start, stored));
  EXPECT_EQ(std::count(events.begin(), events.end(), "remove_record"), 0);
  deliver_next();
  EXPECT_EQ(read_file(mbox), old + next_stored);
}

// A rollback that cuts back but cannot remove its record leaves a stage
// that says nothing from START is gulpit's: text another program appends
// afterwards is never cut by it.
TEST_F(GulpitFaults, ARecordLeftAfterAGoodCutClaimsNothing) {
  record_events();
  failing = {{"fsync", 1}, {"remove_record", 1}};
  fail_code = error_io;
  int status = 0;
  EXPECT_EQ(deliver(status),
            "gulpit: can not sync " + mbox + ": " + system_reason(error_io) + "\n");
  EXPECT_EQ(status, -1);
  EXPECT_EQ(read_file(mbox), old);
  expect_a_record_that_claims_nothing();
  EXPECT_EQ(undo_record_of(mbox), "");
}

// What an earlier delivery left cannot be settled: nothing is written, and
// the record stays for the next delivery.
TEST_F(GulpitFaults, AnEarlierRecordThatCannotBeSettled) {
  for (const char *call : {"cut_back", "fsync"}) {
    SCOPED_TRACE(call);
    write_file(mbox, old + "fragment");
    const auto start = static_cast<std::int64_t>(old.size());
    set_undo_record(mbox, stage_of(mbox, false, start, start, "fragment"));
    record_events();
    failing = {{call, 1}};
    fail_code = error_io;
    int status = 0;
    EXPECT_EQ(deliver(status), "gulpit: can not use the undo record of " + mbox + ": " +
                                   system_reason(error_io) + "\n");
    EXPECT_EQ(status, -1);
    EXPECT_NE(undo_record_of(mbox), "");
    // Cut back or not yet, but never lengthened again by the failure's own
    // rollback.
    const std::string left = read_file(mbox);
    EXPECT_TRUE(left == old || left == old + "fragment") << testing::PrintToString(left);
    deliver_next();
    EXPECT_EQ(read_file(mbox), old + next_stored);
  }
}

// A file system that keeps no user attributes (vfat, NFS before 4.2): the
// delivery goes on without a record.
TEST_F(GulpitFaults, NoRecordWhereTheFileSystemRefusesThem) {
  record_events();
  failing = {{"set_record", 1}};
  fail_code = error_not_supported;
  int status = -1;
  EXPECT_EQ(deliver(status), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(mbox), old + stored);
  EXPECT_EQ(events, (std::vector<std::string>{"set_record", "fsync", "close"}));
}

// A terminating signal that arrives while the message is synced waits for
// the outcome: after a good sync the message is delivered, status 0 and no
// notice; after a failed one it is cut back like any other.
TEST_F(GulpitFaults, ASignalDuringTheSyncWaitsForItsOutcome) {
  if (!has_posix_signals()) GTEST_SKIP() << "no POSIX signals to raise here";
  for (const bool good : {true, false}) {
    SCOPED_TRACE(good ? "the sync succeeds" : "the sync fails");
    write_file(mbox, old);
    const std::string message = dir / "message";
    const auto run = [&message, this, good] {
      stdout_to_stderr();
      stdin_from in(message);
      os::faults::fsync = good ? [](sys_handle fd) {
        const int done = sys_fsync(fd);
        std::raise(SIGTERM);
        return done;
      }
                               : [](sys_handle fd) {
                                   // The sync fails; the handler's own cut then syncs.
                                   static int calls = 0;
                                   if (++calls > 1) return sys_fsync(fd);
                                   std::raise(SIGTERM);
                                   return fail_with(error_io);
                                 };
      std::exit(append_mail(mbox.c_str()) == 0 ? 0 : 255);
    };
    if (good) {
      EXPECT_EXIT(run(), testing::ExitedWithCode(0), "^$");
      EXPECT_EQ(read_file(mbox), old + stored);
    } else {
      EXPECT_EXIT(
          run(), testing::ExitedWithCode(255),
          regex_literal("gulpit: delivery to " + mbox + " interrupted, mailbox left as it was"));
      EXPECT_EQ(read_file(mbox), old);
    }
  }
}

// Once the lock is held the wait is over: a signal before the first byte
// says so, and the mailbox stays as it was.
TEST_F(GulpitFaults, ASignalAfterTheLockBeforeTheMessage) {
  if (!has_posix_signals()) GTEST_SKIP() << "no POSIX signals to raise here";
  write_file(mbox, old);
  const std::string message = dir / "message";
  const auto run = [&message, this] {
    stdout_to_stderr();
    stdin_from in(message);
    // The last step before the point to cut back to is armed: the removal
    // of what an earlier delivery left.
    os::faults::remove_record = [](const char *) {
      std::raise(SIGTERM);
      return 0;
    };
    std::exit(append_mail(mbox.c_str()) == 0 ? 0 : 255);
  };
  const auto start = static_cast<std::int64_t>(old.size());
  set_undo_record(mbox, stage_of(mbox, false, start, start, ""));
  EXPECT_EXIT(run(), testing::ExitedWithCode(255),
              regex_literal("gulpit: delivery to " + mbox +
                            " interrupted before the message, nothing written"));
  EXPECT_EQ(read_file(mbox), old);
}

// Ways to cut `size` bytes into pieces: all of one length, for lengths
// around a block and the check's spans, and of random lengths.
std::vector<std::vector<std::size_t>> splits_of(std::size_t size, std::mt19937 &rng) {
  std::vector<std::vector<std::size_t>> splits;
  for (const std::size_t piece : {1, 7, 512, 4095, 4096, 4097, 5000})
    splits.emplace_back((size + piece - 1) / piece, piece);
  for (int round = 0; round < 20; ++round) {
    splits.emplace_back();
    for (std::size_t at = 0; at < size;) {
      const std::size_t piece = 1 + rng() % (round % 2 == 0 ? 600 : 9000);
      splits.back().push_back(piece);
      at += piece;
    }
  }
  return splits;
}

// `m` added to a fingerprint in the pieces of `split` (the last one cut to
// what is left).
os::undo::fingerprint in_pieces(const std::string &m, const std::vector<std::size_t> &split) {
  os::undo::fingerprint f;
  std::size_t at = 0;
  for (const std::size_t piece : split) {
    const std::size_t n = std::min(piece, m.size() - at);
    f.add(m.data() + at, n);
    at += n;
  }
  return f;
}

// The check of a message gathered piece by piece is the check of the
// whole, however the pieces fall: smaller than a block, across the head's
// end and the tail's start, longer than either. And a changed byte where
// the check looks (the first, the last) changes it.
TEST(Fingerprint, AnySplitOfAMessageChecksAsTheWhole) {
  std::mt19937 rng(19);
  for (const std::size_t size : {0, 1, 100, 4095, 4096, 4097, 6000, 8191, 8192, 8193, 20000}) {
    std::string m(size, '\0');
    for (char &c : m) c = static_cast<char>(rng());
    const os::undo::fingerprint whole = in_pieces(m, {size});
    for (const auto &split : splits_of(size, rng)) {
      SCOPED_TRACE(testing::Message() << size << " bytes in " << split.size() << " pieces");
      const os::undo::fingerprint pieces = in_pieces(m, split);
      EXPECT_EQ(pieces.length(), whole.length());
      EXPECT_EQ(pieces.value(), whole.value());
    }
    for (const std::size_t at : {std::size_t{0}, size - 1}) {
      if (size == 0) break;
      std::string changed = m;
      changed[at] = static_cast<char>(changed[at] ^ 1);
      EXPECT_NE(in_pieces(changed, {size}).value(), whole.value())
          << "byte " << at << " of " << size;
    }
  }
}

// The record cannot be set at the start. For want of room (an attribute
// block full of other attributes, a quota used up) the mailbox takes mail
// as one on a file system without attributes does; any other failure ends
// the delivery with nothing written and nothing to cut.
TEST_F(GulpitFaults, TheFirstRecordFailing) {
  const struct {
    const char *what;
    int code;
    bool delivered;
  } cases[] = {
      {"an I/O error", error_io, false},
      {"no room", error_disk_full, true},
      {"a value too long for the file system", error_too_big, true},
      {"the quota used up", error_quota, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(mbox, old);
    record_events();
    failing = {{"set_record", 1}};
    fail_code = c.code;
    int status = -1;
    const std::string out = deliver(status);
    if (c.delivered) {
      EXPECT_EQ(out, "");
      EXPECT_EQ(status, 0);
      EXPECT_EQ(read_file(mbox), old + stored);
      EXPECT_EQ(events, (std::vector<std::string>{"set_record", "fsync", "close"}));
    } else {
      // Nothing was written: nothing to cut back, and so no cut to fail.
      // (The first record is set by the first write, just before it.)
      EXPECT_EQ(out, "gulpit: can not write to " + mbox + ": " + system_reason(c.code) + "\n");
      EXPECT_EQ(status, -1);
      EXPECT_EQ(read_file(mbox), old);
      EXPECT_EQ(events, (std::vector<std::string>{"set_record", "close"}));
    }
    EXPECT_EQ(undo_record_of(mbox), "");
  }
  // Without a record the failure still cuts back.
  write_file(mbox, old);
  record_events();
  failing = {{"set_record", 1}, {"fsync", 1}};
  fail_code = error_disk_full;
  int status = 0;
  EXPECT_EQ(deliver(status),
            "gulpit: can not sync " + mbox + ": " + system_reason(error_disk_full) + "\n");
  EXPECT_EQ(status, -1);
  EXPECT_EQ(read_file(mbox), old);
  EXPECT_EQ(events,
            (std::vector<std::string>{"set_record", "fsync", "cut_back", "fsync", "close"}));
}

// The first form holds the room of the complete record, but completing it
// can still run short: the record goes before the sync, and the message is
// delivered as where there are none. Left in its first form, it would cut
// this message off after status 0.
TEST_F(GulpitFaults, NoRoomToCompleteTheRecord) {
  for (const int code : {error_disk_full, error_too_big, error_quota}) {
    SCOPED_TRACE(system_reason(code));
    write_file(mbox, old);
    record_events();
    failing = {{"set_record", 2}};
    fail_code = code;
    int status = -1;
    EXPECT_EQ(deliver(status), "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(events, (std::vector<std::string>{"set_record", "set_record", "remove_record",
                                                "fsync", "close"}));
    EXPECT_EQ(undo_record_of(mbox), "");
    deliver_next();
    EXPECT_EQ(read_file(mbox), old + stored + next_stored);
  }
}

// A file system that refuses to read the attribute (not only to set it):
// no record, but still the sync before status 0, and still the cut back on
// a failure.
TEST_F(GulpitFaults, AnAttributeThatCannotBeRead) {
  for (const bool good : {true, false}) {
    SCOPED_TRACE(good ? "delivered" : "the sync fails");
    write_file(mbox, old);
    record_events();
    os::faults::read_record = [](const char *) { return error_not_supported; };
    failing = good ? std::map<std::string, int>{} : std::map<std::string, int>{{"fsync", 1}};
    fail_code = error_io;
    int status = -1;
    const std::string out = deliver(status);
    EXPECT_EQ(status, good ? 0 : -1);
    EXPECT_EQ(read_file(mbox), good ? old + stored : old);
    EXPECT_EQ(events, (good ? std::vector<std::string>{"fsync", "close"}
                            : std::vector<std::string>{"fsync", "cut_back", "fsync", "close"}));
    if (!good) {
      EXPECT_EQ(out, "gulpit: can not sync " + mbox + ": " + system_reason(error_io) + "\n");
    }
  }
}

// Reading back the message a complete record describes fails: nothing is
// judged, so nothing is cut, and the record stays for the next delivery.
TEST_F(GulpitFaults, AReadBackErrorCutsNothing) {
  const std::string earlier = "an earlier message\r\n\r\n";
  os::undo::fingerprint f;
  f.add(earlier.data(), earlier.size());
  const std::string record =
      os::undo::text_of({static_cast<std::int64_t>(old.size()),
                         static_cast<std::int64_t>(old.size() + earlier.size()), f.value()});
  write_file(mbox, old + earlier);
  set_undo_record(mbox, record);
  record_events();
  os::faults::read_back = [](const char *) { return error_io; };
  int status = 0;
  EXPECT_EQ(deliver(status), "gulpit: can not use the undo record of " + mbox + ": " +
                                 system_reason(error_io) + "\n");
  EXPECT_EQ(status, -1);
  EXPECT_EQ(read_file(mbox), old + earlier);
  EXPECT_EQ(undo_record_of(mbox), record);
  EXPECT_EQ(std::count(events.begin(), events.end(), "cut_back"), 0);
  deliver_next();
  EXPECT_EQ(read_file(mbox), old + earlier + next_stored);
}

// A mailbox whose directory does not open for its sync (a spool one may
// write and search but not read): the file system is synced whole
// instead, and only then is the message delivered.
TEST_F(GulpitFaults, ADirectoryThatDoesNotOpenForItsSync) {
  if (!syncs_directories()) GTEST_SKIP() << "the Windows layer syncs no directories";
  for (const bool good : {true, false}) {
    SCOPED_TRACE(good ? "the file system synced" : "its sync fails");
    write_file(mbox, "");
    record_events();
    failing = {{"sync_directory", 1}};
    fail_code = error_access;
    if (!good) {
      os::faults::sync_file_system = [](const char *) {
        note("sync_file_system", "sync_file_system");
        return error_io;
      };
    }
    int status = -1;
    const std::string out = deliver(status);
    EXPECT_EQ(status, good ? 0 : -1);
    std::vector<std::string> want = {"set_record", "set_record", "fsync",
                                     "sync_directory " + directory(), "sync_file_system"};
    if (good) {
      want.insert(want.end(), {"remove_record", "close"});
      EXPECT_EQ(out, "");
      EXPECT_EQ(read_file(mbox), stored);
    } else {
      want.insert(want.end(), {"set_record", "cut_back", "fsync", "remove_record", "close"});
      EXPECT_EQ(out, "gulpit: can not sync " + mbox + ": " + system_reason(error_io) + "\n");
      EXPECT_EQ(read_file(mbox), "");
    }
    EXPECT_EQ(events, want);
  }
}

// The handler's own cut back fails: it says so, and the record stays, so
// that the next delivery cuts the part off.
// Once the mailbox is as an earlier record wants it, a record that will not
// go is harmless (judged again it asks for nothing more) and this
// delivery's first state replaces it: the mail is taken.
TEST_F(GulpitFaults, ASettledRecordThatWillNotGoStopsNoMail) {
  write_file(mbox, old + "fragment");
  const auto start = static_cast<std::int64_t>(old.size());
  set_undo_record(mbox, stage_of(mbox, false, start, start, "fragment"));
  record_events();
  failing = {{"remove_record", 1}};
  fail_code = error_io;
  int status = -1;
  EXPECT_EQ(deliver(status), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(mbox), old + stored);
  EXPECT_EQ(undo_record_of(mbox), "");
}

TEST_F(GulpitFaults, TheSignalHandlersFailingCutKeepsTheRecord) {
  if (!has_posix_signals()) GTEST_SKIP() << "no POSIX signals to raise here";
  const std::string message = dir / "message";
  const auto run = [&message, this] {
    stdout_to_stderr();
    stdin_from in(message);
    os::faults::fsync = [](sys_handle) {
      std::raise(SIGTERM);  // taken once the failed sync is over
      return fail_with(error_io);
    };
    os::faults::cut_back = [](const char *) { return error_io; };
    std::exit(append_mail(mbox.c_str()) == 0 ? 0 : 255);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(255),
              regex_literal("gulpit: delivery to " + mbox +
                            " interrupted, cutting it back failed; the next delivery finishes "
                            "the job"));
  EXPECT_EQ(read_file(mbox), old + stored);
  // The writing state the failed sync put back: the next delivery cuts.
  const auto start = static_cast<std::int64_t>(old.size());
  EXPECT_EQ(undo_record_of(mbox), delivery_state_of(mbox, false, start, start, stored));
  deliver_next();
  EXPECT_EQ(read_file(mbox), old + next_stored);
}

// The same when a signal's handler cuts back and cannot remove the record:
// the stage it leaves claims nothing from START.
TEST_F(GulpitFaults, TheSignalHandlersRecordLeftAfterItsCutClaimsNothing) {
  if (!has_posix_signals()) GTEST_SKIP() << "no POSIX signals to raise here";
  const std::string message = dir / "message";
  const auto run = [&message, this] {
    stdout_to_stderr();
    stdin_from in(message);
    // The delivery's sync fails, and the signal is taken then; the
    // handler's cut syncs again.
    os::faults::fsync = [](sys_handle fd) {
      static int calls = 0;
      if (++calls > 1) return sys_fsync(fd);
      std::raise(SIGTERM);
      return fail_with(error_io);
    };
    os::faults::remove_record = [](const char *) { return error_io; };
    std::exit(append_mail(mbox.c_str()) == 0 ? 0 : 255);
  };
  EXPECT_EXIT(
      run(), testing::ExitedWithCode(255),
      regex_literal("gulpit: delivery to " + mbox + " interrupted, mailbox left as it was"));
  EXPECT_EQ(read_file(mbox), old);
  expect_a_record_that_claims_nothing();
}

// What an earlier delivery left is settled, then this delivery fails or
// is interrupted: the mailbox ends where the settling left it, the
// record's start or shorter, never lengthened to the start it recorded.
TEST_F(GulpitFaults, ASettledMailboxStaysSettledWhenTheDeliveryFails) {
  const std::string fragment = "part of a mess";
  const auto start = static_cast<std::int64_t>(old.size());
  write_file(mbox, old);
  const std::string under_way = stage_of(mbox, false, start, start, fragment);
  // Which set_record is the delivery's completion: the second of its own,
  // after the two of a cut to a size inside a page (the state that claims
  // what it cuts, then the one that claims nothing).
  static int completion = 2;
  const struct {
    const char *what;
    std::string mailbox, record, settled;
    int completion;
  } cases[] = {
      {"a fragment cut off", old + fragment, under_way, old, 4},
      // Its bytes are not as it says: it claims nothing, and nothing is cut.
      {"a complete record whose bytes differ", old + fragment,
       stage_of(mbox, true, start, start, "PART OF A MESS"), old + fragment, 2},
      {"a record past the end", "short", under_way, "short", 2},
  };
  const std::string message = dir / "message";
  for (const auto &c : cases) {
    for (const bool signal : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (signal ? ", interrupted" : ", failing"));
      if (signal && !has_posix_signals()) continue;
      write_file(mbox, c.mailbox);
      set_undo_record(mbox, c.record);
      completion = c.completion;
      if (signal) {
        const auto run = [&message, this] {
          stdout_to_stderr();
          stdin_from in(message);
          // The completion of the delivery's record (its second state)
          // fails, and the signal, held while the sync's steps run, is
          // taken after them.
          os::faults::set_record = [](const char *) {
            static int calls = 0;
            if (++calls != completion) return 0;
            std::raise(SIGTERM);
            return error_io;
          };
          std::exit(append_mail(mbox.c_str()) == 0 ? 0 : 255);
        };
        EXPECT_EXIT(run(), testing::ExitedWithCode(255), "interrupted, mailbox left as it was");
      } else {
        record_events();
        failing = {{"set_record", c.completion}};
        fail_code = error_io;
        int status = 0;
        deliver(status);
        EXPECT_EQ(status, -1);
      }
      EXPECT_EQ(read_file(mbox), c.settled);
      EXPECT_EQ(undo_record_of(mbox), "");
      deliver_next();
      EXPECT_EQ(read_file(mbox), c.settled + next_stored);
    }
  }
}

}  // namespace
