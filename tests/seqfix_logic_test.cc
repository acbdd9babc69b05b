// The mail number table and the renaming pass, in process, with failures
// injected through the operating-system layer.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>

#include "helpers.h"
#include "os/faults.h"
#include "os/os.h"
#include "seqfix/seqfix.h"

namespace {

struct number_case {
  const char *name;
  std::size_t base_length;
  const char *digits;  // nullptr: does not qualify
};

TEST(MailNumberOf, ReadsTheDigitsAfterTheBase) {
  const number_case cases[] = {
      {"vorn.3", 4, "3"},
      {"vorn.12", 4, "12"},
      {"vorn.007", 4, "7"},
      {"vorn.0", 4, ""},
      {"vorn.000", 4, ""},
      {"vorn.", 4, ""},
      {"vorn.1234567890123456789012345", 4, "1234567890123456789012345"},
      {"vorn", 4, nullptr},
      {"vorn.txt", 4, nullptr},
      {"vorn.1a", 4, nullptr},
      {"vorn.-1", 4, nullptr},
      {"vorn. 1", 4, nullptr},
      {"vorn.1\xb9", 4, nullptr},
      {"vornx5", 4, nullptr},
      {"vorn.3.4", 4, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = mail_number_of(c.name, c.base_length);
    if (c.digits == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.digits);
    }
  }
}

void fill_table(const std::vector<std::string> &names) {
  mail_numbers.clear();
  for (const auto &name : names) {
    const auto digits = mail_number_of(name, 4);
    ASSERT_TRUE(digits.has_value()) << name;
    mail_numbers.push_back({name, static_cast<std::uint32_t>(digits->data() - name.data()), 0});
  }
}

std::vector<std::string> ordered_names() {
  std::vector<std::string> names;
  names.reserve(mail_order.size());
  for (auto k : mail_order) names.push_back(mail_numbers[k].name);
  return names;
}

TEST(OrderByNumber, AscendingByValueAndStable) {
  const struct {
    std::vector<std::string> scanned, ordered;
  } cases[] = {
      {{"vorn.3", "vorn.1", "vorn.2"}, {"vorn.1", "vorn.2", "vorn.3"}},
      {{"vorn.12", "vorn.3", "vorn.7"}, {"vorn.3", "vorn.7", "vorn.12"}},
      {{"vorn.7", "vorn.07", "vorn.2", "vorn.007"}, {"vorn.2", "vorn.7", "vorn.07", "vorn.007"}},
      {{"vorn.007", "vorn.7"}, {"vorn.007", "vorn.7"}},
      {{"vorn.5", "vorn.0", "vorn."}, {"vorn.0", "vorn.", "vorn.5"}},
      {{"vorn.1234567890123456789012345", "vorn.70000", "vorn.99"},
       {"vorn.99", "vorn.70000", "vorn.1234567890123456789012345"}},
      {{"vorn.9"}, {"vorn.9"}},
      {{}, {}},
  };
  for (const auto &c : cases) {
    fill_table(c.scanned);
    order_by_number();
    EXPECT_EQ(ordered_names(), c.ordered);
  }
  fill_table({"vorn.3", "vorn.1", "vorn.2"});
  order_by_number();
  EXPECT_EQ(mail_order, (std::vector<std::uint32_t>{1, 2, 0}));
}

TEST(OrderByNumber, SameResultAsFullPassBubbleSort) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> names;
    std::vector<long> values;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      const long v = static_cast<long>(rng() % 12);
      values.push_back(v);
      names.push_back("vorn." + std::string(rng() % 3, '0') + std::to_string(v));
    }
    // The classic ordering: full passes of adjacent swaps, strictly greater.
    std::vector<std::uint32_t> expected(n);
    for (int i = 0; i < n; ++i) expected[i] = i;
    for (int pass = 0; pass < n; ++pass)
      for (int j = 0; j + 1 < n; ++j)
        if (values[expected[j]] > values[expected[j + 1]]) std::swap(expected[j], expected[j + 1]);
    fill_table(names);
    order_by_number();
    EXPECT_EQ(mail_order, expected);
  }
}

// What seqfix's main does after the lock, in process.
void whole_run(const std::string &base) {
  scan_mail_numbers(base);
  order_by_number();
  renumber_files(base);
  sync_mail_directory(base);
}

// Runs the three stages on dir/vorn in process and returns what they print.
std::string renumber(const temp_dir &dir, int &status) {
  const std::string base = dir / "vorn";
  testing::internal::CaptureStdout();
  scan_mail_numbers(base);
  order_by_number();
  status = renumber_files(base);
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

struct RenumberFaults : testing::Test {
  void TearDown() override {
    os::faults::rename = nullptr;
    os::faults::rename_noreplace = nullptr;
    os::faults::link = nullptr;
    os::faults::after_link = nullptr;
    os::faults::placeholder = nullptr;
    os::faults::remove_name = nullptr;
    os::faults::look_up = nullptr;
    os::faults::lock_directory = nullptr;
    os::faults::list_entry = nullptr;
    os::faults::sync_directory = nullptr;
    mail_names_changed = false;
  }
};

TEST_F(RenumberFaults, RefusedRenameEndsThePassAndARerunFinishesInOrder) {
  temp_dir dir;
  for (const char *n : {"3", "9", "12"}) write_file(dir / ("vorn." + std::string(n)), n);
  os::faults::rename = [](const char *from, const char *) {
    return std::strstr(from, "vorn.9") != nullptr ? error_permission : 0;
  };
  int status = 0;
  const std::string out = renumber(dir, status);
  EXPECT_EQ(status, -1);
  const std::string d = dir.path + "/";
  // vorn.12 must not pass vorn.9: it would take place 2 below it.
  EXPECT_EQ(out, "seqfix: renaming " + d + "vorn.3 to " + d + "vorn.1\n" + "seqfix: renaming " + d +
                     "vorn.9 to " + d + "vorn.2\n" + "seqfix: can not rename " + d + "vorn.9 to " +
                     d + "vorn.2: " + system_reason(error_permission) + "\n");
  EXPECT_EQ(dir_contents(dir.path), (std::map<std::string, std::string>{
                                        {"vorn.1", "3"}, {"vorn.9", "9"}, {"vorn.12", "12"}}));
  os::faults::rename = nullptr;
  renumber(dir, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(dir_contents(dir.path), (std::map<std::string, std::string>{
                                        {"vorn.1", "3"}, {"vorn.2", "9"}, {"vorn.3", "12"}}));
}

TEST_F(RenumberFaults, FileVanishedAfterTheScanIsReportedNotFound) {
  temp_dir dir;
  for (const char *n : {"4", "6", "8"}) write_file(dir / ("vorn." + std::string(n)), n);
  const std::string base = dir / "vorn";
  testing::internal::CaptureStdout();
  scan_mail_numbers(base);
  order_by_number();
  std::filesystem::remove(fs_path(dir / "vorn.6"));
  const int status = renumber_files(base);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, -1);
  EXPECT_NE(out.find("seqfix: file " + base + ".6 not found\n"), std::string::npos) << out;
  EXPECT_EQ(dir_contents(dir.path),
            (std::map<std::string, std::string>{{"vorn.1", "4"}, {"vorn.3", "8"}}));
}

// --- Order kept through a stopped pass -------------------------------------

// A spool like the ones met in practice: many equal numbers, some mail 0,
// some zero-padded names. Each file holds its number, then its name.
std::vector<std::string> lay_out_random_spool(const temp_dir &dir, std::mt19937 &rng, int most) {
  std::set<std::string> names;
  const int n = 1 + static_cast<int>(rng() % most);
  for (int i = 0; i < n; ++i) {
    const unsigned value = rng() % 3 == 0 ? rng() % 4 : rng() % 40;
    names.insert("vorn." + std::string(rng() % 4 == 0 ? rng() % 3 : 0, '0') +
                 std::to_string(value));
  }
  for (const auto &name : names) write_file(dir / name, name.substr(5) + " " + name);
  return {names.begin(), names.end()};
}

unsigned long value_of(const std::string &digits) {
  return digits.empty() ? 0 : std::stoul(digits);
}

// The mail files of dir by the number of their names now, ties in any
// order, as contents; checks that the numbers they were written with still
// rise along it and that nothing but `expected` is there.
void expect_in_order(const temp_dir &dir, const std::multiset<std::string> &expected,
                     bool gapless) {
  std::vector<std::pair<unsigned long, std::string>> now;  // number now, content
  for (const auto &[name, content] : dir_contents(dir.path)) {
    if (content == "<dir>") continue;
    ASSERT_TRUE(name.starts_with("vorn.")) << name;
    now.emplace_back(value_of(name.substr(5)), content);
  }
  std::sort(now.begin(), now.end());
  std::multiset<std::string> contents;
  for (std::size_t i = 0; i < now.size(); ++i) {
    contents.insert(now[i].second);
    if (gapless) {
      EXPECT_EQ(now[i].first, i + 1);
    }
    if (i > 0) {
      const auto before = std::stoul(now[i - 1].second), here = std::stoul(now[i].second);
      // Equal numbers now must have been equal from the start.
      EXPECT_TRUE(now[i - 1].first < now[i].first ? before <= here : before == here)
          << now[i - 1].second << " before " << now[i].second;
    }
  }
  EXPECT_EQ(contents, expected);
}

std::string blocked_suffix;  // "/vorn.K": the rename to it is refused
int refusal = 0;
std::string vanishing;  // the file that disappears at its rename
bool vanished = false;
std::string vanishing_content;

int refuse_blocked(const char *, const char *to) {
  return std::string_view(to).ends_with(blocked_suffix) ? refusal : 0;
}
int vanish_at_rename(const char *from, const char *) {
  if (from != vanishing) return 0;
  std::filesystem::remove(fs_path(from));
  vanished = true;
  return error_not_found;
}

TEST_F(RenumberFaults, OneBlockedRenameLeavesAnOrderTheRerunCompletes) {
  std::mt19937 rng(1122);
  int stopped = 0, went_on = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    temp_dir dir;
    const std::vector<std::string> names = lay_out_random_spool(dir, rng, 30);
    std::multiset<std::string> expected;
    for (const auto &name : names) expected.insert(read_file(dir / name));
    const std::string target = "vorn." + std::to_string(1 + rng() % names.size());
    const int kind = static_cast<int>(rng() % 4);
    vanished = false;
    const bool squat = kind == 0 && !std::filesystem::exists(dir / target);
    if (squat) {
      std::filesystem::create_directory(dir / target);
    } else if (kind == 3 && names.size() > 1) {
      vanishing = dir / names[rng() % names.size()];
      vanishing_content = read_file(vanishing);
      os::faults::rename = vanish_at_rename;
    } else {
      blocked_suffix = "/" + target;
      refusal = kind == 1 ? error_permission : error_exists;
      os::faults::rename = refuse_blocked;
    }

    int status = 0;
    const std::string out = renumber(dir, status);
    const std::vector<std::string> lines = lines_of(out);
    if (vanished) {
      expected.erase(expected.find(vanishing_content));
      // The pass went on past the gap: every other place is taken.
      ++went_on;
      EXPECT_EQ(status, -1);
      EXPECT_NE(out.find("seqfix: file " + vanishing + " not found\n"), std::string::npos);
      expect_in_order(dir, expected, false);
      EXPECT_EQ(dir_contents(dir.path).size(), expected.size());
      for (const auto &[name, content] : dir_contents(dir.path))
        EXPECT_LE(value_of(name.substr(5)), names.size()) << name;
    } else if (status != 0) {
      // The pass ended right after the one failure it met.
      ++stopped;
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines.back().ends_with(target + " already exists") ||
                  lines.back().find(target + ": ") != std::string::npos)
          << out;
      EXPECT_EQ(
          std::count_if(lines.begin(), lines.end(),
                        [](const std::string &l) { return !l.starts_with("seqfix: renaming"); }),
          1);
      expect_in_order(dir, expected, false);
    }

    os::faults::rename = nullptr;
    if (squat) std::filesystem::remove(dir / target);
    vanishing.clear();
    renumber(dir, status);
    EXPECT_EQ(status, 0);
    expect_in_order(dir, expected, true);
  }
  EXPECT_GT(stopped, 100);
  EXPECT_GT(went_on, 20);
}

// --- Renaming without RENAME_NOREPLACE ------------------------------------
//
// POSIX only: on Windows the no-replace rename is always one atomic step,
// and there is no link-and-unlink way to test.
#ifndef _WIN32

int noreplace_error = EINVAL;  // what the no-replace rename fails with
int no_noreplace(const char *, const char *) { return noreplace_error; }
int end_after_links = 0;  // the process ends in the window after this many links
int end_in_window(const char *, const char *) {
  if (--end_after_links == 0) _exit(9);
  return 0;
}
int refuse_unlink(const char *, const char *) { return EBUSY; }
int link_error = EPERM;  // what the hard link fails with
int refuse_link(const char *, const char *) { return link_error; }

// vorn.4 and vorn.8 renumbered under the faults the caller armed: when the
// failure `code` leads to another way of renaming (`falls_back`), they
// become vorn.1 and vorn.2; else the first rename fails with it, and
// nothing is renamed.
void expect_renamed_or_refused(int code, bool falls_back) {
  SCOPED_TRACE(std::strerror(code));
  temp_dir dir;
  for (const char *n : {"4", "8"}) write_file(dir / ("vorn." + std::string(n)), n);
  int status = 0;
  const std::string out = renumber(dir, status);
  const std::string d = dir.path + "/";
  if (falls_back) {
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(dir_contents(dir.path),
              (std::map<std::string, std::string>{{"vorn.1", "4"}, {"vorn.2", "8"}}));
  } else {
    EXPECT_EQ(status, -1);
    EXPECT_EQ(out, "seqfix: renaming " + d + "vorn.4 to " + d + "vorn.1\n" +
                       "seqfix: can not rename " + d + "vorn.4 to " + d +
                       "vorn.1: " + std::strerror(code) + "\n");
    EXPECT_EQ(dir_contents(dir.path),
              (std::map<std::string, std::string>{{"vorn.4", "4"}, {"vorn.8", "8"}}));
  }
}
using placeholder_step_t = os::faults::placeholder_step;

int no_links(const char *, const char *) { return EPERM; }

// Every way of a file system without the no-replace rename: link and
// unlink, and where there are no hard links either, the rename onto an
// empty file that took the new name. Each leaves nothing but the mail.
TEST_F(RenumberFaults, EveryWayLeavesEveryFileUnderItsNewNameAlone) {
  std::mt19937 rng(31);
  for (const bool links : {true, false}) {
    for (int round = 0; round < 100; ++round) {
      SCOPED_TRACE((links ? "link and unlink, round " : "no links, round ") +
                   std::to_string(round));
      temp_dir dir;
      const std::vector<std::string> names = lay_out_random_spool(dir, rng, 30);
      std::multiset<std::string> expected;
      for (const auto &name : names) expected.insert(read_file(dir / name));
      os::faults::rename_noreplace = no_noreplace;
      os::faults::link = links ? nullptr : no_links;
      int status = 0;
      renumber(dir, status);
      EXPECT_EQ(status, 0);
      expect_in_order(dir, expected, true);
    }
  }
}

// A file system that lacks the no-replace rename says EINVAL; a kernel
// that lacks the call says ENOSYS. Both take the link-and-unlink way; any
// other error is the rename's own.
TEST_F(RenumberFaults, OnlyAMissingNoReplaceRenameTakesTheLinkWay) {
  const struct {
    int code;
    bool falls_back;
  } cases[] = {{EINVAL, true}, {ENOSYS, true}, {EACCES, false}, {EXDEV, false}};
  for (const auto &c : cases) {
    noreplace_error = c.code;
    os::faults::rename_noreplace = no_noreplace;
    expect_renamed_or_refused(c.code, c.falls_back);
    noreplace_error = EINVAL;
  }
}

// Only a file system without hard links takes the way of the empty file;
// any other failure of the link is the rename's.
TEST_F(RenumberFaults, OnlyAFileSystemWithoutLinksTakesTheEmptyFileWay) {
  const struct {
    int code;
    bool falls_back;
  } cases[] = {{EPERM, true}, {ENOSYS, true}, {EOPNOTSUPP, true}, {EACCES, false}, {EMLINK, false}};
  for (const auto &c : cases) {
    link_error = c.code;
    os::faults::rename_noreplace = no_noreplace;
    os::faults::link = refuse_link;
    expect_renamed_or_refused(c.code, c.falls_back);
  }
}

// The empty file is created exclusively: whatever took the new name after
// the scan (here another program's file) stays, and so does the mail.
TEST_F(RenumberFaults, TheEmptyFileWayNeverReplacesAFile) {
  for (const char *squatter : {"file", "directory"}) {
    SCOPED_TRACE(squatter);
    temp_dir dir;
    for (const char *n : {"4", "8"}) write_file(dir / ("vorn." + std::string(n)), n);
    const std::string base = dir / "vorn";
    os::faults::rename_noreplace = no_noreplace;
    os::faults::link = no_links;
    testing::internal::CaptureStdout();
    scan_mail_numbers(base);
    order_by_number();
    if (std::string_view(squatter) == "file") {
      write_file(dir / "vorn.1", "not seqfix's");
    } else {
      std::filesystem::create_directory(fs_path(dir / "vorn.1"));
    }
    const int status = renumber_files(base);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, -1);
    EXPECT_EQ(out, "seqfix: renaming " + base + ".4 to " + base + ".1\n" + "seqfix: file " + base +
                       ".1 already exists\n");
    EXPECT_EQ(dir_contents(dir.path),
              (std::map<std::string, std::string>{
                  {"vorn.1", std::string_view(squatter) == "file" ? "not seqfix's" : "<dir>"},
                  {"vorn.4", "4"},
                  {"vorn.8", "8"}}));
  }
}

placeholder_step_t failing_step = placeholder_step_t::note;
int fail_step(const char *, placeholder_step_t step) { return step == failing_step ? error_io : 0; }

// A step of the empty file's way that fails: before the rename, nothing is
// left of the attempt and the pass ends; the note's removal after it does
// not undo the rename, and the next run takes the note away.
TEST_F(RenumberFaults, AFailedStepOfTheEmptyFileWayLeavesTheNamesAsTheyWere) {
  using step = placeholder_step_t;
  for (const step at : {step::note, step::claim, step::rename, step::unnote}) {
    SCOPED_TRACE("fails at step " + std::to_string(static_cast<int>(at)));
    temp_dir dir;
    for (const char *n : {"4", "8"}) write_file(dir / ("vorn." + std::string(n)), n);
    os::faults::rename_noreplace = no_noreplace;
    os::faults::link = no_links;
    failing_step = at;
    os::faults::placeholder = fail_step;
    int status = 0;
    const std::string out = renumber(dir, status);
    const std::string d = dir.path + "/";
    if (at != step::unnote) {
      EXPECT_EQ(status, -1);
      EXPECT_EQ(out, "seqfix: renaming " + d + "vorn.4 to " + d + "vorn.1\n" +
                         "seqfix: can not rename " + d + "vorn.4 to " + d +
                         "vorn.1: " + system_reason(error_io) + "\n");
      EXPECT_EQ(dir_contents(dir.path),
                (std::map<std::string, std::string>{{"vorn.4", "4"}, {"vorn.8", "8"}}));
    } else {
      EXPECT_EQ(status, 0) << out;
      EXPECT_EQ(dir_contents(dir.path),
                (std::map<std::string, std::string>{{"vorn.1", "4"},
                                                    {"vorn.1.seqfix-renaming", "vorn.4\n"},
                                                    {"vorn.2", "8"},
                                                    {"vorn.2.seqfix-renaming", "vorn.8\n"}}));
    }
    os::faults::placeholder = nullptr;
    const std::string rerun = renumber(dir, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(rerun.find("left empty"), std::string::npos) << rerun;
    EXPECT_EQ(dir_contents(dir.path),
              (std::map<std::string, std::string>{{"vorn.1", "4"}, {"vorn.2", "8"}}));
  }
}

TEST_F(RenumberFaults, FailedUnlinkTakesTheLinkBackAndEndsThePass) {
  temp_dir dir;
  for (const char *n : {"4", "6", "8"}) write_file(dir / ("vorn." + std::string(n)), n);
  os::faults::rename_noreplace = no_noreplace;
  os::faults::after_link = refuse_unlink;
  int status = 0;
  const std::string out = renumber(dir, status);
  EXPECT_EQ(status, -1);
  const std::string d = dir.path + "/";
  EXPECT_EQ(out, "seqfix: renaming " + d + "vorn.4 to " + d + "vorn.1\n" +
                     "seqfix: can not rename " + d + "vorn.4 to " + d +
                     "vorn.1: " + std::strerror(EBUSY) + "\n");
  EXPECT_EQ(dir_contents(dir.path), (std::map<std::string, std::string>{
                                        {"vorn.4", "4"}, {"vorn.6", "6"}, {"vorn.8", "8"}}));
}

// The whole run in a child that the layer ends between a link and its
// unlink, after `links` links; its exit status (9 when it ended there).
int run_ending_in_window(const temp_dir &dir, int links) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(120);
    os::faults::rename_noreplace = no_noreplace;
    end_after_links = links;
    os::faults::after_link = end_in_window;
    const std::string base = dir / "vorn";
    scan_mail_numbers(base);
    order_by_number();
    _exit(renumber_files(base) == 0 ? 0 : 1);
  }
  return wait_child(child{pid, {}});
}

TEST_F(RenumberFaults, KilledBetweenLinkAndUnlinkTheRerunCountsTheMailOnce) {
  std::mt19937 rng(5);
  int killed = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    temp_dir dir;
    const std::vector<std::string> names = lay_out_random_spool(dir, rng, 30);
    std::multiset<std::string> expected;
    for (const auto &name : names) expected.insert(read_file(dir / name));
    const int status = run_ending_in_window(dir, 1 + static_cast<int>(rng() % names.size()));
    if (status == 9) {
      // One mail under two names, nothing lost.
      ++killed;
      const auto now = dir_contents(dir.path);
      EXPECT_EQ(now.size(), names.size() + 1);
      int second_names = 0;
      for (const auto &[name, content] : now) {
        struct stat st;
        ASSERT_EQ(stat((dir / name).c_str(), &st), 0);
        if (st.st_nlink == 2) ++second_names;
      }
      EXPECT_EQ(second_names, 2);
    } else {
      EXPECT_EQ(status, 0);
    }
    // The rerun, on the same kind of file system.
    os::faults::rename_noreplace = no_noreplace;
    int rerun = 0;
    const std::string out = renumber(dir, rerun);
    EXPECT_EQ(rerun, 0);
    EXPECT_EQ(out.find("seqfix: removed ") != std::string::npos, status == 9) << out;
    expect_in_order(dir, expected, true);
    for (const auto &[name, content] : dir_contents(dir.path)) {
      struct stat st;
      ASSERT_EQ(stat((dir / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_nlink, 1U) << name;
    }
  }
  EXPECT_GT(killed, 20);
}

// The whole run in a child that ends (status 9) just before `at`, the
// step of the empty file's way, of its rename number `renames`.
placeholder_step_t end_at_step = placeholder_step_t::note;
int end_before_renames = 0;
int end_before_step(const char *, placeholder_step_t step) {
  if (step == end_at_step && --end_before_renames == 0) _exit(9);
  return 0;
}
int run_ending_at_step(const temp_dir &dir, placeholder_step_t at, int renames) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(120);
    os::faults::rename_noreplace = no_noreplace;
    os::faults::link = no_links;
    end_at_step = at;
    end_before_renames = renames;
    os::faults::placeholder = end_before_step;
    const std::string base = dir / "vorn";
    scan_mail_numbers(base);
    order_by_number();
    _exit(renumber_files(base) == 0 ? 0 : 1);
  }
  return wait_child(child{pid, {}});
}

// Killed between any two steps of the empty file's way, a run leaves the
// mail whole under one name; the empty file that held a new name is no
// mail, and the rerun removes it (saying so) and the note with it.
TEST_F(RenumberFaults, KilledInTheEmptyFileWayTheRerunNeitherLosesNorInventsMail) {
  using step = placeholder_step_t;
  std::mt19937 rng(13);
  std::map<step, int> killed;
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    temp_dir dir;
    const std::vector<std::string> names = lay_out_random_spool(dir, rng, 30);
    std::multiset<std::string> expected;
    for (const auto &name : names) expected.insert(read_file(dir / name));
    const step at = static_cast<step>(round % 4);
    const int status = run_ending_at_step(dir, at, 1 + static_cast<int>(rng() % names.size()));
    std::size_t notes = 0, empty = 0;
    for (const auto &[name, content] : dir_contents(dir.path)) {
      if (name.ends_with(".seqfix-renaming")) ++notes;
      else if (content.empty()) ++empty;
    }
    if (status == 9) {
      ++killed[at];
      // Before the note is made nothing is left; after it, the note (empty
      // only when killed before its write, which the hook cannot reach),
      // and between the empty file and the rename, that file too.
      EXPECT_EQ(notes, at == step::note ? 0U : 1U);
      EXPECT_EQ(empty, at == step::rename ? 1U : 0U);
    } else {
      EXPECT_EQ(status, 0);
    }
    os::faults::rename_noreplace = no_noreplace;
    os::faults::link = no_links;
    int rerun = 0;
    const std::string out = renumber(dir, rerun);
    EXPECT_EQ(rerun, 0) << out;
    EXPECT_EQ(out.find("left empty by a stopped rename") != std::string::npos,
              status == 9 && at == step::rename)
        << out;
    expect_in_order(dir, expected, true);
  }
  for (const step at : {step::note, step::claim, step::rename, step::unnote})
    EXPECT_GT(killed[at], 10) << static_cast<int>(at);
}

// What the rerun does with each state a killed run can leave, and with a
// file that only looks like a note.
TEST(SettleRename, RemovesOnlyTheEmptyFileOfARenameNotMade) {
  const struct {
    const char *what;
    std::map<std::string, std::string> before;  // "<dir>": a directory
    std::string removed;                        // bare name
    std::map<std::string, std::string> after;
  } cases[] = {
      {"killed before the note's write",
       {{"vorn.1.seqfix-renaming", ""}, {"vorn.4", "4"}},
       "",
       {{"vorn.4", "4"}}},
      {"killed before the empty file",
       {{"vorn.1.seqfix-renaming", "vorn.4\n"}, {"vorn.4", "4"}},
       "",
       {{"vorn.4", "4"}}},
      {"killed before the rename",
       {{"vorn.1", ""}, {"vorn.1.seqfix-renaming", "vorn.4\n"}, {"vorn.4", "4"}},
       "vorn.1",
       {{"vorn.4", "4"}}},
      {"killed before the rename of an empty mail",
       {{"vorn.1", ""}, {"vorn.1.seqfix-renaming", "vorn.4\n"}, {"vorn.4", ""}},
       "vorn.1",
       {{"vorn.4", ""}}},
      {"killed before the note's removal: an empty mail renamed",
       {{"vorn.1", ""}, {"vorn.1.seqfix-renaming", "vorn.4\n"}},
       "",
       {{"vorn.1", ""}}},
      {"the new name has mail in it: not the empty file",
       {{"vorn.1", "1"}, {"vorn.1.seqfix-renaming", "vorn.4\n"}, {"vorn.4", "4"}},
       "",
       {{"vorn.1", "1"}, {"vorn.4", "4"}}},
      {"the new name is a directory",
       {{"vorn.1", "<dir>"}, {"vorn.1.seqfix-renaming", "vorn.4\n"}, {"vorn.4", "4"}},
       "",
       {{"vorn.1", "<dir>"}, {"vorn.4", "4"}}},
      {"no note of ours: other text",
       {{"vorn.1", ""}, {"vorn.1.seqfix-renaming", "notes of mine"}, {"vorn.4", "4"}},
       "",
       {{"vorn.1", ""}, {"vorn.1.seqfix-renaming", "notes of mine"}, {"vorn.4", "4"}}},
      {"no note of ours: a path",
       {{"vorn.1", ""}, {"vorn.1.seqfix-renaming", "../vorn.4\n"}, {"vorn.4", "4"}},
       "",
       {{"vorn.1", ""}, {"vorn.1.seqfix-renaming", "../vorn.4\n"}, {"vorn.4", "4"}}},
      {"no note of ours: a directory",
       {{"vorn.1", ""}, {"vorn.1.seqfix-renaming", "<dir>"}, {"vorn.4", "4"}},
       "",
       {{"vorn.1", ""}, {"vorn.1.seqfix-renaming", "<dir>"}, {"vorn.4", "4"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    for (const auto &[name, content] : c.before) {
      if (content == "<dir>") {
        std::filesystem::create_directory(fs_path(dir / name));
      } else {
        write_file(dir / name, content);
      }
    }
    std::string removed = "unset";
    const os::error e = os::settle_rename((dir / "vorn.1.seqfix-renaming").c_str(), removed);
    EXPECT_FALSE(e.failed()) << std::strerror(e.code);
    EXPECT_EQ(removed, c.removed.empty() ? "" : dir / c.removed);
    EXPECT_EQ(dir_contents(dir.path), c.after);
  }
}

// The scan settles what a killed run left before it counts the mail, and
// says what it removed; one it cannot settle ends the run before any rename.
TEST_F(RenumberFaults, TheScanSettlesAStoppedRenameOrRenamesNothing) {
  temp_dir dir;
  const std::string d = dir.path + "/";
  write_file(dir / "vorn.1", "");
  write_file(dir / "vorn.1.seqfix-renaming", "vorn.4\n");
  write_file(dir / "vorn.4", "4");
  write_file(dir / "vorn.9", "9");
  int status = 0;
  const std::string out = renumber(dir, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "seqfix: removed " + d + "vorn.1, left empty by a stopped rename\n" +
                     "seqfix: renaming " + d + "vorn.4 to " + d + "vorn.1\n" + "seqfix: renaming " +
                     d + "vorn.9 to " + d + "vorn.2\n");
  EXPECT_EQ(dir_contents(dir.path),
            (std::map<std::string, std::string>{{"vorn.1", "4"}, {"vorn.2", "9"}}));

  // The old name the note gives cannot be looked up.
  temp_dir bad;
  const std::string note_text = std::string(300, 'x') + "\n";
  write_file(bad / "vorn.1", "");
  write_file(bad / "vorn.1.seqfix-renaming", note_text);
  write_file(bad / "vorn.4", "4");
  const std::string base = bad / "vorn";
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        whole_run(base);
        std::exit(0);
      },
      testing::ExitedWithCode(255),
      "^" +
          regex_literal("seqfix: can not finish the stopped rename noted in " + bad.path +
                        "/vorn.1.seqfix-renaming: " + std::strerror(ENAMETOOLONG)) +
          "\r?\n$");
  EXPECT_EQ(dir_contents(bad.path),
            (std::map<std::string, std::string>{
                {"vorn.1", ""}, {"vorn.1.seqfix-renaming", note_text}, {"vorn.4", "4"}}));
}

#endif  // _WIN32

TEST(RemoveSecondName, RemovesOnlyASecondNameOfTheSameFile) {
  const struct {
    const char *what;
    bool linked;  // extra is a hard link of keep (else its own file)
    bool keep_missing;
    bool own_links;  // keep and extra each have a second name of their own elsewhere
    bool removed;
  } cases[] = {
      {"two names of one file", true, false, false, true},
      {"two files", false, false, false, false},
      {"the name to keep is gone: the other is the only one", false, true, false, false},
      // Both have two links, as two names of one file would: only the
      // identity tells them apart.
      {"two files, each with a link of its own", false, false, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string keep = dir / "vorn.3", extra = dir / "vorn.8";
    write_file(keep, "mail");
    if (c.linked) {
      std::filesystem::create_hard_link(fs_path(keep), fs_path(extra));
    } else {
      write_file(extra, "mail");
    }
    if (c.own_links) {
      std::filesystem::create_hard_link(fs_path(keep), fs_path(dir / "keep.saved"));
      std::filesystem::create_hard_link(fs_path(extra), fs_path(dir / "extra.saved"));
    }
    if (c.keep_missing) {
      ASSERT_TRUE(std::filesystem::remove(fs_path(keep)));
    }
    bool removed = !c.removed;
    const os::error e = os::remove_second_name(keep.c_str(), extra.c_str(), removed);
    EXPECT_FALSE(e.failed());
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(std::filesystem::exists(fs_path(extra)), !c.removed);
    EXPECT_EQ(std::filesystem::exists(fs_path(keep)), !c.keep_missing);
  }
}

// A hard link between two numbered names is one mail: kept under the lower
// number, announced, the other name gone.
TEST(ScanMailNumbers, ASecondNameOfAFileIsRemoved) {
  temp_dir dir;
  write_file(dir / "vorn.3", "three");
  std::filesystem::create_hard_link(fs_path(dir / "vorn.3"), fs_path(dir / "vorn.8"));
  write_file(dir / "vorn.5", "five");
  testing::internal::CaptureStdout();
  scan_mail_numbers(dir / "vorn");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "seqfix: removed " + dir.path + "/vorn.8, a second name of " + dir.path + "/vorn.3\n");
  std::vector<std::string> found;
  found.reserve(mail_numbers.size());
  for (const auto &f : mail_numbers) found.push_back(f.name);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"vorn.3", "vorn.5"}));
  EXPECT_EQ(dir_contents(dir.path),
            (std::map<std::string, std::string>{{"vorn.3", "three"}, {"vorn.5", "five"}}));
}

// A second name that stays would bring the mail twice into the sequence:
// the run ends before any rename, with both names as they were.
TEST_F(RenumberFaults, ASecondNameThatCannotBeRemovedRenamesNothing) {
  temp_dir dir;
  write_file(dir / "vorn.3", "three");
  std::filesystem::create_hard_link(fs_path(dir / "vorn.3"), fs_path(dir / "vorn.8"));
  write_file(dir / "vorn.5", "five");
  const std::string base = dir / "vorn";
  std::string pattern = "^" + regex_literal("seqfix: can not remove ");
  pattern += death_tests_start_afresh ? ".*" : regex_literal(dir.path);
  pattern += regex_literal("/vorn.8, a second name of ");
  pattern += death_tests_start_afresh ? ".*" : regex_literal(dir.path);
  pattern += regex_literal("/vorn.3: " + system_reason(error_io)) + "\r?\n$";
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        os::faults::remove_name = [](const char *) { return error_io; };
        whole_run(base);
        std::exit(0);
      },
      testing::ExitedWithCode(255), pattern);
  EXPECT_EQ(dir_contents(dir.path),
            (std::map<std::string, std::string>{
                {"vorn.3", "three"}, {"vorn.5", "five"}, {"vorn.8", "three"}}));
}

// --- The scan's lookups -----------------------------------------------------

std::vector<std::string> looked_up;
int record_look_up(const char *name) {
  looked_up.emplace_back(name);
  return std::string_view(name) == "vorn.4" ? error_io : 0;
}

TEST_F(RenumberFaults, OnlyQualifyingNamesAreLookedUp) {
  if (!has_fifos_and_links()) GTEST_SKIP() << "no symbolic links a test can make here";
  temp_dir dir;
  write_file(dir / "target", "t");
  const std::string too_long(300, 'x');
  for (const auto &[name, to] :
       std::vector<std::pair<std::string, std::string>>{{"vorn.lnk", too_long},
                                                        {"vorn.txt", "target"},
                                                        {"vorn", "vorn"},
                                                        {"vorn.3", "target"},
                                                        {"vorn.4", "target"},
                                                        {"vorn.7", too_long},
                                                        {"vorn.9", "vorn.9"}}) {
    std::filesystem::create_symlink(to, dir / name);
  }
  write_file(dir / "vorn.6", "6");
  looked_up.clear();
  os::faults::look_up = record_look_up;
  scan_mail_numbers(dir / "vorn");
  std::sort(looked_up.begin(), looked_up.end());
  // vorn.6 is looked up only where the listing gives no types.
  looked_up.erase(std::remove(looked_up.begin(), looked_up.end(), "vorn.6"), looked_up.end());
  EXPECT_EQ(looked_up, (std::vector<std::string>{"vorn.3", "vorn.4", "vorn.7", "vorn.9"}));
  // The failed lookup, the name too long and the loop are no mail files.
  std::vector<std::string> found;
  found.reserve(mail_numbers.size());
  for (const auto &f : mail_numbers) found.push_back(f.name);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"vorn.3", "vorn.6"}));
}

// --- A listing that fails part-way ---------------------------------------

std::size_t failing_entry = 0;
int fail_listing_at(const char *, std::size_t index) {
  return index == failing_entry ? error_io : 0;
}

// A scan that stopped halfway would renumber part of the mail around the
// rest: nothing is renamed, whichever entry the listing fails at.
TEST_F(RenumberFaults, AListingThatFailsPartWayRenamesNothing) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows layer does not consult the listing hook";
#endif
  for (std::size_t at : {0, 1, 2}) {
    SCOPED_TRACE("fails before entry " + std::to_string(at));
    temp_dir dir;
    for (const char *n : {"3", "7", "9"}) write_file(dir / ("vorn." + std::string(n)), n);
    write_file(dir / "other", "o");
    const std::string base = dir / "vorn";
    EXPECT_EXIT(
        {
          stdout_to_stderr();
          failing_entry = at;
          os::faults::list_entry = fail_listing_at;
          scan_mail_numbers(base);
          order_by_number();
          renumber_files(base);
          std::exit(0);
        },
        testing::ExitedWithCode(255),
        "^" +
            regex_literal("seqfix: can not read directory " + dir.path +
                          "/: " + system_reason(error_io)) +
            "\r?\n$");
    EXPECT_EQ(dir_contents(dir.path),
              (std::map<std::string, std::string>{
                  {"other", "o"}, {"vorn.3", "3"}, {"vorn.7", "7"}, {"vorn.9", "9"}}));
  }
}

// --- The directory sync ------------------------------------------------------

std::vector<std::string> events;  // renames and syncs, in the order made
int log_rename(const char *from, const char *to) {
  events.push_back("rename " + std::string(from) + " " + to);
  return 0;
}
int log_sync(const char *dir) {
  events.push_back("sync " + std::string(dir));
  return 0;
}

// Until the directory is synced a power cut may bring the old names back:
// one sync, after the last change, whenever a name changed; none when
// nothing did.
TEST_F(RenumberFaults, TheDirectoryIsSyncedOnceAfterTheLastChange) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows layer does not sync directories";
#endif
  const struct {
    const char *what;
    std::vector<std::string> before;  // "name" or "name=name it links to"
    std::size_t renames;
    bool synced;
  } cases[] = {
      {"renames", {"vorn.3", "vorn.7", "vorn.12"}, 3, true},
      {"everything in place", {"vorn.1", "vorn.2"}, 0, false},
      {"only a second name removed", {"vorn.1", "vorn.2", "vorn.5=vorn.2"}, 0, true},
      {"a rename that fails", {"vorn.1", "vorn.4", "vorn.9=vorn.4", "vorn.2=<dir>"}, 1, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    for (const auto &entry : c.before) {
      const auto eq = entry.find('=');
      const std::string name = entry.substr(0, eq);
      if (eq == std::string::npos) {
        write_file(dir / name, name);
      } else if (entry.substr(eq + 1) == "<dir>") {
        std::filesystem::create_directory(fs_path(dir / name));
      } else {
        std::filesystem::create_hard_link(fs_path(dir / entry.substr(eq + 1)), fs_path(dir / name));
      }
    }
    events.clear();
    os::faults::rename = log_rename;
    os::faults::sync_directory = log_sync;
    testing::internal::CaptureStdout();
    whole_run(dir / "vorn");
    testing::internal::GetCapturedStdout();
    os::faults::rename = nullptr;
    ASSERT_EQ(events.size(), c.renames + (c.synced ? 1 : 0));
    for (std::size_t i = 0; i < c.renames; ++i) EXPECT_TRUE(events[i].starts_with("rename "));
    if (c.synced) {
      EXPECT_EQ(events.back(), "sync " + dir.path + "/");
    }
  }
}

TEST_F(RenumberFaults, AFailedSyncEndsTheRunWithItsReason) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows layer does not sync directories";
#endif
  temp_dir dir;
  for (const char *n : {"3", "7"}) write_file(dir / ("vorn." + std::string(n)), n);
  const std::string base = dir / "vorn";
  std::string pattern = "^" + regex_literal("seqfix: renaming " + base + ".3 to " + base + ".1");
  pattern += "\r?\n" + regex_literal("seqfix: renaming " + base + ".7 to " + base + ".2");
  pattern += "\r?\n" + regex_literal("seqfix: can not sync directory " + dir.path +
                                     "/: " + system_reason(error_io));
  pattern += "\r?\n$";
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        os::faults::sync_directory = [](const char *) { return error_io; };
        whole_run(base);
        std::exit(0);
      },
      testing::ExitedWithCode(255), pattern);
}

// The hook stands in for the directory's fsync itself, after its open: a
// sync_directory that dropped the fsync's failure would fail this, where a
// hook before the open hid it.
TEST_F(RenumberFaults, TheDirectorysSyncFailsWithItsFsync) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows layer does not sync directories";
#endif
  temp_dir dir;
  os::faults::sync_directory = [](const char *) { return error_io; };
  const os::error failed = os::sync_directory(dir.path.c_str());
  EXPECT_EQ(failed.kind, os::error::other);
  EXPECT_EQ(failed.code, error_io);
  // A directory that does not open fails with the open's error, the hook's
  // failure never reached.
  EXPECT_EQ(os::sync_directory((dir / "missing").c_str()).kind, os::error::not_found);
  os::faults::sync_directory = nullptr;
  EXPECT_FALSE(os::sync_directory(dir.path.c_str()).failed());
}

// --- The directory lock ------------------------------------------------------

TEST(LockMailDirectory, ALockThatCannotBeTakenEndsTheRun) {
  temp_dir dir;
  const std::string base = dir / "vorn";
  // Where a death test runs the program anew (Windows), its temporary
  // directory is another one.
  std::string pattern = "^";
  pattern.append(regex_literal("seqfix: can not lock directory "));
  pattern.append(death_tests_start_afresh ? ".*" : regex_literal(dir.path));
  pattern.append(regex_literal("/: " + system_reason(error_lock)));
  pattern.append("\r?\n$");
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        os::faults::lock_directory = [](const char *) { return error_lock; };
        os::directory_lock lock;
        lock_mail_directory(base, lock);
      },
      testing::ExitedWithCode(255), pattern);
}

}  // namespace
