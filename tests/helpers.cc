#include "helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

temp_dir::temp_dir() {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mailtools-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void write_file(const std::string &path, const std::string &content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f.flush()) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::map<std::string, std::string> dir_contents(const std::string &dir) {
  std::map<std::string, std::string> result;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (e.is_symlink()) result[name] = "<link>";
    else if (e.is_regular_file()) result[name] = read_file(e.path());
    else if (e.is_directory()) result[name] = "<dir>";
    else result[name] = "<other>";
  }
  return result;
}

std::vector<std::string> readdir_order(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) throw std::runtime_error("cannot open " + dir);
  while (const dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

pid_t spawn(const std::vector<std::string> &argv, const spawn_options &opts) {
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid > 0) return pid;
  // Child: only simple calls from here to exec.
  const int in = opts.stdin_fd >= 0 ? opts.stdin_fd : open("/dev/null", O_RDONLY);
  if (in < 0 || dup2(in, STDIN_FILENO) < 0) _exit(120);
  if (opts.close_stdout) {
    close(STDOUT_FILENO);
  } else {
    const int out = opts.stdout_fd >= 0 ? opts.stdout_fd
                    : opts.stdout_path.empty()
                        ? open("/dev/null", O_WRONLY)
                        : open(opts.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(121);
  }
  if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(122);
  if (opts.fsize_limit != RLIM_INFINITY) {
    const struct rlimit lim = {opts.fsize_limit, opts.fsize_limit};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(123);
  }
  // Last, so that no descriptor opened above takes its place.
  if (opts.close_stdin) close(STDIN_FILENO);
  execv(args[0], args.data());
  _exit(124);
}

int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

run_result run(const std::vector<std::string> &argv, const std::string &input,
               spawn_options opts) {
  temp_dir io;
  const std::string in_path = io / "stdin";
  write_file(in_path, input);
  const int in = open(in_path.c_str(), O_RDONLY);
  if (opts.stdin_fd < 0) opts.stdin_fd = in;
  const bool capture = opts.stdout_fd < 0 && !opts.close_stdout;
  if (capture) opts.stdout_path = io / "stdout";
  const int status = wait_child(spawn(argv, opts));
  close(in);
  return {status, capture ? read_file(opts.stdout_path) : ""};
}

testing::AssertionResult same_bytes(const std::string &got, const std::string &want) {
  if (got == want) return testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  auto around = [at](const std::string &s) {
    const std::size_t from = at < 16 ? 0 : at - 16;
    return testing::PrintToString(s.substr(std::min(from, s.size()), 48));
  };
  return testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                     << "; first difference at offset " << at << "\n  got:  "
                                     << around(got) << "\n  want: " << around(want);
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}
