// The cases that exist only on Windows: names compared without regard to
// case, '\' and drives in a base, UTF-8 names through the UTF-16 system
// calls, CR LF messages, and errorlevel 255 as a batch file sees it.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include "gulpit/gulpit.h"
#include "helpers.h"
#include "mailbox/transaction.h"
#include "mailtools_version.h"
#include "os/faults.h"
#include "os/os.h"
#include "os/windows/record_hooks.h"
#include "tests/undo_record_writers.h"

namespace {

using files = std::map<std::string, std::string>;
const std::string banner = "seqfix v." MAILTOOLS_VERSION " by the Waffle mail tools project";

const std::string separator = "\r\n\r\n";

// Wide strings for the calls the tests make themselves.
std::wstring wide(const std::string &utf8) {
  std::wstring w(utf8.size(), L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                    w.data(), static_cast<int>(w.size()));
  w.resize(static_cast<std::size_t>(n));
  return w;
}

// A message of about `bytes` bytes, LF ended, and what gulpit stores of it.
std::string message(int id, std::size_t bytes) {
  std::string m;
  for (int line = 0; m.size() < bytes; ++line)
    m += "message " + std::to_string(id) + " line " + std::to_string(line) + " of some text\n";
  return m;
}
std::string stored(const std::string &m) {
  std::string s;
  for (const char c : m) {
    if (c == '\n') s += '\r';
    s += c;
  }
  return s + separator;
}

// The file number of `mbox` as the record holds it.
std::uint32_t file_number(const std::string &mbox) {
  HANDLE h = CreateFileW(wide(mbox).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info) != 0;
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!known) throw std::runtime_error("no file number for " + mbox);
  return info.nFileIndexLow;
}

// A state of the record of `mbox` as the file is now, as a delivery from
// `start` whose last write began at `begun` and meant to write `meant`
// sets it: bound to the file and to the bytes before `start`, the bytes
// from `start` to `begun` checked as they are.
std::string state_of(const std::string &mbox, os::undo::record_v3::kind_t kind, std::size_t start,
                     std::size_t begun, const std::string &meant) {
  const std::string bytes = read_file(mbox);
  const std::size_t n = std::min(start, os::undo::before_span);
  os::undo::record_v3 st;
  st.kind = kind;
  st.file = file_number(mbox);
  st.start = static_cast<std::int64_t>(start);
  st.begun = static_cast<std::int64_t>(begun);
  st.length = static_cast<std::uint32_t>(meant.size());
  os::undo::digest before, done, head, first;
  before.add(bytes.data() + start - n, n);
  done.add(bytes.data() + start, begun - start);
  const auto skip = static_cast<std::size_t>(
      os::undo::head_from(st.begun, static_cast<std::int64_t>(meant.size())) - st.begun);
  head.add(meant.data() + skip, std::min(meant.size() - skip, os::undo::head_span));
  first.add(meant.data(), std::min(meant.size(), os::undo::first_span));
  st.before = static_cast<std::uint32_t>(before.value());
  st.first = static_cast<std::uint32_t>(first.value());
  st.done = done.value();
  st.head = head.value();
  done.add(meant.data(), meant.size());
  st.whole = done.value();
  return os::undo::bytes_of(st);
}

// What a delivery killed mid-message from `start` leaves as its record:
// its one write of `part` begun.
std::string under_way_record(const std::string &mbox, std::size_t start, const std::string &part) {
  return state_of(mbox, os::undo::record_v3::writing, start, start, part);
}

// Sets the record of `mbox` where the layer keeps it.
void put_record(const std::string &mbox, const std::string &value) {
  write_file(undo_record_path(mbox), value);
}

std::uintmax_t size_of(const std::string &path) {
  return std::filesystem::file_size(fs_path(path));
}

// A message longer than gulpit reads before the lock: once the sender has
// handed over this much and paused, part of it is in the mailbox, with the
// lock held.
const std::size_t held_bytes = read_ahead_bound + 300000;

// Starts a delivery into `spelling` (a name of `mbox`) fed through a pipe
// with more than gulpit reads before the lock, and returns once part of
// the message has reached `mbox`; `feed` is the pipe's write end, left
// open.
child start_delivery(const std::string &spelling, const std::string &mbox, sys_handle &feed,
                     spawn_options opts = {}) {
  const std::size_t before =
      std::filesystem::exists(fs_path(mbox)) ? static_cast<std::size_t>(size_of(mbox)) : 0;
  const pipe_ends in = make_pipe();
  opts.stdin_handle = in.read;
  child c = spawn({GULPIT_PATH, spelling}, opts);
  close_handle(in.read);
  feed = in.write;
  write_all(feed, message(99, held_bytes));
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(fs_path(mbox)) && size_of(mbox) > before) break;
    Sleep(10);
  }
  EXPECT_GT(size_of(mbox), before) << "nothing was written";
  return c;
}

// A delivery through `spelling` killed outright mid-message.
void killed_delivery(const std::string &spelling, const std::string &mbox) {
  sys_handle feed;
  const child k = start_delivery(spelling, mbox, feed);
  kill_child(k);
  EXPECT_EQ(wait_child(k), killed_status);
  close_handle(feed);
}

run_result gulpit(const std::string &mbox, const std::string &input) {
  return run({GULPIT_PATH, mbox}, input);
}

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
      {R"(\\srv\mail\vorn)", 11},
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
  ASSERT_GE(dir.path.size(), 2U);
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
  while (part.size() < held_bytes) part += "first message line\n";
  write_all(in.write, part);
  for (int i = 0; i < 500 && std::filesystem::file_size(fs_path(mbox)) <= 5; ++i) Sleep(10);
  ASSERT_GT(std::filesystem::file_size(fs_path(mbox)), 5U);

  EXPECT_EQ(read_file(mbox).substr(0, 5), "old\r\n");  // the lock stops no reader
  write_file(dir / "second", "second\n");
  spawn_options second_opts;
  second_opts.stdin_handle = open_for_reading(dir / "second");
  const child second = spawn({GULPIT_PATH, mbox}, second_opts);
  for (int look = 0; look < 25; ++look) {
    Sleep(20);
    ASSERT_TRUE(still_running(second)) << "the second delivery did not wait for the lock";
  }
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
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0U);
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

TEST(WindowsDevices, NamesOfDevicesAreNoMailboxes) {
  // Every form Windows takes for a device, or some version of it does: a
  // mailbox there would swallow the message with status 0.
  const char *names[] = {"nul.mbx",  "NUL.txt",   "nul.tar.gz",      "nul.",
                         "nul .mbx", "aux.mbx",   "com1.mbx",        "con.mbx",
                         "prn",      "lpt1",      "LPT9.box",        "com0",
                         "conin$",   "CONOUT$.x", "com\xc2\xb9.mbx", "lpt\xc2\xb3"};
  temp_dir dir;
  write_file(dir / "in", "mail\n");
  for (const char *name : names) {
    SCOPED_TRACE(name);
    const std::string mbox = dir / name;
    spawn_options opts;
    opts.stdin_handle = open_for_reading(dir / "in");
    const run_result r = run({GULPIT_PATH, mbox}, "", opts);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "gulpit: Can not append to " + mbox + "\n");
    EXPECT_EQ(read_offset(opts.stdin_handle), 0) << "the message was read";
    close_handle(opts.stdin_handle);
    EXPECT_EQ(dir_contents(dir.path), (files{{"in", "mail\n"}}));
  }
  // A name that only begins like one is a file like any other.
  EXPECT_EQ(gulpit(dir / "console.mbx", "hi\n").status, 0);
  EXPECT_EQ(read_file(dir / "console.mbx"), "hi\r\n" + separator);
}

TEST(WindowsDevices, SeqfixRenamesFilesNamedLikeDevices) {
  // The names came from the listing: each is the file listed, never the
  // device the name would be if typed.
  for (const std::string base : {"lpt1", "con", "aux", "nul"}) {
    SCOPED_TRACE(base);
    temp_dir dir;
    const std::wstring d = L"\\\\?\\" + wide(dir.path) + L"\\";
    for (const char *n : {".3", ".7"}) {
      HANDLE h = CreateFileW((d + wide(base + n)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                             nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      DWORD done = 0;
      WriteFile(h, n + 1, 1, &done, nullptr);
      CloseHandle(h);
    }
    const run_result r = seqfix(dir, base);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines_of(r.out),
              (std::vector<std::string>{banner, "seqfix: renaming " + base + ".3 to " + base + ".1",
                                        "seqfix: renaming " + base + ".7 to " + base + ".2"}));
    WIN32_FIND_DATAW found;
    HANDLE f = FindFirstFileW((d + L"*").c_str(), &found);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    std::vector<std::wstring> names;
    do {
      if (found.cFileName[0] != L'.') names.emplace_back(found.cFileName);
    } while (FindNextFileW(f, &found) != 0);
    FindClose(f);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{wide(base + ".1"), wide(base + ".2")}));
    // Removed here, by the names as they are: the temporary directory's
    // own clean-up would reach for the device.
    for (const std::wstring &n : names) DeleteFileW((d + n).c_str());

    temp_dir empty;
    const run_result none = seqfix(empty, base);
    EXPECT_EQ(none.status, 255);
    EXPECT_EQ(lines_of(none.out), (std::vector<std::string>{banner, "seqfix: file not found"}));
  }
}

// Every spelling of one mailbox finds its one undo record: a delivery
// killed through one spelling is cut off by the next delivery through
// another, and never cuts off a message delivered since.
TEST(WindowsUndoRecord, EverySpellingOfAMailboxSharesOneRecord) {
  std::vector<std::string> spellings = {"mailbox-of-vorn.mbx.",   "mailbox-of-vorn.mbx ",
                                        "mailbox-of-vorn.mbx\\.", "mailbox-of-vorn.mbx/.",
                                        "MAILBOX-OF-VORN.MBX",    "mailbox-of-vorn.mbx..  ."};
  {
    temp_dir probe;
    write_file(probe / "mailbox-of-vorn.mbx", "");
    wchar_t short_name[MAX_PATH];
    const DWORD n =
        GetShortPathNameW(wide(probe / "mailbox-of-vorn.mbx").c_str(), short_name, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
      const std::wstring s = short_name;
      const std::string last = fs_path(std::string(s.begin(), s.end())).filename().string();
      if (last != "mailbox-of-vorn.mbx") spellings.push_back(last);
    }
  }
  for (const std::string &spelling : spellings) {
    SCOPED_TRACE(spelling);
    temp_dir dir;
    const std::string mbox = dir / "mailbox-of-vorn.mbx";
    ASSERT_EQ(gulpit(mbox, "A\n").status, 0);
    killed_delivery(dir / spelling, mbox);
    ASSERT_TRUE(has_undo_record(mbox));
    EXPECT_EQ(gulpit(mbox, "B\n").status, 0);
    EXPECT_EQ(gulpit(dir / spelling, "C\n").status, 0);
    EXPECT_TRUE(same_bytes(read_file(mbox),
                           "A\r\n" + separator + "B\r\n" + separator + "C\r\n" + separator));
    EXPECT_FALSE(has_undo_record(mbox));
    killed_delivery(mbox, mbox);
    EXPECT_EQ(gulpit(dir / spelling, "D\n").status, 0);
    EXPECT_TRUE(same_bytes(read_file(mbox), "A\r\n" + separator + "B\r\n" + separator + "C\r\n" +
                                                separator + "D\r\n" + separator));
    EXPECT_EQ(dir_contents(dir.path).size(), 1U) << "something beside the mailbox was left";
  }
}

// A scanner or backup tool that opens the record (sharing read, write and
// delete) while a delivery holds it: the removal cannot take the name away
// while it is open, yet no later delivery cuts off acknowledged mail, and
// a killed delivery is still cut back.
TEST(WindowsUndoRecord, ARecordHeldOpenElsewhereNeverCutsDeliveredMail) {
  temp_dir dir;
  const std::string mbox = dir / "mbox";
  write_file(mbox, "old\r\n");
  sys_handle feed;
  spawn_options opts;
  opts.stdout_path = dir / "out";
  const child first = start_delivery(mbox, mbox, feed, opts);
  const std::string record = undo_record_path(mbox);
  HANDLE scanner = CreateFileW(wide(record).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(scanner, INVALID_HANDLE_VALUE) << "no record at " << record;
  close_handle(feed);
  EXPECT_EQ(wait_child(first), 0);
  std::string want = "old\r\n" + stored(message(99, held_bytes));
  EXPECT_TRUE(same_bytes(read_file(mbox), want));
  for (const char *m : {"B\n", "C\n"}) {
    EXPECT_EQ(gulpit(mbox, m).status, 0);
    want += stored(m);
    EXPECT_TRUE(same_bytes(read_file(mbox), want));
  }
  killed_delivery(mbox, mbox);
  EXPECT_EQ(gulpit(mbox, "D\n").status, 0);
  want += stored("D\n");
  EXPECT_TRUE(same_bytes(read_file(mbox), want));
  CloseHandle(scanner);
  EXPECT_EQ(dir_contents(dir.path).size(), 2U) << "a record stayed after the scanner let go";
}

// What is at the record's name and is no state of a delivery claims
// nothing: the mailbox keeps every byte and the delivery goes on. A
// directory there is left as it is (the delivery goes without a record); a
// value of this user's that is no state (notes, a text record cut short, a
// state of the wrong length) is judged as Linux judges another program's
// attribute, and goes. A record of a layout this version does not know (a
// later version's) cuts nothing either, and stays for that version.
TEST(WindowsUndoRecord, WhatIsNoRecordCutsNothing) {
  const struct {
    const char *what;
    std::string text;
    bool directory;
    bool stays;
  } cases[] = {
      {"a user's notes", "my notes, not an undo record\n", false, false},
      {"a directory", "", true, false},
      {"a text record cut short", "gulpit-undo 1 5", false, false},
      {"a record of a later layout", "gulpit-undo 3 5\n", false, true},
      {"a state of a later layout", "gU5" + std::string(60, 'x'), false, true},
      {"a text stage with its fields missing", "gulpit-undo 2 5\n", false, false},
      {"a state's tag alone", "gU3w", false, false},
      {"a state one byte short", std::string(os::undo::state_length - 1, 'x'), false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    const std::string acknowledged = "old\r\n" + stored("acknowledged\n");
    write_file(mbox, acknowledged);
    const std::string record = undo_record_path(mbox);
    if (c.directory) std::filesystem::create_directory(fs_path(record));
    else put_record(mbox, c.text);
    const run_result r = gulpit(mbox, "mail\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(mbox), acknowledged + stored("mail\n"));
    if (c.directory) EXPECT_TRUE(std::filesystem::is_directory(fs_path(record)));
    else EXPECT_EQ(has_undo_record(mbox), c.stays);
  }
}

// An empty or read-only file at the record's name, which a delivery never
// leaves there (it names a record file only once its state is on the
// disk), is another program's, even the owner's own: mail is taken as
// where no record is kept, by every delivery and --settle, and the file
// stays byte for byte. So does a killed delivery's state that a restore
// brought back read-only, and with it the part it claims.
TEST(WindowsUndoRecord, AnEmptyOrReadOnlyFileAtTheRecordsNameStopsNoMail) {
  const struct {
    const char *what;
    bool killed;
    bool read_only;
  } cases[] = {
      {"empty", false, false},
      {"empty, read-only", false, true},
      {"a killed delivery's state, read-only", true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    const std::string before = c.killed ? "old\r\nfragment" : "old\r\n";
    write_file(mbox, before);
    const std::string record = undo_record_path(mbox);
    const std::string value = c.killed ? under_way_record(mbox, 5, "fragment") : std::string();
    put_record(mbox, value);
    if (c.read_only) {
      ASSERT_TRUE(SetFileAttributesW(wide(record).c_str(), FILE_ATTRIBUTE_READONLY));
    }
    const run_result r = gulpit(mbox, "mail\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    const run_result settled = run({GULPIT_PATH, "--settle", mbox}, "");
    EXPECT_EQ(settled.status, 0);
    EXPECT_EQ(settled.out, "");
    EXPECT_TRUE(same_bytes(read_file(mbox), before + stored("mail\n")));
    EXPECT_EQ(read_file(record), value);
    EXPECT_EQ(GetFileAttributesW(wide(record).c_str()) & FILE_ATTRIBUTE_READONLY,
              c.read_only ? DWORD{FILE_ATTRIBUTE_READONLY} : DWORD{0});
    SetFileAttributesW(wide(record).c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

// A record is bound to one file: a record left for a mailbox since replaced
// by another file is never applied to the new one.
TEST(WindowsUndoRecord, ARecordIsNeverTakenForAnotherFiles) {
  temp_dir dir;
  const std::string mbox = dir / "mbox";
  write_file(mbox, "old\r\n");
  killed_delivery(mbox, mbox);
  const std::string old_record = undo_record_path(mbox);
  ASSERT_TRUE(has_undo_record(mbox));
  // The board keeps the old file under another name and starts a new one.
  ASSERT_TRUE(MoveFileExW(wide(mbox).c_str(), wide(dir / "kept").c_str(), 0));
  write_file(mbox, std::string(400000, 'x'));
  EXPECT_NE(undo_record_path(mbox), old_record);
  EXPECT_EQ(gulpit(mbox, "new\n").status, 0);
  EXPECT_TRUE(same_bytes(read_file(mbox), std::string(400000, 'x') + "new\r\n" + separator));
  // The old file's record still finds the old file, by any name.
  EXPECT_EQ(gulpit(dir / "kept", "next\n").status, 0);
  EXPECT_TRUE(same_bytes(read_file(dir / "kept"), "old\r\nnext\r\n" + separator));
}

// Interrupted deliveries into an empty mailbox and into one with mail: the
// mailbox is as it was, and the notice is one line ending in CR LF, byte
// for byte.
TEST(WindowsInterrupts, CtrlCMidDeliveryLeavesTheOldMailboxAndSaysSo) {
  for (const std::string old : {"", "old mail\r\n\r\n"}) {
    SCOPED_TRACE(old.empty() ? "empty mailbox" : "mailbox with mail");
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    write_file(mbox, old);
    spawn_options opts;
    opts.stdout_path = dir / "out";
    sys_handle feed;
    const child c = start_delivery(mbox, mbox, feed, opts);
    interrupt(c, interruptions().front());
    EXPECT_EQ(wait_child(c), 255);
    close_handle(feed);
    EXPECT_TRUE(same_bytes(read_file(mbox), old));
    EXPECT_FALSE(has_undo_record(mbox));
    EXPECT_EQ(read_file(dir / "out"),
              "gulpit: delivery to " + mbox + " interrupted, mailbox left as it was\r\n");
  }
}

// A reader holding the mailbox mapped stops the cut-back: the notice says
// so, the record stays, and the next delivery once the mapping is gone
// finishes the job.
TEST(WindowsInterrupts, AFailedCutBackIsToldAndTheNextDeliveryFinishesIt) {
  temp_dir dir;
  const std::string mbox = dir / "mbox";
  write_file(mbox, "old\r\n");
  spawn_options opts;
  opts.stdout_path = dir / "out";
  sys_handle feed;
  const child c = start_delivery(mbox, mbox, feed, opts);
  HANDLE reader = CreateFileW(wide(mbox).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  HANDLE mapping = CreateFileMappingW(reader, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  ASSERT_NE(view, nullptr);
  interrupt(c, interruptions().front());
  EXPECT_EQ(wait_child(c), 255);
  close_handle(feed);
  EXPECT_EQ(read_file(dir / "out"), "gulpit: delivery to " + mbox +
                                        " interrupted, cutting it back failed; the next delivery "
                                        "finishes the job\r\n");
  EXPECT_GT(size_of(mbox), 5U);
  EXPECT_TRUE(has_undo_record(mbox));
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  CloseHandle(reader);
  EXPECT_EQ(gulpit(mbox, "next\n").status, 0);
  EXPECT_TRUE(same_bytes(read_file(mbox), "old\r\nnext\r\n" + separator));
}

// Another program appends (without the lock) after the part of a delivery
// under way, and then a Ctrl-C comes: the handler never cuts that text
// off with the part. It leaves both and the record, says so, and the next
// delivery moves the text down over the part.
TEST(WindowsInterrupts, ACtrlCNeverCutsAnotherWritersText) {
  temp_dir dir;
  const std::string mbox = dir / "mbox";
  write_file(mbox, "old\r\n");
  spawn_options opts;
  opts.stdout_path = dir / "out";
  sys_handle feed;
  const child c = start_delivery(mbox, mbox, feed, opts);
  // What the delivery writes of what it was fed is written (its last block
  // waits for the next read) before the other program appends: the size
  // stays the same for half a second.
  for (std::uintmax_t seen = 0, same = 0, i = 0; i < 200 && same < 5; ++i) {
    const std::uintmax_t now = size_of(mbox);
    same = now == seen ? same + 1 : 0;
    seen = now;
    Sleep(100);
  }
  const std::string part = read_file(mbox).substr(5);
  HANDLE other = CreateFileW(wide(mbox).c_str(), FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(other, "foreign\r\n", 9, &done, nullptr));
  CloseHandle(other);
  interrupt(c, interruptions().front());
  EXPECT_EQ(wait_child(c), 255);
  close_handle(feed);
  EXPECT_EQ(read_file(dir / "out"), "gulpit: delivery to " + mbox +
                                        " interrupted, cutting it back failed; the next delivery "
                                        "finishes the job\r\n");
  EXPECT_TRUE(same_bytes(read_file(mbox), "old\r\n" + part + "foreign\r\n"));
  EXPECT_EQ(gulpit(mbox, "next\n").status, 0);
  EXPECT_TRUE(same_bytes(read_file(mbox), "old\r\nforeign\r\n" + stored("next\n")));
  EXPECT_FALSE(has_undo_record(mbox));
}

// Outside a delivery (here seqfix waiting for its directory lock, before it
// has touched anything) an interrupt ends the run with 255, not by the
// default action, which under wine gives status 0.
TEST(WindowsInterrupts, CtrlCBeforeAnyDeliveryEndsWith255) {
  temp_dir dir;
  write_file(dir / "vorn.4", "4");
  std::optional<os::directory_lock> held(std::in_place);
  ASSERT_FALSE(held->lock(dir.path.c_str()).failed());
  spawn_options opts;
  opts.stdout_path = dir / "out";
  const child c = spawn({SEQFIX_PATH, dir / "vorn"}, opts);
  wait_until_blocked_on_lock(c);
  interrupt(c, interruptions().front());
  EXPECT_EQ(wait_child(c), 255);
  held.reset();
  EXPECT_EQ(read_file(dir / "vorn.4"), "4");
}

// A Linux system call from the test program itself: under wine a SIGINT to
// the process is how a Ctrl-C arrives.
long linux_syscall2(long number, long a, long b) {
  long result;
  asm volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b) : "rcx", "r11", "memory");
  return result;
}

// This process's Linux process id, unique on the machine (wine numbers its
// processes afresh in each wine server).
long linux_pid() { return linux_syscall2(39, 0, 0); }

// After a good sync the message is delivered: a Ctrl-C then leaves the run
// to end as it would (here: this very test process goes on), never with
// the Ctrl-C's status or the notice.
TEST(WindowsInterrupts, CtrlCAfterTheSyncKeepsTheDelivery) {
  if (!under_wine()) GTEST_SKIP() << "sends itself a SIGINT, which only wine turns into a Ctrl-C";
  temp_dir dir;
  const std::string mbox = dir / "mbox";
  write_file(mbox, "old\r\n");
  os::keep_running_on_pipe_and_size_signals();
  os::appender box;
  ASSERT_FALSE(box.open(mbox.c_str()).failed());
  ASSERT_FALSE(box.begin().failed());
  ASSERT_FALSE(box.settle_and_prepare_record().failed());
  box.cancel_on_signal("interrupted\n");
  ASSERT_FALSE(box.write("mail\r\n", 6).failed());
  ASSERT_FALSE(box.sync().failed());
  const long self = linux_syscall2(39, 0, 0);  // getpid
  linux_syscall2(62, self, 2);                 // kill(self, SIGINT)
  // The handler runs on a thread of its own; it would end this process.
  Sleep(1500);
  EXPECT_FALSE(box.commit().failed());
  EXPECT_EQ(read_file(mbox), "old\r\nmail\r\n");
  EXPECT_FALSE(has_undo_record(mbox));
}

// A failed delivery into an empty mailbox leaves it empty (the cut-back
// reaches size 0, not only sizes above it), with no record left.
TEST(WindowsRollback, AFailedDeliveryIntoAnEmptyMailboxLeavesItEmpty) {
  for (const bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "empty mailbox" : "new mailbox");
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    if (exists) write_file(mbox, "");
    os::appender box;
    ASSERT_FALSE(box.open(mbox.c_str()).failed());
    ASSERT_FALSE(box.begin().failed());
    ASSERT_FALSE(box.settle_and_prepare_record().failed());
    ASSERT_FALSE(box.write("partial", 7).failed());
    EXPECT_TRUE(has_undo_record(mbox));
    ASSERT_FALSE(box.write("partial", 7).failed());
    EXPECT_FALSE(box.rollback().failed());
    EXPECT_EQ(read_file(mbox), "");
    EXPECT_FALSE(has_undo_record(mbox));
  }
}

// A mailbox taken away, or replaced by another file, while a delivery
// waits for the lock: the delivery goes to the file now at the name, never
// into the one taken away.
TEST(WindowsLocking, AMailboxReplacedDuringTheWaitIsNotWritten) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced by another file" : "taken away");
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    write_file(mbox, "old\r\n");
    if (replaced) write_file(dir / "new", "new\r\n");
    std::optional<os::appender> other(std::in_place);
    ASSERT_FALSE(other->open(mbox.c_str()).failed());
    ASSERT_FALSE(other->begin().failed());
    write_file(dir / "in", "mail\n");
    spawn_options opts;
    opts.stdin_handle = open_for_reading(dir / "in");
    const child c = spawn({GULPIT_PATH, mbox}, opts);
    wait_until_blocked_on_lock(c);
    ASSERT_TRUE(MoveFileExW(wide(mbox).c_str(), wide(dir / "taken").c_str(), 0));
    if (replaced) {
      ASSERT_TRUE(MoveFileExW(wide(dir / "new").c_str(), wide(mbox).c_str(), 0));
    }
    other.reset();
    EXPECT_EQ(wait_child(c), 0);
    close_handle(opts.stdin_handle);
    EXPECT_EQ(read_file(dir / "taken"), "old\r\n");
    EXPECT_EQ(read_file(mbox), (replaced ? "new\r\n" : "") + stored("mail\n"));
  }
}

// Standard input handed over as INVALID_HANDLE_VALUE is an empty message.
TEST(WindowsStreams, AnInvalidStandardInputIsAnEmptyMessage) {
  temp_dir dir;
  const std::string mbox = dir / "mbox";
  std::wstring command = L"gulpit \"" + wide(mbox) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = INVALID_HANDLE_VALUE;
  si.hStdOutput = INVALID_HANDLE_VALUE;
  si.hStdError = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION pi;
  ASSERT_TRUE(CreateProcessW(wide(program_path(GULPIT_PATH)).c_str(), command.data(), nullptr,
                             nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  EXPECT_EQ(wait_child({reinterpret_cast<std::intptr_t>(pi.hProcess), ""}), 0);
  EXPECT_EQ(read_file(mbox), separator);
}

// A name that is not valid UTF-16 (a lone surrogate) reaches the system
// unchanged, and the programs' messages give it as WTF-8 (the three bytes
// ED A0 80 for U+D800), not as U+FFFD. Wine keeps Linux file names, which
// are UTF-8 and cannot hold it: there the mailbox is refused, by its name
// as it was given.
TEST(WindowsNames, LoneSurrogatesSurviveTheWayThrough) {
  temp_dir dir;
  const std::wstring d = wide(dir.path) + L"\\";
  const std::wstring name = std::wstring(L"box") + static_cast<wchar_t>(0xD800) + L".mbx";
  HANDLE probe = CreateFileW((d + L"probe" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  const bool system_keeps_it = probe != INVALID_HANDLE_VALUE;
  if (system_keeps_it) CloseHandle(probe);
  std::wstring command = L"gulpit \"" + d + name + L"\"";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileW(wide(dir / "out").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out;
  PROCESS_INFORMATION pi;
  ASSERT_TRUE(CreateProcessW(wide(program_path(GULPIT_PATH)).c_str(), command.data(), nullptr,
                             nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  const int status = wait_child({reinterpret_cast<std::intptr_t>(pi.hProcess), ""});
  CloseHandle(out);
  if (!system_keeps_it) {
    EXPECT_EQ(status, 255);
    EXPECT_EQ(read_file(dir / "out"),
              "gulpit: Can not append to " + dir.path + "\\box\xed\xa0\x80.mbx\r\n");
    return;
  }
  EXPECT_EQ(status, 0);
  WIN32_FIND_DATAW found;
  HANDLE f = FindFirstFileW((d + L"box*").c_str(), &found);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  FindClose(f);
  EXPECT_TRUE(std::wstring(found.cFileName) == name) << "the name was changed on the way";
}

// The base is matched without regard to case, but only where the matching
// part keeps its length in UTF-8: the rest of the name is read after it.
TEST(WindowsNames, CaseFoldsThatChangeTheLengthDoNotMatch) {
  if (CompareStringOrdinal(L"\u2c65", 1, L"\u023a", 1, TRUE) != CSTR_EQUAL)
    GTEST_SKIP() << "the system does not fold U+2C65 and U+023A";
  temp_dir dir;
  write_file(dir / "\xc8\xba.3", "3");  // U+023A, two bytes
  write_file(dir / "\xc3\x84.4", "4");  // U+00C4, two bytes
  std::vector<std::string> seen;
  EXPECT_FALSE(os::list_directory(dir.path.c_str(), "\xe2\xb1\xa5.",  // U+2C65, three bytes
                                  [&](const os::dir_entry &e) { seen.emplace_back(e.name); })
                   .failed());
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(os::list_directory(dir.path.c_str(), "\xc3\xa4.",  // U+00E4
                                  [&](const os::dir_entry &e) { seen.emplace_back(e.name); })
                   .failed());
  EXPECT_EQ(seen, (std::vector<std::string>{"\xc3\x84.4"}));
}

// Paths far beyond MAX_PATH: a spool 400 characters deep.
TEST(WindowsPaths, SpoolsDeeperThanMaxPathWork) {
  temp_dir dir;
  std::wstring deep = L"\\\\?\\" + wide(dir.path);
  std::string typed = dir.path;
  while (typed.size() < 400) {
    const std::string part = "service-folder-" + std::to_string(typed.size());
    deep += L"\\" + wide(part);
    typed += "\\" + part;
    ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr));
  }
  const std::string mbox = typed + "\\vorn.mbx";
  EXPECT_EQ(gulpit(mbox, "A\n").status, 0);
  killed_delivery(mbox, R"(\\?\)" + mbox);
  EXPECT_EQ(gulpit(mbox, "B\n").status, 0);
  EXPECT_TRUE(same_bytes(read_file("\\\\?\\" + mbox), "A\r\n" + separator + "B\r\n" + separator));
  write_file(R"(\\?\)" + typed + "\\vorn.7", "7");
  write_file(R"(\\?\)" + typed + "\\vorn.3", "3");
  const run_result r = run({SEQFIX_PATH, typed + "\\vorn"}, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(lines_of(r.out),
            (std::vector<std::string>{
                banner, "seqfix: renaming " + typed + "\\vorn.3 to " + typed + "\\vorn.1",
                "seqfix: renaming " + typed + "\\vorn.7 to " + typed + "\\vorn.2"}));
  EXPECT_EQ(read_file("\\\\?\\" + typed + "\\vorn.1"), "3");
  EXPECT_EQ(read_file("\\\\?\\" + typed + "\\vorn.2"), "7");
}

// A name from the listing is the file renamed, exactly: "vorn." (which only
// "\\?\" paths, WSL, SMB or wine make) is not the file or directory "vorn".
TEST(WindowsNames, ListedNamesAreUsedExactlyAsListed) {
  for (const bool bare_is_directory : {false, true}) {
    SCOPED_TRACE(bare_is_directory ? "vorn is a directory" : "vorn is a file");
    temp_dir dir;
    if (bare_is_directory) std::filesystem::create_directory(fs_path(dir / "vorn"));
    else write_file(dir / "vorn", "bare");
    HANDLE h = CreateFileW((L"\\\\?\\" + wide(dir.path) + L"\\vorn.").c_str(), GENERIC_WRITE, 0,
                           nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    WriteFile(h, "dot", 3, &done, nullptr);
    CloseHandle(h);
    write_file(dir / "vorn.5", "5");
    const run_result r = seqfix(dir, "vorn");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines_of(r.out),
              (std::vector<std::string>{banner, "seqfix: renaming vorn.5 to vorn.2",
                                        "seqfix: renaming vorn. to vorn.1"}));
    EXPECT_EQ(read_file(dir / "vorn.1"), "dot");
    EXPECT_EQ(read_file(dir / "vorn.2"), "5");
    if (bare_is_directory) EXPECT_TRUE(std::filesystem::is_directory(fs_path(dir / "vorn")));
    else EXPECT_EQ(read_file(dir / "vorn"), "bare");
  }
}

// The record's own steps, failed through the layer's hooks, in process.
struct WindowsRecordSteps : testing::Test {
  void TearDown() override {
    os::faults::set_record = nullptr;
    os::faults::remove_record = nullptr;
    os::faults::cut_back = nullptr;
    os::faults::list_entry = nullptr;
    os::faults::sync_directory = nullptr;
    os::faults::read_record = nullptr;
    os::faults::fsync = sys_fsync;
  }

  // A delivery of `text` whose record stays complete after its commit, as
  // when a delivery is killed between its sync and the record's removal.
  void leave_complete_record(const std::string &text) {
    os::faults::remove_record = [](const char *) { return error_access; };
    {
      os::appender box;
      deliver_synced(box, mbox, text);
      EXPECT_FALSE(box.commit().failed());
    }
    os::faults::remove_record = nullptr;
    ASSERT_TRUE(has_undo_record(mbox));
  }

  // One delivery of `text` through the appender, up to and with its sync.
  static void deliver_synced(os::appender &box, const std::string &mbox, const std::string &text) {
    ASSERT_FALSE(box.open(mbox.c_str()).failed());
    ASSERT_FALSE(box.begin().failed());
    ASSERT_FALSE(box.settle_and_prepare_record().failed());
    ASSERT_FALSE(box.write(text.data(), text.size()).failed());
    ASSERT_FALSE(box.sync().failed());
  }

  temp_dir dir;
  std::string mbox = dir / "mbox";
};

// A record's read that is refused (a mailbox this user may write but not
// read): what the record claims cannot be checked, so it is removed unread
// and the message goes without one (a record left would later cut it
// off). Wine cannot open a file for writing alone (it asks for its
// attributes too, which a write-only mode does not give), so the refusal
// comes through the hook here, as the system gives it where a mailbox is
// write-only. Any other failure of the read stops the delivery before its
// first byte, and the record stays for the next one.
TEST_F(WindowsRecordSteps, ARecordThatCannotBeReadIsNeverIgnored) {
  const struct {
    const char *what;
    int (*read)(const char *);
    bool delivered;
  } cases[] = {
      {"refused: removed unread, no record", [](const char *) { return error_access; }, true},
      {"an I/O error: the delivery stops", [](const char *) { return error_io; }, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(mbox, "old\r\nfragment");
    put_record(mbox, under_way_record(mbox, 5, "fragment"));
    os::faults::read_record = c.read;
    os::appender box;
    ASSERT_FALSE(box.open(mbox.c_str()).failed());
    ASSERT_FALSE(box.begin().failed());
    const os::error e = box.settle_and_prepare_record();
    if (!c.delivered) {
      EXPECT_EQ(e.code, error_io);
      EXPECT_FALSE(box.rollback().failed());
      os::faults::read_record = nullptr;
      EXPECT_TRUE(has_undo_record(mbox));
      EXPECT_EQ(read_file(mbox), "old\r\nfragment");
      continue;
    }
    ASSERT_FALSE(e.failed());
    EXPECT_FALSE(has_undo_record(mbox));
    ASSERT_FALSE(box.write("mail\r\n", 6).failed());
    EXPECT_FALSE(has_undo_record(mbox));
    EXPECT_FALSE(box.has_record());
    ASSERT_FALSE(box.sync().failed());
    ASSERT_FALSE(box.commit().failed());
    os::faults::read_record = nullptr;
    EXPECT_EQ(read_file(mbox), "old\r\nfragmentmail\r\n");
  }
}

// No room to complete the record, and then the record will not go either
// (another program marked it read-only meanwhile, which wine refuses to
// delete): its writing state, which claims the message, is still there, so
// the delivery fails and is cut back. Taken for delivered, its message
// would be cut off by the next delivery, its sender told it arrived.
TEST_F(WindowsRecordSteps, ARecordThatWillNotGoWhenItCannotBeCompletedFailsTheDelivery) {
  write_file(mbox, "old\r\n");
  static std::string record;
  static int calls;
  record = undo_record_path(mbox);
  calls = 0;
  os::faults::set_record = [](const char *) -> int {
    if (++calls != 2) return 0;
    SetFileAttributesW(wide(record).c_str(), FILE_ATTRIBUTE_READONLY);
    return ERROR_DISK_FULL;
  };
  {
    os::appender box;
    ASSERT_FALSE(box.open(mbox.c_str()).failed());
    ASSERT_FALSE(box.begin().failed());
    ASSERT_FALSE(box.settle_and_prepare_record().failed());
    ASSERT_FALSE(box.write("mail\r\n", 6).failed());
    EXPECT_TRUE(box.sync().failed());
    (void)box.rollback();
  }
  os::faults::set_record = nullptr;
  EXPECT_EQ(read_file(mbox), "old\r\n");
  ASSERT_TRUE(SetFileAttributesW(wide(record).c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(gulpit(mbox, "next\n").status, 0);
  EXPECT_TRUE(same_bytes(read_file(mbox), "old\r\n" + stored("next\n")));
  EXPECT_FALSE(has_undo_record(mbox));
}

// A listing that fails partway hands nothing over past that point.
TEST_F(WindowsRecordSteps, AListingStopsWhereItFails) {
  for (const char *n : {"vorn.1", "vorn.2", "vorn.3"}) write_file(dir / n, n);
  os::faults::list_entry = [](const char *, std::size_t index) {
    return index == 2 ? error_io : 0;
  };
  std::size_t seen = 0;
  const os::error e =
      os::list_directory(dir.path.c_str(), "vorn.", [&](const os::dir_entry &) { ++seen; });
  EXPECT_EQ(e.code, error_io);
  EXPECT_EQ(seen, 2U);
}

// A record whose message is checked but cannot be read back (here another
// program holds a lock on a range of its bytes): the delivery fails before
// its first byte and cuts nothing, and once the bytes can be read the next
// delivery keeps the message.
TEST_F(WindowsRecordSteps, AReadBackErrorCutsNothing) {
  write_file(mbox, "old\r\n");
  leave_complete_record(message(1, 20000));
  const std::string kept = "old\r\n" + message(1, 20000);
  HANDLE other = CreateFileW(wide(mbox).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  OVERLAPPED at{};
  at.Offset = 10;
  ASSERT_TRUE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
  char probe[16];
  DWORD got = 0;
  OVERLAPPED probe_at{};
  HANDLE reader = CreateFileW(wide(mbox).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  const bool locks_stop_reads = ReadFile(reader, probe, sizeof probe, &got, &probe_at) == 0;
  CloseHandle(reader);
  if (!locks_stop_reads) {
    UnlockFileEx(other, 0, 1, 0, &at);
    CloseHandle(other);
    GTEST_SKIP() << "a range lock does not stop reads here";
  }
  {
    os::appender box;
    ASSERT_FALSE(box.open(mbox.c_str()).failed());
    ASSERT_FALSE(box.begin().failed());
    const os::error e = box.settle_and_prepare_record();
    const int locked = ERROR_LOCK_VIOLATION;
    EXPECT_EQ(e.code, locked);
    EXPECT_FALSE(box.rollback().failed());
  }
  EXPECT_TRUE(same_bytes(read_file(mbox), kept));
  EXPECT_TRUE(has_undo_record(mbox));
  UnlockFileEx(other, 0, 1, 0, &at);
  CloseHandle(other);
  EXPECT_EQ(gulpit(mbox, "next\n").status, 0);
  EXPECT_TRUE(same_bytes(read_file(mbox), kept + stored("next\n")));
  EXPECT_FALSE(has_undo_record(mbox));
}

// A kept message that begins the file: the delivery that wrote it may have
// ended before its directory's step, so the delivery that keeps it takes
// that step.
TEST_F(WindowsRecordSteps, KeepingAMessageAtTheStartTakesTheDirectoryStep) {
  leave_complete_record("first\r\n");
  static std::vector<std::string> synced;
  synced.clear();
  os::faults::sync_directory = [](const char *dir) {
    synced.emplace_back(dir);
    return 0;
  };
  {
    os::appender box;
    deliver_synced(box, mbox, "second\r\n");
    EXPECT_FALSE(box.commit().failed());
  }
  EXPECT_EQ(synced, (std::vector<std::string>{dir.path}));
  synced.clear();
  // A mailbox whose kept message does not begin it was not new then.
  leave_complete_record("third\r\n");
  {
    os::appender box;
    deliver_synced(box, mbox, "fourth\r\n");
    EXPECT_FALSE(box.commit().failed());
  }
  EXPECT_TRUE(synced.empty());
  EXPECT_EQ(read_file(mbox), "first\r\nsecond\r\nthird\r\nfourth\r\n");
}

// The settle's cut of what a killed delivery left goes through the flush
// like every other; when the flush fails the delivery fails, and the
// mailbox stays as it was (the cut to a size inside a page waits for the
// flush of the state that claims what it cuts), never changed by the
// rollback that follows. The record stays, and the next delivery settles.
TEST_F(WindowsRecordSteps, ASettlesFailedFlushLeavesItToTheNextDelivery) {
  write_file(mbox, "old\r\n");
  killed_delivery(mbox, mbox);
  ASSERT_GT(size_of(mbox), 5U);
  const std::string left = read_file(mbox);
  {
    os::appender box;
    ASSERT_FALSE(box.open(mbox.c_str()).failed());
    ASSERT_FALSE(box.begin().failed());
    os::faults::fsync = [](sys_handle) { return fail_with(error_io); };
    EXPECT_EQ(box.settle_and_prepare_record().code, error_io);
    (void)box.rollback();
    os::faults::fsync = sys_fsync;
  }
  EXPECT_EQ(read_file(mbox), left);
  EXPECT_TRUE(has_undo_record(mbox));
  EXPECT_EQ(gulpit(mbox, "next\n").status, 0);
  EXPECT_EQ(read_file(mbox), "old\r\n" + stored("next\n"));
  EXPECT_FALSE(has_undo_record(mbox));
}

// The deliveries' lock belongs to the handle that took it, so nothing a
// delivery opens and closes beside it (the settle of an earlier record
// reads through that very handle) gives it up: a delivery that keeps the
// message of a complete record left behind holds the lock while it goes
// on, and the next delivery waits for its commit.
TEST_F(WindowsRecordSteps, SettlingACompleteRecordKeepsTheLock) {
  write_file(mbox, stored("A\n"));
  leave_complete_record(stored("K\n"));
  sys_handle feed;
  const child b = start_delivery(mbox, mbox, feed);
  write_file(dir / "c", "C\n");
  spawn_options opts;
  opts.stdin_handle = open_for_reading(dir / "c");
  const child c = spawn({GULPIT_PATH, mbox}, opts);
  for (int look = 0; look < 25; ++look) {
    Sleep(20);
    ASSERT_TRUE(still_running(c)) << "the third delivery did not wait for the second";
  }
  write_all(feed, "end of B\n");
  close_handle(feed);
  EXPECT_EQ(wait_child(b), 0);
  EXPECT_EQ(wait_child(c), 0);
  close_handle(opts.stdin_handle);
  EXPECT_TRUE(same_bytes(read_file(mbox), stored("A\n") + stored("K\n") +
                                              stored(message(99, held_bytes) + "end of B\n") +
                                              stored("C\n")));
  EXPECT_FALSE(has_undo_record(mbox));
}

// A delivery interrupted after its settle cut off what a killed delivery
// left: the mailbox ends at the record's start, where the killed one
// began, and is never lengthened back to where the cut began.
TEST(WindowsInterrupts, CtrlCAfterTheSettlesCutEndsAtTheRecordsStart) {
  temp_dir dir;
  const std::string mbox = dir / "mbox";
  // What a delivery killed mid-message leaves.
  write_file(mbox, "old\r\nfragment");
  put_record(mbox, under_way_record(mbox, 5, "fragment"));
  spawn_options opts;
  opts.stdout_path = dir / "out";
  sys_handle feed;
  const child c = start_delivery(mbox, mbox, feed, opts);
  interrupt(c, interruptions().front());
  EXPECT_EQ(wait_child(c), 255);
  close_handle(feed);
  EXPECT_EQ(read_file(mbox), "old\r\n");
  EXPECT_FALSE(has_undo_record(mbox));
  EXPECT_EQ(read_file(dir / "out"),
            "gulpit: delivery to " + mbox + " interrupted, mailbox left as it was\r\n");
}

// The console handler's cut goes through the same flush as every other: a
// flush that fails is a cut that failed, and the notice says so.
TEST(WindowsInterrupts, TheHandlersCutIsFlushedLikeAnyOther) {
  if (!under_wine()) GTEST_SKIP() << "sends itself a SIGINT, which only wine turns into a Ctrl-C";
  temp_dir dir;
  const std::string mbox = dir / "mbox";
  write_file(mbox, "old\r\n");
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        os::keep_running_on_pipe_and_size_signals();
        os::appender box;
        if (box.open(mbox.c_str()).failed() || box.begin().failed() ||
            box.settle_and_prepare_record().failed())
          std::exit(1);
        box.cancel_on_signal("mailbox left as it was\n", "cutting it back failed\n");
        if (box.write("partial", 7).failed()) std::exit(2);
        os::faults::fsync = [](sys_handle) { return fail_with(error_io); };
        const long self = linux_syscall2(39, 0, 0);  // getpid
        linux_syscall2(62, self, 2);                 // kill(self, SIGINT)
        // The handler runs on a thread of its own and ends the process.
        for (int i = 0; i < 1000; ++i) Sleep(10);
        std::exit(3);
      },
      testing::ExitedWithCode(255), "^cutting it back failed\r?\n$");
}

// A second directory_lock in one process is another holder: it waits for
// the first, even on the same thread's process and through another path.
TEST(WindowsLocking, ASecondLockInOneProcessWaits) {
  temp_dir dir;
  std::optional<os::directory_lock> first(std::in_place);
  ASSERT_FALSE(first->lock(dir.path.c_str()).failed());
  std::atomic<bool> taken{false};
  std::thread second([&] {
    os::directory_lock again;
    EXPECT_FALSE(again.lock((dir.path + "\\.").c_str()).failed());
    taken = true;
  });
  for (int look = 0; look < 25 && !taken; ++look) Sleep(20);
  EXPECT_FALSE(taken) << "the second lock did not wait for the first";
  first.reset();
  second.join();
  EXPECT_TRUE(taken);
}

// A seqfix run killed while it renamed (it had said so) leaves its
// directory's mutex abandoned: the next holder takes it over, and the
// next run finishes the numbering with nothing lost.
TEST(WindowsLocking, ALockLeftByAKilledRunIsTakenOver) {
  temp_dir dir;
  files before;
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(3 * i + 2);
    before["vorn." + n] = n;
    write_file(dir / ("vorn." + n), n);
  }
  const pipe_ends out = make_pipe();
  spawn_options opts;
  opts.cwd = dir.path;
  opts.stdout_handle = out.write;
  const child run = spawn({SEQFIX_PATH, "vorn"}, opts);
  close_handle(out.write);
  // Its output is read until a renaming line has come, then no more: the
  // run goes on until the pipe is full, and is killed there or before.
  std::string said;
  for (int i = 0; i < 1000 && said.find("seqfix: renaming") == std::string::npos; ++i) {
    char buf[4096];
    DWORD n = 0;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a HANDLE kept as an integer
    if (ReadFile(reinterpret_cast<HANDLE>(out.read), buf, sizeof buf, &n, nullptr) == 0) break;
    said.append(buf, n);
  }
  ASSERT_NE(said.find("seqfix: renaming"), std::string::npos) << said;
  ASSERT_TRUE(still_running(run)) << "the run ended before it could be killed";
  kill_child(run);
  EXPECT_EQ(wait_child(run), killed_status);
  close_handle(out.read);
  {
    os::directory_lock taken_over;
    EXPECT_FALSE(taken_over.lock(dir.path.c_str()).failed());
  }
  const run_result r = seqfix(dir, "vorn");
  EXPECT_EQ(r.status, 0);
  const files after = dir_contents(dir.path);
  ASSERT_EQ(after.size(), before.size());
  for (int i = 0; i < 3000; ++i)
    EXPECT_EQ(after.at("vorn." + std::to_string(i + 1)), std::to_string(3 * i + 2));
}

// A named pipe is no mailbox: refused at once whether a server waits on it
// or not, by any form of its name, and nothing blocks on the way.
TEST(WindowsDevices, NamedPipesAreNoMailboxes) {
  const std::string name = "mailtools-test-" + std::to_string(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeW(wide(R"(\\.\pipe\)" + name).c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096, 4096,
                                   0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  for (const std::string &mbox : {R"(\\.\pipe\)" + name, R"(\\?\pipe\)" + name,
                                  std::string(R"(\\.\pipe\mailtools-nobody-serves-this)")}) {
    SCOPED_TRACE(mbox);
    const run_result r = gulpit(mbox, "mail\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "gulpit: Can not append to " + mbox + "\n");
  }
  CloseHandle(server);
}

// Fills the volume that holds `path` with the file `path`, to the last byte.
void fill_volume(const std::string &path) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const std::string block(std::size_t{64} * 1024, 'f');
  for (const std::size_t piece : {block.size(), std::size_t{4096}, std::size_t{1}}) {
    DWORD done = 0;
    for (int i = 0; i < 100000; ++i)
      if (WriteFile(h, block.data(), static_cast<DWORD>(piece), &done, nullptr) == 0 ||
          done < piece)
        break;
  }
  CloseHandle(h);
}

// No room for the undo record never decides whether mail is taken: on a
// full volume where the message still fits into the mailbox's last
// cluster, the delivery goes on without a record; and a record set while
// there was room is completed in the room it already has.
TEST(WindowsUndoRecord, NoRoomForTheRecordNeverStopsMail) {
  const std::string disk = small_disk_dir();
  if (disk.empty())
    GTEST_SKIP() << "no small file system mounted for this test (MAILTOOLS_SMALL_DISK)";
  temp_dir scratch;
  const std::string tag = fs_path(scratch.path).filename().string();
  const std::string mbox = disk + "\\mbox-" + tag;
  const std::string filler = disk + "\\filler-" + tag;
  write_file(mbox, "old\r\n");
  fill_volume(filler);
  ASSERT_EQ(free_bytes(disk), 0U);
  const run_result r = gulpit(mbox, "mail\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(mbox), "old\r\n" + stored("mail\n"));
  EXPECT_FALSE(has_undo_record(mbox));

  std::filesystem::remove(fs_path(filler));
  {
    os::appender box;
    ASSERT_FALSE(box.open(mbox.c_str()).failed());
    ASSERT_FALSE(box.begin().failed());
    ASSERT_FALSE(box.settle_and_prepare_record().failed());
    EXPECT_TRUE(box.has_record());
    fill_volume(filler);
    ASSERT_EQ(free_bytes(disk), 0U);
    ASSERT_FALSE(box.write("more\r\n", 6).failed());
    EXPECT_FALSE(box.sync().failed());
    EXPECT_FALSE(box.commit().failed());
  }
  EXPECT_EQ(read_file(mbox), "old\r\n" + stored("mail\n") + "more\r\n");
  EXPECT_FALSE(has_undo_record(mbox));
  std::filesystem::remove(fs_path(filler));
  std::filesystem::remove(fs_path(mbox));
}

// --- Where the record is kept ---------------------------------------------

// Whether the volume that holds `path` keeps named streams.
bool volume_has_streams(const std::string &path) {
  HANDLE h = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
  DWORD flags = 0;
  const bool streams =
      GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) != 0 &&
      (flags & FILE_NAMED_STREAMS) != 0;
  CloseHandle(h);
  return streams;
}

// In a process of its own, a delivery into `mbox` that has written `part`
// and is then killed outright (the record as its write left it), the
// volume taken for one with named streams when `streams`.
// (A death test starts the test afresh in its own process, whose temporary
// directory is another: the mailbox's name goes to it in the environment.)
void killed_after_writing(const std::string &mbox, const std::string &part, bool streams) {
  constexpr const char *key = "MAILTOOLS_KILLED_MAILBOX";
  const char *given = std::getenv(key);
  const bool parent = given == nullptr || *given == '\0';
  if (parent) _putenv_s(key, mbox.c_str());
  EXPECT_EXIT(
      {
        if (streams) os::windows::faults::named_streams = [](const char *) { return 1; };
        const char *named = std::getenv(key);
        const std::string name = named != nullptr ? named : "";
        os::appender box;
        if (box.open(name.c_str()).failed() || box.begin().failed() ||
            box.settle_and_prepare_record().failed() ||
            box.write(part.data(), part.size()).failed())
          std::exit(1);
        TerminateProcess(GetCurrentProcess(), 9);
      },
      testing::ExitedWithCode(9), "");
  if (parent) _putenv_s(key, "");
}

// Whether this is the process that the death test of killed_after_writing
// started: there a test only goes to its kill, making nothing on the way
// (what it made would outlive the kill).
bool killing_a_delivery() {
  const char *given = std::getenv("MAILTOOLS_KILLED_MAILBOX");
  return given != nullptr && *given != '\0';
}

// One delivery of `text` in this process, to its commit.
void deliver_here(const std::string &mbox, const std::string &text) {
  os::appender box;
  ASSERT_FALSE(box.open(mbox.c_str()).failed());
  ASSERT_FALSE(box.begin().failed());
  ASSERT_FALSE(box.settle_and_prepare_record().failed());
  ASSERT_FALSE(box.write(text.data(), text.size()).failed());
  ASSERT_FALSE(box.sync().failed());
  ASSERT_FALSE(box.commit().failed());
}

struct WindowsRecordPlace : testing::Test {
  void TearDown() override { os::windows::faults::named_streams = nullptr; }
  temp_dir dir;
  std::string mbox = dir / "mbox";
};

// The place is chosen by the volume's flag, never by whether a stream's
// name opens. Wine keeps no streams and makes an ordinary file of
// "mbox:gulpit-undo", which stands in here for the stream: taken for a
// volume with streams (the hook), the layer keeps its record there, and a
// killed delivery's part is cut by the next delivery through it; taken for
// one without (as wine's volume is), the same name is never read or
// removed, and the record is the file beside the mailbox. On a volume with
// real streams the name is the stream itself, and the same holds.
TEST_F(WindowsRecordPlace, ChosenByTheVolumesFlagNeverByWhetherAStreamsNameOpens) {
  const std::string old = "old\r\n";
  const std::string part = stored(message(5, 20000));
  const std::string stream = mbox + ":gulpit-undo";
  write_file(mbox, old);
  killed_after_writing(mbox, part, true);
  ASSERT_TRUE(same_bytes(read_file(mbox), old + part));
  const std::string left = read_file(stream);
  EXPECT_EQ(os::undo::parse_delivery_state(left).kind, os::undo::record_v4::writing);
  if (!volume_has_streams(mbox)) {
    EXPECT_FALSE(has_undo_record(mbox)) << "a record file was made";
  }

  // Without streams: what is at the stream's name is not looked at.
  os::windows::faults::named_streams = [](const char *) { return 0; };
  deliver_here(mbox, "kept\r\n");
  EXPECT_TRUE(same_bytes(read_file(mbox), old + part + "kept\r\n"));
  EXPECT_EQ(read_file(stream), left);

  // With streams: the record there is judged, its part cut... but here the
  // text after it is another program's, so it is moved down over the part.
  os::windows::faults::named_streams = [](const char *) { return 1; };
  deliver_here(mbox, "next\r\n");
  EXPECT_TRUE(same_bytes(read_file(mbox), old + "kept\r\n" + "next\r\n"));
  EXPECT_FALSE(std::filesystem::exists(fs_path(stream)));
  EXPECT_FALSE(has_undo_record(mbox) && !volume_has_streams(mbox));
}

// Appends `text` as another program that takes the deliveries' lock (the
// byte at 2^62) and settles nothing.
void locked_append(const std::string &mbox, const std::string &text) {
  HANDLE h = CreateFileW(wide(mbox).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED lock{};
  lock.OffsetHigh = 0x40000000;
  ASSERT_TRUE(LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lock));
  OVERLAPPED end{};
  end.Offset = end.OffsetHigh = 0xFFFFFFFF;
  DWORD done = 0;
  EXPECT_TRUE(WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, &end));
  EXPECT_EQ(done, text.size());
  UnlockFileEx(h, 0, 1, 0, &lock);
  CloseHandle(h);
}

// A delivery killed mid-message (its write done, the next not begun), or
// after its record's state and before its first byte, then another
// program's append under the lock: the next
// delivery, and --settle, keep that program's text byte for byte, and
// nothing of the killed delivery's.
TEST_F(WindowsRecordPlace, AnotherProgramsTextAfterAKilledDeliveryIsKept) {
  const std::string old = "old\r\n";
  const std::string other = "From another program\r\n" + message(8, 5500);
  for (const bool settle : {false, true}) {
    for (const bool begun : {true, false}) {
      SCOPED_TRACE(std::string(begun ? "killed mid-message" : "killed before its first byte") +
                   (settle ? ", then --settle" : ", then a delivery"));
      // What the kill leaves: the state of the delivery's one write, and
      // that write's bytes when it had begun.
      write_file(mbox, old);
      const std::string part = stored(message(9, 20000));
      const std::string state = under_way_record(mbox, old.size(), part);
      if (begun) write_file(mbox, old + part);
      put_record(mbox, state);
      ASSERT_TRUE(has_undo_record(mbox));
      locked_append(mbox, other);
      if (settle) {
        const run_result r = run({GULPIT_PATH, "--settle", mbox}, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(same_bytes(read_file(mbox), old + other));
      } else {
        const run_result r = gulpit(mbox, "next\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(same_bytes(read_file(mbox), old + other + stored("next\n")));
      }
      EXPECT_FALSE(has_undo_record(mbox));
    }
  }
}

// Where the volume has streams the record is the mailbox's own: nothing is
// put beside the mailbox, and a delivery through a hard link in another
// directory, or after a rename, reaches the record of one killed through
// the first name. Wine keeps no streams, so there this case cannot run.
TEST_F(WindowsRecordPlace, AStreamIsReachedThroughEveryNameOfTheFile) {
  if (!volume_has_streams(dir.path))
    GTEST_SKIP() << "this volume keeps no named streams (wine keeps none), so the record's "
                    "stream cannot be shown here; ChosenByTheVolumesFlag... shows its logic";
  const std::string old = "old\r\n";
  write_file(mbox, old);
  std::filesystem::create_directory(fs_path(dir / "b"));
  const std::string linked = dir / "b" + "\\box";
  ASSERT_TRUE(CreateHardLinkW(wide(linked).c_str(), wide(mbox).c_str(), nullptr));
  killed_delivery(mbox, mbox);
  EXPECT_TRUE(std::filesystem::exists(fs_path(mbox + ":gulpit-undo")));
  EXPECT_EQ(dir_contents(dir.path).size(), 1U) << "something beside the mailbox";
  EXPECT_EQ(gulpit(linked, "B\n").status, 0);
  ASSERT_TRUE(MoveFileExW(wide(mbox).c_str(), wide(dir / "renamed").c_str(), 0));
  EXPECT_EQ(gulpit(dir / "renamed", "C\n").status, 0);
  EXPECT_TRUE(same_bytes(read_file(linked), old + stored("B\n") + stored("C\n")));
  EXPECT_FALSE(std::filesystem::exists(fs_path(linked + ":gulpit-undo")));
}

// A via a\box; K killed mid-message via a\box; B via b\box, a hard link of
// the same file in another directory; C via a\box: B, acknowledged, is
// never lost. With streams every name reaches the one record and K's part
// goes; without them (wine, FAT) a file with two names keeps no record,
// since the two directories would hold two records of one file: K's part
// stays, and B and C are whole after it.
TEST_F(WindowsRecordPlace, HardLinksInTwoDirectoriesNeverLoseMail) {
  std::filesystem::create_directory(fs_path(dir / "a"));
  std::filesystem::create_directory(fs_path(dir / "b"));
  const std::string a = dir / "a" + "\\box";
  const std::string b = dir / "b" + "\\box";
  ASSERT_EQ(gulpit(a, "A\n").status, 0);
  ASSERT_TRUE(CreateHardLinkW(wide(b).c_str(), wide(a).c_str(), nullptr));
  killed_delivery(a, a);
  const std::string after_k = read_file(a);
  ASSERT_GT(after_k.size(), stored("A\n").size());
  EXPECT_EQ(gulpit(b, "B\n").status, 0);
  EXPECT_EQ(gulpit(a, "C\n").status, 0);
  const std::string want_tail = stored("B\n") + stored("C\n");
  if (volume_has_streams(a)) {
    EXPECT_TRUE(same_bytes(read_file(a), stored("A\n") + want_tail));
  } else {
    EXPECT_TRUE(same_bytes(read_file(a), after_k + want_tail));
  }
  EXPECT_EQ(dir_contents(dir / "a").size(), 1U) << "something beside the mailbox in a";
  EXPECT_EQ(dir_contents(dir / "b").size(), 1U) << "something beside the mailbox in b";
}

// A record file's draft that a delivery killed before naming it left
// behind (no byte of mail followed it) is the next delivery's to remove:
// that delivery keeps a record all the same, and its killed part is cut.
TEST_F(WindowsRecordPlace, ADraftLeftByAKilledDeliveryGoes) {
  write_file(mbox, "old\r\n");
  const std::string draft = undo_record_path(mbox) + "-new";
  write_file(draft, "");
  const std::string part = stored(message(7, 30000));
  killed_after_writing(mbox, part, false);
  EXPECT_FALSE(std::filesystem::exists(fs_path(draft)));
  EXPECT_TRUE(has_undo_record(mbox));
  EXPECT_EQ(gulpit(mbox, "next\n").status, 0);
  EXPECT_TRUE(same_bytes(read_file(mbox), "old\r\n" + stored("next\n")));
  EXPECT_FALSE(has_undo_record(mbox));
}

// --- Another user, running wine in a prefix of its own ---------------------
//
// .ci/windows makes a wine prefix for uid 65534 and names it in
// MAILTOOLS_OTHER_WINEPREFIX; the test (root, under wine) starts that
// user's programs through setpriv. Under wine a program of the .exe can
// start a Linux one, and files are Linux files: wine shows a file of
// another uid as owned by the anonymous logon, and its mode as the DACL.

const char *other_prefix() {
  const char *p = std::getenv("MAILTOOLS_OTHER_WINEPREFIX");
  return p != nullptr && *p != '\0' ? p : nullptr;
}

// The Windows name of a Linux path, through wine's drive Z:.
std::string z_path(const std::string &unix_path) {
  std::string w = "Z:" + unix_path;
  std::replace(w.begin(), w.end(), '/', '\\');
  return w;
}

// The same, with '/' (as a command line to a Linux shell carries it).
std::string z_slashed(const std::string &unix_path) { return "Z:" + unix_path; }

std::string single_quoted(const std::string &s) {
  std::string q = "'";
  for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs `script` with /bin/sh as this (Linux) user and returns its status.
int linux_shell(const std::string &script) {
  static std::atomic<unsigned> serial{0};
  // Named for this process and this call, and never one a run before left
  // or another run's makes meanwhile: by the Linux process id (the Windows
  // one comes back in each wine server, and other runs have their own).
  const std::string status = "/tmp/mailtools-status-" + std::to_string(linux_pid()) + "-" +
                             std::to_string(GetTickCount64()) + "-" + std::to_string(serial++);
  std::error_code gone;
  std::filesystem::remove(fs_path(z_path(status)), gone);
  const std::string full = "( " + script + " ) </dev/null; echo $? > " + status + ".tmp; mv " +
                           status + ".tmp " + status;
  if (full.find('"') != std::string::npos) throw std::runtime_error("a '\"' in " + full);
  std::wstring command = L"/bin/sh -c \"" + wide(full) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  if (CreateProcessW(L"Z:\\bin\\sh", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                     &si, &pi) == 0)
    throw std::runtime_error("cannot start /bin/sh");
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // Wine gives no handle to wait on for a Linux program, nor its status:
  // the shell leaves the status in a file at its end, looked for here for
  // two minutes at most.
  const std::filesystem::path done = fs_path(z_path(status));
  for (int look = 0; look < 12000 && !std::filesystem::exists(done); ++look) Sleep(10);
  if (!std::filesystem::exists(done)) throw std::runtime_error("/bin/sh did not end: " + script);
  const std::string said = read_file(z_path(status));
  std::filesystem::remove(fs_path(z_path(status)));
  return std::stoi(said);
}

// Runs `script` as uid 65534 with its own wine prefix.
int as_other_user(const std::string &script) {
  const std::string prefix = other_prefix();
  return linux_shell("setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=" + prefix +
                     "/.. WINEPREFIX=" + prefix + " WINEDEBUG=-all sh -c " + single_quoted(script));
}

// A spool both users reach: a Linux directory under /tmp, and beside it
// one that both may write, with the built gulpit.exe copied into it (the
// build tree may not be open to others) and each run's input and output.
struct shared_spool {
  std::string unix_path;
  std::string io;
  std::string path;  // as Windows names it
  shared_spool() {
    static std::atomic<unsigned> serial{0};
    unix_path =
        "/tmp/mailtools-spool-" + std::to_string(linux_pid()) + "-" + std::to_string(serial++);
    io = unix_path + "-io";
    path = z_path(unix_path);
    if (linux_shell("rm -rf " + unix_path + " " + io + " && mkdir " + unix_path + " " + io +
                    " && chmod 1777 " + io + " && cp " + std::string(GULPIT_PATH) + " " + io +
                    "/gulpit.exe && chmod 755 " + io + "/gulpit.exe") != 0)
      throw std::runtime_error("cannot make " + unix_path);
  }
  ~shared_spool() {
    try {
      (void)linux_shell("rm -rf " + unix_path + " " + io);
    } catch (const std::exception &e) {
      ADD_FAILURE() << "cannot remove " << unix_path << ": " << e.what();
    }
  }
  shared_spool(const shared_spool &) = delete;
  shared_spool &operator=(const shared_spool &) = delete;
  [[nodiscard]] std::string operator/(const std::string &name) const { return path + "\\" + name; }
  [[nodiscard]] std::string unix(const std::string &name) const { return unix_path + "/" + name; }

  // A delivery of `input` by the other user into the mailbox `name`; its
  // standard output in `out`.
  int other_gulpit(const std::string &name, const std::string &input, std::string &out,
                   const std::string &option = "") {
    const std::string in = io + "/input", said = io + "/out";
    write_file(z_path(in), input);
    (void)linux_shell("chmod 644 " + in + "; rm -f " + said);
    const int status = as_other_user("wine " + io + "/gulpit.exe " + option + " " +
                                     z_slashed(unix(name)) + " < " + in + " > " + said);
    out = text_output(read_file(z_path(said)));
    return status;
  }
};

#define SKIP_WITHOUT_OTHER_USER()                                                               \
  do {                                                                                          \
    if (!under_wine() || other_prefix() == nullptr) {                                           \
      const char *ci = std::getenv("CI");                                                       \
      if (under_wine() && ci != nullptr && std::string(ci) == "true")                           \
        FAIL() << "MAILTOOLS_OTHER_WINEPREFIX is not set (.ci/windows sets it)";                \
      GTEST_SKIP() << "no other user's wine prefix (MAILTOOLS_OTHER_WINEPREFIX, as root under " \
                      "wine): another user cannot be shown here";                               \
    }                                                                                           \
  } while (false)

// Files another user puts at the record's name of the owner's mailbox in a
// sticky spool that all may write (1777), where the owner cannot remove
// them: a forged record that would cut the whole mailbox off, were it
// trusted (the mailbox may be read, so it can be forged to match), empty
// or read-only files, and a forged record at the name of a record file's
// draft, which would be named the record were it taken for one. None is a record this delivery may
// trust: each delivery and --settle takes the mailbox as where no records are kept, and the file is
// left byte for byte.
TEST(WindowsOtherUser, WhatAnotherUserPutsAtTheRecordsNameIsNoRecord) {
  SKIP_WITHOUT_OTHER_USER();
  const struct {
    const char *what;
    bool forged;
    const char *mode;
    const char *suffix;  // "-new": at the name of a record file's draft
  } cases[] = {
      {"a forged record, 0644", true, "644", ""},
      {"a forged record, 0444", true, "444", ""},
      {"an empty file, 0644", false, "644", ""},
      {"an empty file, 0444", false, "444", ""},
      {"a forged record as a draft", true, "644", "-new"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    shared_spool spool;
    ASSERT_EQ(linux_shell("chmod 1777 " + spool.unix_path), 0);
    const std::string mbox = spool / "box";
    ASSERT_EQ(gulpit(mbox, "first\n").status, 0);
    ASSERT_EQ(gulpit(mbox, "second\n").status, 0);
    const std::string mail = stored("first\n") + stored("second\n");
    ASSERT_EQ(linux_shell("chmod 644 " + spool.unix("box")), 0);
    // What the forger writes: a delivery under way from byte 0 whose one
    // write is all of the mailbox.
    const std::string record = undo_record_path(mbox) + c.suffix;
    const std::string forged = c.forged ? under_way_record(mbox, 0, mail) : std::string();
    write_file(spool / "forged", forged);
    ASSERT_EQ(linux_shell("chmod 644 " + spool.unix("forged")), 0);
    const std::string record_name = fs_path(record).filename().string();
    ASSERT_EQ(as_other_user("wine cmd /c copy /b " + single_quoted(z_path(spool.unix("forged"))) +
                            " " + single_quoted(z_path(spool.unix(record_name))) +
                            " >/dev/null && chmod " + c.mode + " " + spool.unix(record_name)),
              0);
    ASSERT_EQ(read_file(record), forged);
    const run_result r = gulpit(mbox, "third\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(same_bytes(read_file(mbox), mail + stored("third\n")));
    const run_result settled = run({GULPIT_PATH, "--settle", mbox}, "");
    EXPECT_EQ(settled.status, 0);
    EXPECT_EQ(settled.out, "");
    EXPECT_TRUE(same_bytes(read_file(mbox), mail + stored("third\n")));
    EXPECT_EQ(read_file(record), forged) << "another user's file was changed";
  }
}

// A second user who may write the mailbox delivers while the record of the
// first user's killed delivery is there, which only its maker and the
// mailbox's owner may open: the delivery goes on without a record (no
// "Access is denied"), and the owner's next delivery moves the second
// user's message down over the killed part. Nothing is lost.
TEST(WindowsOtherUser, ASecondUserDeliversBesideTheFirstUsersRecord) {
  SKIP_WITHOUT_OTHER_USER();
  const std::string part = stored(message(7, 30000));
  if (killing_a_delivery()) {
    killed_after_writing("", part, false);
    return;
  }
  shared_spool spool;
  ASSERT_EQ(linux_shell("chmod 1777 " + spool.unix_path), 0);
  const std::string mbox = spool / "box";
  ASSERT_EQ(gulpit(mbox, "first\n").status, 0);
  ASSERT_EQ(linux_shell("chmod 666 " + spool.unix("box")), 0);
  killed_after_writing(mbox, part, false);
  ASSERT_TRUE(has_undo_record(mbox));
  std::string out;
  EXPECT_EQ(spool.other_gulpit("box", "from the other user\n", out), 0);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(
      same_bytes(read_file(mbox), stored("first\n") + part + stored("from the other user\n")));
  EXPECT_EQ(gulpit(mbox, "owner again\n").status, 0);
  EXPECT_TRUE(same_bytes(read_file(mbox), stored("first\n") + stored("from the other user\n") +
                                              stored("owner again\n")));
  EXPECT_FALSE(has_undo_record(mbox));
}

// The other user's own mailbox in root's spool (0755), which that user may
// not write: without named streams (wine, FAT) no record can be kept there,
// and mail is taken without one, leaving nothing beside the mailbox. (With
// streams the record is in the mailbox itself and needs no right to the
// directory.)
TEST(WindowsOtherUser, AMailboxInASpoolItsOwnerMayNotWriteTakesMail) {
  SKIP_WITHOUT_OTHER_USER();
  shared_spool spool;
  ASSERT_EQ(linux_shell("chmod 755 " + spool.unix_path + " && touch " + spool.unix("box") +
                        " && chown 65534:65534 " + spool.unix("box") + " && chmod 600 " +
                        spool.unix("box")),
            0);
  std::string out;
  EXPECT_EQ(spool.other_gulpit("box", "mine\n", out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(read_file(spool / "box"), stored("mine\n"));
  EXPECT_FALSE(has_undo_record(spool / "box"));
}

// Links that another user puts at the record's name of the owner's
// mailbox, in a spool that all may write (0777) and in a sticky one (1777,
// where this kernel does not keep others from following a link): to the
// mailbox itself, to another file of the owner's in a folder only the owner
// may enter, and to a file of the owner's that holds a state claiming the
// whole mailbox. Wine follows a Linux link even where told not to, and
// shows the target's owner and attributes; none of them is a record: each
// delivery and --settle takes mail as where none is kept, and every file,
// the link too, stays byte for byte.
TEST(WindowsOtherUser, LinksAtTheRecordsNameAreNoRecord) {
  SKIP_WITHOUT_OTHER_USER();
  enum class target { mailbox, other_file, state };
  for (const char *mode : {"777", "1777"}) {
    for (const target t : {target::mailbox, target::other_file, target::state}) {
      SCOPED_TRACE(std::string("spool ") + mode + ", a link to " +
                   (t == target::mailbox      ? "the mailbox"
                    : t == target::other_file ? "another file of the owner's"
                                              : "a file holding a state"));
      shared_spool spool;
      ASSERT_EQ(linux_shell("chmod " + std::string(mode) + " " + spool.unix_path +
                            " && mkdir -m 700 " + spool.io + "/home"),
                0);
      const std::string mbox = spool / "box";
      ASSERT_EQ(gulpit(mbox, "first\n").status, 0);
      ASSERT_EQ(gulpit(mbox, "second\n").status, 0);
      const std::string mail = stored("first\n") + stored("second\n");
      const std::string aimed = t == target::mailbox ? spool.unix("box") : spool.io + "/home/file";
      std::string held;
      if (t != target::mailbox) {
        held = t == target::state ? under_way_record(mbox, 0, mail) : message(3, 20000);
        write_file(z_path(aimed), held);
        ASSERT_EQ(linux_shell("chmod 600 " + aimed), 0);
      }
      const std::string record_name = fs_path(undo_record_path(mbox)).filename().string();
      const std::string link = spool.unix(record_name);
      ASSERT_EQ(as_other_user("ln -s " + aimed + " " + link), 0);
      const run_result r = gulpit(mbox, "third\n");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "");
      const run_result settled = run({GULPIT_PATH, "--settle", mbox}, "");
      EXPECT_EQ(settled.status, 0);
      EXPECT_EQ(settled.out, "");
      EXPECT_TRUE(same_bytes(read_file(mbox), mail + stored("third\n")));
      if (t != target::mailbox) {
        EXPECT_TRUE(same_bytes(read_file(z_path(aimed)), held));
      }
      EXPECT_EQ(linux_shell("[ -L " + link + " ] && [ $(readlink " + link + ") = " + aimed + " ]"),
                0)
          << "the link was changed";
    }
  }
}

// Where no record can be kept beside the mailbox (a volume without named
// streams, and a folder the delivering user may not write: here made
// immutable, which stops root too), mail is taken without one, and what a
// delivery killed mid-message wrote stays for good: the next delivery
// exits 0 and says nothing, its message whole after the part. No place
// elsewhere is sound for such a record (docs/windows.md).
TEST(WindowsUndoRecord, WhereNoRecordCanBeKeptAKilledDeliverysPartStays) {
  if (!under_wine()) GTEST_SKIP() << "makes a folder immutable through Linux (chattr), under wine";
  const std::string part = stored(message(7, 30000));
  if (killing_a_delivery()) {
    killed_after_writing("", part, false);
    return;
  }
  shared_spool spool;
  const std::string mbox = spool / "box";
  ASSERT_EQ(gulpit(mbox, "first\n").status, 0);
  if (linux_shell("chattr +i " + spool.unix_path) != 0) {
    const char *ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "chattr +i failed on /tmp";
    GTEST_SKIP() << "/tmp takes no immutable flag here (chattr)";
  }
  struct mutable_again {
    std::string path;
    ~mutable_again() {
      try {
        (void)linux_shell("chattr -i " + path);
      } catch (const std::exception &e) {
        ADD_FAILURE() << "cannot make " << path << " mutable again: " << e.what();
      }
    }
  } again{spool.unix_path};
  killed_after_writing(mbox, part, false);
  EXPECT_FALSE(has_undo_record(mbox));
  const run_result r = gulpit(mbox, "next\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(same_bytes(read_file(mbox), stored("first\n") + part + stored("next\n")));
}

}  // namespace
