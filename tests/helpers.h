// Helpers for the tests: temporary directories, whole-file reads and writes,
// and runs of the built programs as child processes.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

// A fresh directory, removed with everything in it when the object goes.
struct temp_dir {
  std::string path;
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  std::string operator/(const std::string &name) const { return path + "/" + name; }
};

void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);
// Name -> content of every regular file in dir; directories and other
// entries appear with the content "<dir>" or "<other>".
std::map<std::string, std::string> dir_contents(const std::string &dir);
// The names in dir, in the order readdir gives them.
std::vector<std::string> readdir_order(const std::string &dir);

struct spawn_options {
  std::string cwd;            // empty: the test's own
  int stdin_fd = -1;          // -1: /dev/null
  std::string stdout_path;    // empty: /dev/null
  int stdout_fd = -1;         // used instead of stdout_path when set
  bool close_stdin = false;   // start with standard input closed
  bool close_stdout = false;  // start with standard output closed
  rlim_t fsize_limit = RLIM_INFINITY;
};

pid_t spawn(const std::vector<std::string> &argv, const spawn_options &opts);
// Exit status of a child: its exit code, or 128 + the signal that ended it.
int wait_child(pid_t pid);

struct run_result {
  int status;
  std::string out;
};
// Runs argv to its end with `input` on standard input and standard output
// captured.
run_result run(const std::vector<std::string> &argv, const std::string &input = "",
               spawn_options opts = {});

// Compares byte strings of any size without printing them whole: on a
// mismatch, both sizes, the first differing offset and the bytes around it.
testing::AssertionResult same_bytes(const std::string &got, const std::string &want);

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string &text);
