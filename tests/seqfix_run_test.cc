// End-to-end runs of the built seqfix in temporary directories.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "helpers.h"
#include "mailtools_version.h"
#include "os/os.h"

namespace {

const std::string banner = "seqfix v." MAILTOOLS_VERSION " by the Waffle mail tools project";

using files = std::map<std::string, std::string>;

// Lays out a directory: content "<dir>" makes a directory, "<fifo>" a FIFO,
// "<link>target" a symbolic link, "<hardlink>name" a second name of the
// file `name` laid out before it; anything else a file with that content.
void lay_out(const temp_dir &dir, const files &entries) {
  for (const auto &[name, content] : entries) {
    const std::string path = dir / name;
    std::filesystem::create_directories(fs_path(path).parent_path());
    if (content == "<dir>") {
      std::filesystem::create_directory(fs_path(path));
    } else if (content == "<fifo>") {
      make_fifo(path);
    } else if (content.starts_with("<link>")) {
      std::filesystem::create_symlink(fs_path(content.substr(6)), fs_path(path));
    } else if (content.starts_with("<hardlink>")) {
      std::filesystem::create_hard_link(fs_path(dir / content.substr(10)), fs_path(path));
    } else {
      write_file(path, content);
    }
  }
}

run_result seqfix(const temp_dir &dir, std::vector<std::string> args) {
  args.insert(args.begin(), SEQFIX_PATH);
  spawn_options opts;
  opts.cwd = dir.path;
  return run(args, "", opts);
}

TEST(Seqfix, RenumbersTheWalkthroughSpool) {
  temp_dir dir;
  lay_out(
      dir,
      {{"vorn", "bare"}, {"vorn.12", "12"}, {"vorn.3", "3"}, {"vorn.txt", "txt"}, {"vorn.7", "7"}});
  const run_result r = seqfix(dir, {"vorn"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner +
                       "\n"
                       "seqfix: renaming vorn.3 to vorn.1\n"
                       "seqfix: renaming vorn.7 to vorn.2\n"
                       "seqfix: renaming vorn.12 to vorn.3\n");
  EXPECT_EQ(dir_contents(dir.path), (files{{"vorn", "bare"},
                                           {"vorn.1", "3"},
                                           {"vorn.2", "7"},
                                           {"vorn.3", "12"},
                                           {"vorn.txt", "txt"}}));
}

TEST(Seqfix, WithoutArgumentPrintsBannerAndUsage) {
  temp_dir dir;
  const run_result r = seqfix(dir, {});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, banner +
                       "\n"
                       "usage   : seqfix filename\n"
                       "          Renumber Waffle Mails\n"
                       "Example : seqfix vorn\n"
                       "          will renumber vorn.* files\n"
                       "          by the Waffle mail tools project\n");
}

struct run_case {
  const char *what;
  files before;
  std::vector<std::string> args;
  std::vector<std::string> lines;  // after the banner
  int status;
  files after;  // empty: same as before
};

TEST(Seqfix, Cases) {
  // One case per row, laid out by hand.
  // clang-format off
  const run_case cases[] = {
      {"no match at all", {{"other.3", "o"}}, {"vorn"}, {"seqfix: file not found"}, 255, {}},
      {"missing directory", {}, {"nodir/vorn"}, {"seqfix: file not found"}, 255, {}},
      {"only a directory matches", {{"vorn.3", "<dir>"}}, {"vorn"},
       {"seqfix: file not found"}, 255, {}},
      {"only a directory matches, named without a number", {{"vorn.old", "<dir>"}}, {"vorn"},
       {"seqfix: file not found"}, 255, {}},
      {"only directories match", {{"vorn.d", "<dir>"}, {"vorn.4", "<dir>"}, {"other.3", "o"}},
       {"vorn"}, {"seqfix: file not found"}, 255, {}},
      {"matches but no number", {{"vorn.txt", "t"}, {"vorn.1a", "a"}}, {"vorn"}, {}, 0, {}},
      {"further arguments ignored", {{"vorn.5", "5"}}, {"vorn", "x", "y"},
       {"seqfix: renaming vorn.5 to vorn.1"}, 0, {{"vorn.1", "5"}}},
      {"files in place are announced, not renamed",
       {{"vorn.1", "1"}, {"vorn.2", "2"}, {"vorn.5", "5"}}, {"vorn"},
       {"seqfix: renaming vorn.1 to vorn.1", "seqfix: renaming vorn.2 to vorn.2",
        "seqfix: renaming vorn.5 to vorn.3"},
       0, {{"vorn.1", "1"}, {"vorn.2", "2"}, {"vorn.3", "5"}}},
      {"mail 0 moves everything up",
       {{"vorn.0", "0"}, {"vorn.1", "1"}, {"vorn.2", "2"}, {"vorn.4", "4"}}, {"vorn"},
       {"seqfix: renaming vorn.4 to vorn.4", "seqfix: renaming vorn.2 to vorn.3",
        "seqfix: renaming vorn.1 to vorn.2", "seqfix: renaming vorn.0 to vorn.1"},
       0, {{"vorn.1", "0"}, {"vorn.2", "1"}, {"vorn.3", "2"}, {"vorn.4", "4"}}},
      {"zero-padded names are renamed by the name found",
       {{"vorn.007", "7"}, {"vorn.01", "1"}, {"vorn.3", "3"}}, {"vorn"},
       {"seqfix: renaming vorn.3 to vorn.2", "seqfix: renaming vorn.007 to vorn.3",
        "seqfix: renaming vorn.01 to vorn.1"},
       0, {{"vorn.1", "1"}, {"vorn.2", "3"}, {"vorn.3", "7"}}},
      {"numbers of any length order by value",
       {{"vorn.70000", "70000"}, {"vorn.1234567890123456789012345", "big"}, {"vorn.5", "5"}},
       {"vorn"},
       {"seqfix: renaming vorn.5 to vorn.1", "seqfix: renaming vorn.70000 to vorn.2",
        "seqfix: renaming vorn.1234567890123456789012345 to vorn.3"},
       0, {{"vorn.1", "5"}, {"vorn.2", "70000"}, {"vorn.3", "big"}}},
      {"a base with a directory part",
       {{"spool/vorn.4", "4"}, {"spool/vorn.9", "9"}, {"vorn.2", "top"}}, {"spool/vorn"},
       {"seqfix: renaming spool/vorn.4 to spool/vorn.1",
        "seqfix: renaming spool/vorn.9 to spool/vorn.2"},
       0, {{"spool", "<dir>"}, {"vorn.2", "top"}}},
      {"a directory on a target name is never replaced",
       {{"vorn.1", "<dir>"}, {"vorn.2", "2"}, {"vorn.5", "5"}}, {"vorn"},
       {"seqfix: renaming vorn.2 to vorn.1", "seqfix: file vorn.1 already exists"}, 255, {}},
      {"links to files count; FIFOs and dangling links are left alone",
       {{"target.txt", "t"}, {"vorn.3", "<link>target.txt"}, {"vorn.4", "<link>nowhere"},
        {"vorn.8", "<fifo>"}, {"vorn.9", "9"}},
       {"vorn"},
       {"seqfix: renaming vorn.3 to vorn.1", "seqfix: renaming vorn.9 to vorn.2"},
       0,
       {{"target.txt", "t"}, {"vorn.1", "<link>"}, {"vorn.2", "9"}, {"vorn.4", "<link>"},
        {"vorn.8", "<other>"}}},
      {"a symbolic link loop among the mail files is no mail file",
       {{"vorn.3", "3"}, {"vorn.5", "<link>vorn.5"}, {"vorn.9", "9"}}, {"vorn"},
       {"seqfix: renaming vorn.3 to vorn.1", "seqfix: renaming vorn.9 to vorn.2"},
       0, {{"vorn.1", "3"}, {"vorn.2", "9"}, {"vorn.5", "<link>"}}},
      {"links that cannot be followed are no mail files; the scan goes on",
       {{"sub", "<dir>"}, {"vorn.2", "<link>sub"}, {"vorn.4", "<link>" + std::string(300, 'x')},
        {"vorn.6", "6"}},
       {"vorn"},
       {"seqfix: renaming vorn.6 to vorn.1"},
       0, {{"sub", "<dir>"}, {"vorn.1", "6"}, {"vorn.2", "<link>"}, {"vorn.4", "<link>"}}},
      {"a name that is no mail number is never looked up",
       {{"vorn.lnk", "<link>" + std::string(300, 'x')}, {"vorn.8", "8"}}, {"vorn"},
       {"seqfix: renaming vorn.8 to vorn.1"}, 0, {{"vorn.lnk", "<link>"}, {"vorn.1", "8"}}},
      {"a link named like the base is a match, followed or not",
       {{"vorn.lnk", "<link>" + std::string(300, 'x')}}, {"vorn"}, {}, 0, {}},
      {"a second name of a mail file is removed, the lower number kept",
       {{"vorn.3", "3"}, {"vorn.5", "5"}, {"vorn.8", "<hardlink>vorn.3"}}, {"vorn"},
       {"seqfix: removed vorn.8, a second name of vorn.3", "seqfix: renaming vorn.3 to vorn.1",
        "seqfix: renaming vorn.5 to vorn.2"},
       0, {{"vorn.1", "3"}, {"vorn.2", "5"}}},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Cases with FIFOs or symbolic links exist only where a test can make
    // them (not on Windows).
    const bool needs_links = std::any_of(c.before.begin(), c.before.end(), [](const auto &e) {
      return e.second.starts_with("<link>") || e.second == "<fifo>";
    });
    if (needs_links && !has_fifos_and_links()) continue;
    temp_dir dir;
    lay_out(dir, c.before);
    const files before = dir_contents(dir.path);
    const run_result r = seqfix(dir, c.args);
    std::vector<std::string> expected = {banner};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(lines_of(r.out), expected);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(dir_contents(dir.path), c.after.empty() ? before : c.after);
  }
  // The directory part keeps the renamed files in spool/.
  temp_dir dir;
  lay_out(dir, {{"spool/vorn.4", "4"}, {"spool/vorn.9", "9"}});
  seqfix(dir, {"spool/vorn"});
  EXPECT_EQ(dir_contents(dir / "spool"), (files{{"vorn.1", "4"}, {"vorn.2", "9"}}));
}

// The result every run must reach: the numbered mail files, in the order the
// directory lists them, sorted stably by value, hold base.1 ... base.n.
files expected_after(const temp_dir &dir, const files &before) {
  std::vector<std::pair<unsigned long long, std::string>> mail;  // value, content
  files after;
  for (const auto &name : readdir_order(dir.path)) {
    const std::string &content = before.at(name);
    const std::string ext = name.substr(std::min(name.size(), std::size_t{5}));
    const bool numbered = name.starts_with("vorn.") && content != "<dir>" &&
                          std::all_of(ext.begin(), ext.end(), ::isdigit);
    if (numbered) mail.emplace_back(ext.empty() ? 0 : std::stoull(ext), content);
    else after[name] = content;
  }
  std::stable_sort(mail.begin(), mail.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  for (std::size_t i = 0; i < mail.size(); ++i)
    after["vorn." + std::to_string(i + 1)] = mail[i].second;
  return after;
}

TEST(Seqfix, RandomDirectoriesEndInOrderWithNothingLost) {
  std::mt19937 rng(20261222);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    temp_dir dir;
    files before;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      const unsigned value = rng() % 3 == 0 ? rng() % 4 : rng() % 60;  // many equal, some 0
      const std::string name =
          "vorn." + std::string(rng() % 4 == 0 ? rng() % 3 : 0, '0') + std::to_string(value);
      before.emplace(name, "mail " + name);
    }
    for (const char *other : {"vorn", "vorn.txt", "vorn.5a", "other.3"})
      if (rng() % 2 != 0) before.emplace(other, std::string("other ") + other);
    // Directories named like mail files, on names no target can take.
    if (rng() % 2 != 0) before.emplace("vorn.0" + std::to_string(rng() % 9 + 1), "<dir>");
    if (rng() % 2 != 0) before.emplace("vorn.900" + std::to_string(rng() % 9), "<dir>");
    lay_out(dir, before);
    const files expected = expected_after(dir, before);
    const run_result r = seqfix(dir, {"vorn"});
    EXPECT_EQ(dir_contents(dir.path), expected);
    if (n > 0) {
      EXPECT_EQ(r.status, 0) << r.out;
    }
  }
}

TEST(Seqfix, KilledRunsLoseNothingAndARerunFinishes) {
  std::mt19937 rng(4711);
  temp_dir dir;
  // 3000 distinct numbers with gaps, mail 0 among them, so that both the
  // downward and the upward moves are cut into.
  std::vector<unsigned> numbers(9000);
  for (unsigned i = 0; i < numbers.size(); ++i) numbers[i] = i;
  std::shuffle(numbers.begin() + 1, numbers.end(), rng);
  numbers.resize(3000);
  files before;
  for (unsigned v : numbers) before["vorn." + std::to_string(v)] = "mail " + std::to_string(v);
  lay_out(dir, before);
  std::sort(numbers.begin(), numbers.end());

  for (int round = 0; round < 8; ++round) {
    spawn_options opts;
    opts.cwd = dir.path;
    const child c = spawn({SEQFIX_PATH, "vorn"}, opts);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    kill_child(c);
    wait_child(c);
    // Every mail file is still there under exactly one name (beside the
    // lock file the killed run leaves).
    files now = dir_contents(dir.path);
    now.erase(os::directory_lock::lock_file_name);
    ASSERT_EQ(now.size(), numbers.size());
    std::vector<std::string> contents;
    for (const auto &[name, content] : now) contents.push_back(content);
    std::sort(contents.begin(), contents.end());
    std::vector<std::string> original;
    for (const auto &[name, content] : before) original.push_back(content);
    std::sort(original.begin(), original.end());
    ASSERT_EQ(contents, original);
  }
  const run_result r = seqfix(dir, {"vorn"});
  EXPECT_EQ(r.status, 0);
  const files after = dir_contents(dir.path);
  ASSERT_EQ(after.size(), numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i)
    EXPECT_EQ(after.at("vorn." + std::to_string(i + 1)), "mail " + std::to_string(numbers[i]));
}

}  // namespace

namespace {

TEST(Seqfix, ArgumentsFollowTheUtilityConventions) {
  const std::string usage_text =
      "usage   : seqfix filename\n          Renumber Waffle Mails\n"
      "Example : seqfix vorn\n          will renumber vorn.* files\n"
      "          by the Waffle mail tools project\n";
  const files spool = {{"--help.3", "3"}, {"-x.4", "4"}, {"vorn.5", "5"}, {"-.6", "6"}};
  const struct {
    std::vector<std::string> args;
    std::string out;  // after the banner
    int status;
    files after;  // empty: as before
  } cases[] = {
      {{"--help"}, usage_text, 0, {}},
      {{"--version"}, "seqfix " MAILTOOLS_VERSION "\n", 0, {}},
      {{"--help", "vorn"}, usage_text, 0, {}},
      {{"--version", "vorn"}, "seqfix " MAILTOOLS_VERSION "\n", 0, {}},
      {{"-x"}, "seqfix: unknown option -x\n" + usage_text, 255, {}},
      {{"--bogus", "vorn"}, "seqfix: unknown option --bogus\n" + usage_text, 255, {}},
      {{"--"}, usage_text, 255, {}},
      {{"--", "vorn"},
       "seqfix: renaming vorn.5 to vorn.1\n",
       0,
       {{"--help.3", "3"}, {"-x.4", "4"}, {"vorn.1", "5"}, {"-.6", "6"}}},
      {{"--", "--help"},
       "seqfix: renaming --help.3 to --help.1\n",
       0,
       {{"--help.1", "3"}, {"-x.4", "4"}, {"vorn.5", "5"}, {"-.6", "6"}}},
      {{"./--help"},
       "seqfix: renaming ./--help.3 to ./--help.1\n",
       0,
       {{"--help.1", "3"}, {"-x.4", "4"}, {"vorn.5", "5"}, {"-.6", "6"}}},
      {{"./-x"},
       "seqfix: renaming ./-x.4 to ./-x.1\n",
       0,
       {{"--help.3", "3"}, {"-x.1", "4"}, {"vorn.5", "5"}, {"-.6", "6"}}},
      // "-" alone is a name, not an option.
      {{"-"},
       "seqfix: renaming -.6 to -.1\n",
       0,
       {{"--help.3", "3"}, {"-x.4", "4"}, {"vorn.5", "5"}, {"-.1", "6"}}},
      {{"--", "-"},
       "seqfix: renaming -.6 to -.1\n",
       0,
       {{"--help.3", "3"}, {"-x.4", "4"}, {"vorn.5", "5"}, {"-.1", "6"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    temp_dir dir;
    lay_out(dir, spool);
    const run_result r = seqfix(dir, c.args);
    EXPECT_EQ(r.out, banner + "\n" + c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(dir_contents(dir.path), c.after.empty() ? spool : c.after);
  }
}

#ifndef _WIN32
const char *const strace = "/usr/bin/strace";

// Whether strace is there for the cases that watch or fault the real system
// calls; CI must have it.
bool have_strace() {
  if (std::filesystem::exists(strace)) return true;
  if (std::getenv("CI") != nullptr) ADD_FAILURE() << "CI needs strace for this case";
  return false;
}

// seqfix vorn in `dir` under strace with `strace_args` (options before
// the program); its output and status. LeakSanitizer cannot work under
// ptrace (the sanitizer builds).
run_result seqfix_under_strace(const temp_dir &dir, std::vector<std::string> strace_args) {
  std::vector<std::string> argv = {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", strace, "-f",
                                   "-qq"};
  argv.insert(argv.end(), strace_args.begin(), strace_args.end());
  argv.insert(argv.end(), {SEQFIX_PATH, "vorn"});
  spawn_options opts;
  opts.cwd = dir.path;
  return run(argv, "", opts);
}

// The calls of an strace log, without the PIDs it starts each line with.
std::vector<std::string> traced_calls(const std::string &log) {
  std::vector<std::string> calls;
  for (const auto &line : lines_of(log)) {
    const auto call = line.find_first_not_of("0123456789 ");
    if (call != std::string::npos) calls.push_back(line.substr(call));
  }
  return calls;
}
#endif

// The real system calls, as strace sees them: the directory's one fsync
// comes after the last rename and before the exit. (The fault hook shows
// the call is made; only this shows it reaches the system.)
TEST(Seqfix, TheDirectoryIsSyncedAfterTheLastRename) {
#ifdef _WIN32
  GTEST_SKIP() << "no strace on Windows, and the Windows layer does not sync directories";
#else
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  temp_dir dir, io;
  lay_out(dir, {{"vorn.3", "3"}, {"vorn.7", "7"}, {"vorn.12", "12"}});
  const std::string trace = io / "trace";
  const run_result r = seqfix_under_strace(
      dir, {"-y", "-o", trace, "-e",
            "trace=fsync,fdatasync,sync,syncfs,rename,renameat,renameat2,link,linkat"});
  EXPECT_EQ(r.status, 0);
  const std::vector<std::string> calls = traced_calls(read_file(trace));
  const std::string synced = "<" + std::filesystem::canonical(fs_path(dir.path)).string() + ">)";
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(calls.back().starts_with("fsync(") &&
              calls.back().find(synced) != std::string::npos && calls.back().ends_with("= 0"))
      << testing::PrintToString(calls);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string &c) { return c.find("sync") != std::string::npos; }),
            1)
      << testing::PrintToString(calls);
  EXPECT_EQ(dir_contents(dir.path), (files{{"vorn.1", "3"}, {"vorn.2", "7"}, {"vorn.3", "12"}}));
#endif
}

// A directory too big for one read of the system's listing: a read that
// fails after the first batches of entries were handed over still stops the
// run before any rename (a scan that ended there would renumber part of the
// mail around the rest).
TEST(Seqfix, AListingThatFailsOnALaterBatchRenamesNothing) {
#ifdef _WIN32
  GTEST_SKIP() << "no strace on Windows to fail the system's listing";
#else
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  temp_dir dir;
  files before;
  for (unsigned v = 0; v < 3000; ++v) before.emplace("vorn." + std::to_string(3 * v + 2), "m");
  lay_out(dir, before);
  // getdents64 hands over about a thousand of these names per call.
  for (const char *when : {"1", "2+", "3+"}) {
    SCOPED_TRACE(std::string("getdents64 fails from call ") + when);
    temp_dir io;
    const std::string trace = io / "trace";
    const run_result r =
        seqfix_under_strace(dir, {"-o", trace, "-e", "trace=getdents64", "-e",
                                  std::string("inject=getdents64:error=EIO:when=") + when});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(
        lines_of(r.out),
        (std::vector<std::string>{banner, "seqfix: can not read directory .: Input/output error"}));
    EXPECT_EQ(dir_contents(dir.path), before);
    // The failure came where it was meant to, after entries were read.
    const std::vector<std::string> calls = traced_calls(read_file(trace));
    const std::size_t first_failure = std::stoul(when) - 1;
    ASSERT_EQ(calls.size(), first_failure + 1) << testing::PrintToString(calls);
    for (std::size_t i = 0; i < first_failure; ++i)
      EXPECT_FALSE(calls[i].ends_with("= 0") || calls[i].find("= -1") != std::string::npos)
          << calls[i];
    EXPECT_NE(calls.back().find("= -1 EIO"), std::string::npos) << calls.back();
  }
#endif
}

// On a file system with neither a no-replace rename nor hard links (FAT and
// exFAT through FUSE, made here by failing the two calls as such a file
// system does), the real program renumbers by way of an empty file under
// each new name. Killed just before a rename (the empty file made) or just
// before the note's removal (the rename made), the mail is all there under
// one name each, and the rerun on the same file system ends in order with
// nothing lost and nothing invented.
TEST(Seqfix, WithoutRenameNoReplaceOrLinksKilledRunsLoseAndInventNothing) {
#ifdef _WIN32
  GTEST_SKIP() << "no strace on Windows, and its rename never lacks the no-replace way";
#else
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::vector<std::string> no_links_here = {"-o", "/dev/null",
                                                  "-e", "inject=renameat2:error=EINVAL",
                                                  "-e", "inject=link,linkat:error=EPERM"};
  std::mt19937 rng(90);
  for (int round = 0; round < 6; ++round) {
    const std::string kill_at = round % 2 == 0 ? "rename" : "unlink";
    const int at = 1 + static_cast<int>(rng() % 40);
    SCOPED_TRACE("killed at " + kill_at + " " + std::to_string(at));
    temp_dir dir;
    std::vector<unsigned> numbers(200);
    for (unsigned i = 0; i < numbers.size(); ++i) numbers[i] = i;
    std::shuffle(numbers.begin(), numbers.end(), rng);
    numbers.resize(50);
    files before;
    for (unsigned v : numbers) before["vorn." + std::to_string(v)] = "mail " + std::to_string(v);
    lay_out(dir, before);
    std::sort(numbers.begin(), numbers.end());

    std::vector<std::string> killing = no_links_here;
    killing.insert(killing.end(),
                   {"-e", "inject=" + kill_at + ":signal=KILL:when=" + std::to_string(at)});
    const run_result killed = seqfix_under_strace(dir, killing);
    EXPECT_NE(killed.status, 0);
    std::multiset<std::string> mail, original;
    std::size_t notes = 0, empty = 0;
    for (const auto &[name, content] : dir_contents(dir.path)) {
      if (name == os::directory_lock::lock_file_name) continue;  // the killed run's lock file
      if (name.ends_with(".seqfix-renaming")) ++notes;
      else if (content.empty()) ++empty;
      else mail.insert(content);
    }
    for (const auto &[name, content] : before) original.insert(content);
    EXPECT_EQ(mail, original);
    EXPECT_EQ(notes, 1U);
    EXPECT_EQ(empty, kill_at == "rename" ? 1U : 0U);

    const run_result rerun = seqfix_under_strace(dir, no_links_here);
    EXPECT_EQ(rerun.status, 0) << rerun.out;
    EXPECT_EQ(rerun.out.find("left empty by a stopped rename") != std::string::npos,
              kill_at == "rename")
        << rerun.out;
    files expected;
    for (std::size_t i = 0; i < numbers.size(); ++i)
      expected["vorn." + std::to_string(i + 1)] = "mail " + std::to_string(numbers[i]);
    EXPECT_EQ(dir_contents(dir.path), expected);
  }
#endif
}

TEST(Seqfix, PrintingRequestsFailWhenTheTextIsLost) {
  for (const char *request : {"--help", "--version"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(status_with_output_lost({SEQFIX_PATH, request}), 255);
  }
}

TEST(Seqfix, ClosedStandardStreamsDoNotStopARun) {
  for (const bool close_in : {false, true}) {
    temp_dir dir;
    lay_out(dir, {{"vorn.4", "4"}, {"vorn.9", "9"}});
    spawn_options opts;
    opts.cwd = dir.path;
    opts.close_stdin = close_in;
    opts.close_stdout = !close_in;
    EXPECT_EQ(wait_child(spawn({SEQFIX_PATH, "vorn"}, opts)), 0);
    EXPECT_EQ(dir_contents(dir.path), (files{{"vorn.1", "4"}, {"vorn.2", "9"}}));
  }
}

}  // namespace

namespace {

TEST(Seqfix, ASquatterEndsThePassAndTheRerunKeepsTheOrder) {
  temp_dir dir;
  lay_out(dir, {{"vorn.1", "<dir>"}, {"vorn.5", "five"}, {"vorn.6", "six"}, {"vorn.9", "nine"}});
  const files before = dir_contents(dir.path);
  run_result r = seqfix(dir, {"vorn"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{banner, "seqfix: renaming vorn.5 to vorn.1",
                                                       "seqfix: file vorn.1 already exists"}));
  EXPECT_EQ(dir_contents(dir.path), before);
  std::filesystem::remove(dir / "vorn.1");
  r = seqfix(dir, {"vorn"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir_contents(dir.path),
            (files{{"vorn.1", "five"}, {"vorn.2", "six"}, {"vorn.3", "nine"}}));
}

// Holds the lock a run takes on a directory, as another run would.
// (The layer's own lock: flock on POSIX, the named mutex on Windows.)
struct held_lock {
  std::optional<os::directory_lock> lock;
  explicit held_lock(const std::string &dir) : lock(std::in_place) {
    EXPECT_FALSE(lock->lock(dir.c_str()).failed());
  }
  void release() { lock.reset(); }
};

// The exit status of a child given at most 20 s to end (then killed: -1).
int wait_bounded(const child &c) {
  for (int look = 0; look < 2000; ++look) {
    if (!still_running(c)) return wait_child(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill_child(c);
  wait_child(c);
  return -1;
}

// A run that must wait for the lock says so, once, before it waits.
const std::string waiting_line = "seqfix: waiting for another seqfix run in . to finish";

// The log of a run once it shows `wanted` (the run's own sign that it has
// got that far), looked at for at most 20 s and while the run goes on;
// else what it showed last.
std::vector<std::string> log_once_it_shows(const child &c, const std::string &log,
                                           const std::vector<std::string> &wanted) {
  std::vector<std::string> seen;
  for (int look = 0; look < 2000; ++look) {
    const bool running = still_running(c);
    // (On POSIX the child makes the file itself.)
    seen = std::filesystem::exists(log) ? lines_of(text_output(read_file(log)))
                                        : std::vector<std::string>{};
    if (seen == wanted || !running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return seen;
}

TEST(Seqfix, ARunWaitsForTheLockThenScansAfresh) {
  temp_dir dir, io;
  lay_out(dir, {{"vorn.3", "3"}, {"vorn.7", "7"}});
  held_lock other(dir.path);
  spawn_options opts;
  opts.cwd = dir.path;
  opts.stdout_path = io / "out";
  const child pid = spawn({SEQFIX_PATH, "vorn"}, opts);
  // It says that it waits, and does: still running, nothing renamed. The
  // line comes at once, not held back in a buffer until the run ends.
  const std::vector<std::string> waiting = {banner, waiting_line};
  ASSERT_EQ(log_once_it_shows(pid, io / "out", waiting), waiting);
  ASSERT_TRUE(still_running(pid)) << "the run did not wait for the lock";
  files waiting_on = dir_contents(dir.path);
  waiting_on.erase(os::directory_lock::lock_file_name);  // the holder's, on POSIX
  EXPECT_EQ(waiting_on, (files{{"vorn.3", "3"}, {"vorn.7", "7"}}));
  // Mail that arrives while it waits is in its scan.
  lay_out(dir, {{"vorn.5", "5"}});
  other.release();
  EXPECT_EQ(wait_bounded(pid), 0);
  std::vector<std::string> all = waiting;
  all.insert(all.end(), {"seqfix: renaming vorn.3 to vorn.1", "seqfix: renaming vorn.5 to vorn.2",
                         "seqfix: renaming vorn.7 to vorn.3"});
  EXPECT_EQ(lines_of(text_output(read_file(io / "out"))), all);
  EXPECT_EQ(dir_contents(dir.path), (files{{"vorn.1", "3"}, {"vorn.2", "5"}, {"vorn.3", "7"}}));
}

TEST(Seqfix, TwoRunsAtOnceTakeTurns) {
  std::mt19937 rng(77);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    temp_dir dir, io;
    std::vector<unsigned> numbers(12000);
    for (unsigned i = 0; i < numbers.size(); ++i) numbers[i] = i + 1;
    std::shuffle(numbers.begin(), numbers.end(), rng);
    numbers.resize(4000);
    files before;
    for (unsigned v : numbers) before["vorn." + std::to_string(v)] = std::to_string(v);
    lay_out(dir, before);
    std::sort(numbers.begin(), numbers.end());
    child pids[2];
    for (int k = 0; k < 2; ++k) {
      spawn_options opts;
      opts.cwd = dir.path;
      opts.stdout_path = io / ("out" + std::to_string(k));
      pids[k] = spawn({SEQFIX_PATH, "vorn"}, opts);
      if (k == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    }
    for (const child &pid : pids) EXPECT_EQ(wait_bounded(pid), 0);
    const files after = dir_contents(dir.path);
    ASSERT_EQ(after.size(), numbers.size());
    for (std::size_t i = 0; i < numbers.size(); ++i)
      EXPECT_EQ(after.at("vorn." + std::to_string(i + 1)), std::to_string(numbers[i]));
    // Whichever ran second found every file in its place; if it had to
    // wait, it said so right after its banner.
    int in_place_runs = 0, waited = 0;
    for (int k = 0; k < 2; ++k) {
      auto lines = lines_of(text_output(read_file(io / ("out" + std::to_string(k)))));
      if (lines.size() > 1 && lines[1] == waiting_line) {
        ++waited;
        lines.erase(lines.begin() + 1);
      }
      ASSERT_EQ(lines.size(), numbers.size() + 1);
      bool all_in_place = true;
      for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string place = "vorn." + std::to_string(i);
        all_in_place = all_in_place && lines[i] == "seqfix: renaming " + place + " to " + place;
      }
      in_place_runs += static_cast<int>(all_in_place);
    }
    EXPECT_EQ(in_place_runs, 1);
    EXPECT_LE(waited, 1);
  }
}

#ifndef _WIN32
// The lock every host of a shared spool sees: an fcntl lock on the lock
// file in the directory (flock on the directory is not shared between the
// mounts of a network file system). Held by another process, it keeps a
// run waiting, and said so, with nothing renamed; let go, the run goes on
// and removes the file as it ends. A file a killed run left is taken over.
TEST(Seqfix, TheLockFileKeepsOutARunAndGoesWithIt) {
  for (const bool left_by_killed_run : {false, true}) {
    SCOPED_TRACE(left_by_killed_run ? "a lock file left" : "held");
    temp_dir dir, io;
    lay_out(dir, {{"vorn.3", "3"}, {"vorn.7", "7"}});
    const std::string lock_path = dir / os::directory_lock::lock_file_name;
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (!left_by_killed_run) {
      ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);
    }
    spawn_options opts;
    opts.cwd = dir.path;
    opts.stdout_path = io / "out";
    const child pid = spawn({SEQFIX_PATH, "vorn"}, opts);
    if (!left_by_killed_run) {
      for (int look = 0; look < 20; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!still_running(pid)) FAIL() << "the run did not wait for the lock file";
      }
      EXPECT_EQ(lines_of(text_output(read_file(io / "out"))),
                (std::vector<std::string>{banner, waiting_line}));
    }
    ::close(fd);  // lets go of the lock
    EXPECT_EQ(wait_bounded(pid), 0);
    EXPECT_EQ(dir_contents(dir.path), (files{{"vorn.1", "3"}, {"vorn.2", "7"}}));
  }
}
#endif

}  // namespace
