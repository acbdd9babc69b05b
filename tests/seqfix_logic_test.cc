// The mail number table and the renaming pass, in process, with failures
// injected through the operating-system layer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "helpers.h"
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
  void TearDown() override { os::faults::rename = nullptr; }
};

TEST_F(RenumberFaults, RefusedRenameEndsThePassAndARerunFinishesInOrder) {
  temp_dir dir;
  for (const char *n : {"3", "9", "12"}) write_file(dir / ("vorn." + std::string(n)), n);
  os::faults::rename = [](const char *from, const char *) {
    return std::strstr(from, "vorn.9") != nullptr ? EPERM : 0;
  };
  int status = 0;
  const std::string out = renumber(dir, status);
  EXPECT_EQ(status, -1);
  const std::string d = dir.path + "/";
  // vorn.12 must not pass vorn.9: it would take place 2 below it.
  EXPECT_EQ(out, "seqfix: renaming " + d + "vorn.3 to " + d + "vorn.1\n" +
                     "seqfix: renaming " + d + "vorn.9 to " + d + "vorn.2\n" +
                     "seqfix: can not rename " + d + "vorn.9 to " + d + "vorn.2: " +
                     std::strerror(EPERM) + "\n");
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
  unlink((dir / "vorn.6").c_str());
  const int status = renumber_files(base);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, -1);
  EXPECT_NE(out.find("seqfix: file " + base + ".6 not found\n"), std::string::npos) << out;
  EXPECT_EQ(dir_contents(dir.path),
            (std::map<std::string, std::string>{{"vorn.1", "4"}, {"vorn.3", "8"}}));
}

}  // namespace
