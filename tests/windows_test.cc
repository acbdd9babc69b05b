// The cases that exist only on Windows: names compared without regard to
// case, '\' and drives in a base, UTF-8 names through the UTF-16 system
// calls, CR LF messages, and errorlevel 255 as a batch file sees it.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>

#include "helpers.h"
#include "os/os.h"

namespace {

using files = std::map<std::string, std::string>;
const std::string banner = "seqfix v.0.1 by the Waffle mail tools project";

run_result seqfix(const temp_dir &dir, const std::string &base) {
  spawn_options opts;
  opts.cwd = dir.path;
  return run({SEQFIX_PATH, base}, "", opts);
}

TEST(WindowsPaths, DirectoryPartEndsAtEitherSlashOrADrive) {
  const struct {
    const char *path;
    std::size_t length;
  } cases[] = {
      {"vorn", 0},
      {"sp/vorn", 3},
      {"sp\\vorn", 3},
      {"C:vorn", 2},
      {"D:\\spool\\vorn", 9},
      {"d:/spool/vorn", 9},
      {"\\\\srv\\mail\\vorn", 11},
      {"sp\\x/vorn", 5},
      {"1:vorn", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(os::directory_length(c.path), c.length);
  }
}

TEST(WindowsNames, BaseMatchesWithoutRegardToCaseAndNamesTheNewFiles) {
  temp_dir dir;
  write_file(dir / "VORN.3", "3");
  write_file(dir / "Vorn.7", "7");
  write_file(dir / "VORN", "bare");
  const run_result r = seqfix(dir, "vorn");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{banner, "seqfix: renaming VORN.3 to vorn.1",
                                                       "seqfix: renaming Vorn.7 to vorn.2"}));
  EXPECT_EQ(dir_contents(dir.path), (files{{"VORN", "bare"}, {"vorn.1", "3"}, {"vorn.2", "7"}}));
}

TEST(WindowsNames, BackslashAndDriveInTheBase) {
  temp_dir dir;
  std::filesystem::create_directory(fs_path(dir / "sp"));
  write_file(dir / "sp/vorn.4", "4");
  write_file(dir / "sp/vorn.9", "9");
  run_result r = seqfix(dir, "sp\\vorn");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(lines_of(r.out),
            (std::vector<std::string>{banner, "seqfix: renaming sp\\vorn.4 to sp\\vorn.1",
                                      "seqfix: renaming sp\\vorn.9 to sp\\vorn.2"}));
  EXPECT_EQ(dir_contents(dir / "sp"), (files{{"vorn.1", "4"}, {"vorn.2", "9"}}));

  // "X:vorn" is vorn in the current directory of drive X, which for the
  // child is its working directory.
  ASSERT_GE(dir.path.size(), 2u);
  ASSERT_EQ(dir.path[1], ':');
  write_file(dir / "vorn.5", "5");
  const std::string base = dir.path.substr(0, 2) + "vorn";
  r = seqfix(dir, base);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{
                                 banner, "seqfix: renaming " + base + ".5 to " + base + ".1"}));
  EXPECT_EQ(read_file(dir / "vorn.1"), "5");
}

TEST(WindowsNames, Utf8NamesReachTheSystemWhole) {
  temp_dir dir;
  const std::string base = "p\xc3\xb6st\xe2\x82\xac";  // "pöst€"
  write_file(dir / (base + ".5"), "5");
  write_file(dir / (base + ".2"), "2");
  const run_result r = seqfix(dir, base);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(lines_of(r.out),
            (std::vector<std::string>{banner, "seqfix: renaming " + base + ".2 to " + base + ".1",
                                      "seqfix: renaming " + base + ".5 to " + base + ".2"}));
  EXPECT_EQ(dir_contents(dir.path), (files{{base + ".1", "2"}, {base + ".2", "5"}}));

  const std::string mbox =
      dir / ("\xd0\xbf\xd0\xbe\xd1\x87\xd1\x82\xd0\xb0-" + base + ".mbx");  // "почта-pöst€.mbx"
  EXPECT_EQ(run({GULPIT_PATH, mbox}, "hi\n").status, 0);
  EXPECT_EQ(read_file(mbox), "hi\r\n\r\n\r\n");
  const std::string missing = dir / (base + "/mbox");
  const run_result refused = run({GULPIT_PATH, missing}, "hi\n");
  EXPECT_EQ(refused.status, 255);
  EXPECT_EQ(refused.out, "gulpit: Can not append to " + missing + "\n");
}

TEST(WindowsText, MessagesEndInCrLf) {
  temp_dir dir;
  spawn_options opts;
  opts.cwd = dir.path;
  opts.stdout_path = dir / "out";
  EXPECT_EQ(wait_child(spawn({SEQFIX_PATH, "vorn"}, opts)), 255);
  EXPECT_EQ(read_file(dir / "out"), banner + "\r\nseqfix: file not found\r\n");
}

TEST(WindowsText, ReasonsAreOneLineWithoutTrailingSpace) {
  for (int code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_DISK_FULL, ERROR_IO_DEVICE}) {
    const std::string text = os::reason({os::error::other, code});
    SCOPED_TRACE(text);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_NE(text.back(), ' ');
  }
}

// The deliveries' lock is a byte beyond any data: the board reads the
// mailbox while a delivery holds it, and a second delivery waits for the
// first to end.
TEST(WindowsLocking, ReadersGoOnWhileDeliveriesWait) {
  temp_dir dir;
  const std::string mbox = dir / "mbox";
  write_file(mbox, "old\r\n");
  const pipe_ends in = make_pipe();
  spawn_options opts;
  opts.stdin_handle = in.read;
  const child first = spawn({GULPIT_PATH, mbox}, opts);
  close_handle(in.read);
  std::string part;
  while (part.size() < 300000) part += "first message line\n";
  write_all(in.write, part);
  for (int i = 0; i < 500 && std::filesystem::file_size(fs_path(mbox)) <= 5; ++i) Sleep(10);
  ASSERT_GT(std::filesystem::file_size(fs_path(mbox)), 5u);

  EXPECT_EQ(read_file(mbox).substr(0, 5), "old\r\n");  // the lock stops no reader
  write_file(dir / "second", "second\n");
  spawn_options second_opts;
  second_opts.stdin_handle = open_for_reading(dir / "second");
  const child second = spawn({GULPIT_PATH, mbox}, second_opts);
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(second.id), 500),
            static_cast<DWORD>(WAIT_TIMEOUT))
      << "the second delivery did not wait for the lock";
  close_handle(in.write);
  EXPECT_EQ(wait_child(first), 0);
  EXPECT_EQ(wait_child(second), 0);
  close_handle(second_opts.stdin_handle);
  std::string first_stored;
  for (char c : part) {
    if (c == '\n') first_stored += '\r';
    first_stored += c;
  }
  EXPECT_TRUE(same_bytes(read_file(mbox), "old\r\n" + first_stored + "\r\n\r\nsecond\r\n\r\n\r\n"));
}

// The directory lock is named by the directory's identity, so every path
// to it is the same lock: here another case and other separators.
TEST(WindowsLocking, EveryPathToADirectoryIsOneLock) {
  temp_dir dir, io;
  write_file(dir / "vorn.4", "4");
  std::string other_path;
  for (char c : dir.path)
    other_path += c == '\\' ? '/' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::optional<os::directory_lock> held(std::in_place);
  ASSERT_FALSE(held->lock((dir.path + "\\").c_str()).failed());
  spawn_options opts;
  opts.stdout_path = io / "out";
  const child run = spawn({SEQFIX_PATH, other_path + "/vorn"}, opts);
  for (int look = 0; look < 15; ++look) {
    Sleep(20);
    ASSERT_TRUE(still_running(run)) << "the run did not wait for the lock";
  }
  held.reset();
  EXPECT_EQ(wait_child(run), 0);
  EXPECT_EQ(dir_contents(dir.path), (files{{"vorn.1", "4"}}));
}

// What a batch file sees: `if errorlevel N` holds for a status of N or
// more, so exit(-1), which Windows reports as 4294967295 (-1 to cmd.exe),
// would fail `if errorlevel 255`.
TEST(WindowsStatus, BatchFilesSeeErrorlevel255) {
  temp_dir dir;
  wchar_t system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  char cmd[MAX_PATH * 3];
  WideCharToMultiByte(CP_UTF8, 0, system, -1, cmd, sizeof cmd, nullptr, nullptr);
  const struct {
    std::vector<std::string> args;
    const char *seen;  // what the batch file echoes
  } cases[] = {
      {{GULPIT_PATH}, "errorlevel 255\n"},
      {{SEQFIX_PATH, "nothing-here"}, "errorlevel 255\n"},
      {{GULPIT_PATH, "mbox"}, "errorlevel 0\n"},
  };
  for (const auto &c : cases) {
    std::string line = "\"";
    line.append(program_path(c.args[0].c_str())).append("\"");
    for (std::size_t i = 1; i < c.args.size(); ++i) line.append(" ").append(c.args[i]);
    SCOPED_TRACE(line);
    write_file(dir / "check.bat", "@echo off\r\n" + line +
                                      " > nul\r\n"
                                      "if errorlevel 256 echo above 255\r\n"
                                      "if errorlevel 255 echo errorlevel 255\r\n"
                                      "if not errorlevel 1 echo errorlevel 0\r\n");
    spawn_options opts;
    opts.cwd = dir.path;
    const run_result r = run({std::string(cmd) + "\\cmd.exe", "/c", "check.bat"}, "", opts);
    // (cmd /c itself ends with the batch file's last errorlevel.)
    EXPECT_EQ(r.out, c.seen);
  }
}

}  // namespace
