// Counts what the in-memory mailbox's windows leave with the record's rules
// (a measurement, not a test): a kill inside a write at each page boundary
// followed by another program's locked append; a power cut after every
// call, each page of a write kept or holed; a power cut followed by a
// locked append. Build from a configured default build:
//   g++ -std=c++20 -O1 -I. -DOS_FAULT_HOOKS -DLAG=true prototypes/explore.cc \
//     build/default/libmailbox.a build/default/libos_layer_faults.a -lgtest -lgtest_main
// (LAG=false: an append's size may reach the disk after the journal's
// changes before it, or never.)
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include "mailbox/transaction.h"
#include "mailbox/undo_rules.h"
#include "os/os.h"
#include "tests/fake_mailbox.h"
namespace {
bool deliver(fake::process &p, const std::string &message, std::size_t piece) {
  fake::opener mailboxes{p};
  os::appender box{mailboxes};
  if (box.open("box").failed() || box.begin().failed() || box.settle_and_prepare_record().failed())
    return false;
  for (std::size_t at = 0; at < message.size(); at += piece)
    if (box.write(message.data() + at, std::min(piece, message.size() - at)).failed()) return false;
  if (box.sync().failed()) return false;
  (void)box.commit();
  return true;
}
std::string message(char which, std::size_t n) {
  std::string m;
  for (int line = 0; m.size() < n; ++line)
    m += std::string("message ") + which + " line " + std::to_string(line) + "\r\n";
  m.resize(n);
  return m;
}
const std::string old = "old mail\r\n\r\n";
TEST(Explore, Counts) {
  const std::string next = "next\r\n";
  for (const std::size_t size : {std::size_t{9000}, std::size_t{100000}, std::size_t{300000}}) {
    const std::string m = message('k', size);
    const std::size_t piece = 128 * 1024;
    fake::disk counted{old};
    fake::process whole{&counted};
    deliver(whole, m, piece);
    const long all = (long)whole.log.size();
    // 1. kill inside a write at each page boundary, then a locked append of 1 KB / 300 KB.
    for (const std::size_t other : {std::size_t{1000}, std::size_t{300000}}) {
      int states = 0, bad = 0;
      long lost = 0;
      const std::string theirs = message('t', other);
      for (long k = 0; k < all; ++k) {
        if (whole.log[(size_t)k] != "append") continue;
        for (int pages = 0; pages < 40; ++pages) {
          fake::disk d{old};
          fake::process p{&d, k};
          p.killed_after_pages = pages;
          deliver(p, m, piece);
          d.bytes += theirs;
          d.synced();
          fake::process n2{&d};
          deliver(n2, next, 4096);
          ++states;
          if (d.bytes != old + theirs + next) {
            ++bad;
            lost += (long)(old.size() + theirs.size() + next.size()) - (long)d.bytes.size();
          }
        }
      }
      std::printf(
          "kill in write, %zu B message, then %zu B locked append: %d of %d states wrong, %ld "
          "bytes net lost\n",
          size, other, bad, states, lost);
    }
    // 2. power cut after each call, per-page holes, then the next delivery.
    {
      int states = 0, bad = 0, nul = 0;
      for (long k = 0; k <= all; ++k) {
        fake::disk d{old};
        fake::process p{&d, k};
        const bool ok = deliver(p, m, piece);
        for (fake::disk cut : fake::power_cuts(d, {.pages = true, .sizes_journaled = LAG})) {
          fake::process n2{&cut};
          deliver(n2, next, 4096);
          ++states;
          const bool good = cut.bytes == old + m + next || (!ok && cut.bytes == old + next);
          if (!good) ++bad;
          if (cut.bytes.find('\0') != std::string::npos) ++nul;
        }
      }
      std::printf(
          "power cut, %zu B message, per-page holes: %d of %d states wrong (%d with NUL bytes)\n",
          size, bad, states, nul);
    }
    // 3. power cut (pages all or none), then a locked 1 KB append before any settle.
    {
      int states = 0, bad = 0;
      const std::string theirs = message('t', 1000);
      for (long k = 0; k <= all; ++k) {
        fake::disk d{old};
        fake::process p{&d, k};
        const bool ok = deliver(p, m, piece);
        for (fake::disk cut : fake::power_cuts(d, {.pages = true, .sizes_journaled = LAG})) {
          cut.bytes += theirs;
          cut.synced();
          fake::process n2{&cut};
          deliver(n2, next, 4096);
          ++states;
          const bool good =
              cut.bytes.find(theirs) != std::string::npos &&
              cut.bytes.find('\0') == std::string::npos &&
              (cut.bytes == old + m + theirs + next || (!ok && cut.bytes == old + theirs + next));
          if (!good) ++bad;
        }
      }
      std::printf("power cut, %zu B message, then a 1 KB locked append: %d of %d states wrong\n",
                  size, bad, states);
    }
  }
}
}  // namespace
