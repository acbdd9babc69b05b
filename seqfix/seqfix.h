// seqfix: renumbers one user's numbered mail files (vorn.3, vorn.7,
// vorn.12 become vorn.1, vorn.2, vorn.3). Under the directory's lock, three
// stages, run once each: scan_mail_numbers, order_by_number,
// renumber_files; then sync_mail_directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailtools_version.h"
#include "os/os.h"

// The version is the project's (CMakeLists.txt), in a header the build
// configures (mailtools_version.h).
#define SEQFIX_VERSION MAILTOOLS_VERSION
#define SEQFIX_AUTHORS "by the Waffle mail tools project"

// The exit status of a refused or failed run: the DOS return code that
// exit(-1) gave. Given as 255 itself, so that every platform's parent sees
// the same code (a Windows parent would see -1 as 4294967295).
constexpr int FAILED_STATUS = 255;

// A condition that stops the run: its one line, then status 255.
[[noreturn]] inline void fatal(const char *line) {
  std::fputs(line, stdout);
  std::exit(FAILED_STATUS);
}

// A base may carry a directory part (spool/vorn): everything up to and
// including its last separator, empty when there is none. The mail files
// are looked for in that directory, under the name after it.
inline std::string_view directory_part(std::string_view base) {
  return base.substr(0, os::directory_length(base));
}

// --- The mail number table ------------------------------------------------

// One numbered mail file as the scan found it.
struct mail_file {
  std::string name;      // bare name in the directory, as found ("vorn.007")
  std::uint32_t digits;  // where its number's significant digits start in name
  std::uint64_t id;      // the file's number in its file system, as listed; 0: unknown
};

// The mail number of a file: its decimal digits without leading zeros,
// empty for 0. Numbers of any length compare by value.
inline std::string_view mail_number(const mail_file &f) {
  return std::string_view(f.name).substr(f.digits);
}

// Entry k is the k-th qualifying file in the order the directory gave them,
// each file once; never moved once the scan is done.
extern std::vector<mail_file> mail_numbers;
// Indices into mail_numbers, smallest number first, after order_by_number.
extern std::vector<std::uint32_t> mail_order;
inline std::size_t mail_count() { return mail_numbers.size(); }

// The significant digits of the mail number of `name` (a bare directory
// entry name), whose first `base_length` characters are the base; nothing
// when the entry is not a numbered mail file.
std::optional<std::string_view> mail_number_of(std::string_view name, std::size_t base_length);

// Orders two mail numbers (significant digits only) by value: <0, 0, >0.
int compare_mail_numbers(std::string_view a, std::string_view b);

// Takes the lock that lets one run at a time change the mail names in the
// directory of `base`, waiting for a run that holds it (and saying once
// that it waits); `lock` keeps it until it goes. Ends the run when the
// directory is missing or the lock cannot be taken.
void lock_mail_directory(std::string_view base, os::directory_lock &lock);

// Fills the table with the numbered mail files of `base` (a name, or a path
// whose last part is the name), each file once: a second numbered name of a
// file already found is removed, and so is the empty file a stopped rename
// left under a new name (see os::settle_rename), before the mail is
// counted. Ends the run when nothing matches, the directory cannot be read,
// a second name cannot be removed or a stopped rename cannot be settled.
void scan_mail_numbers(std::string_view base);

// Whether this run has changed a name in the mail directory (removed a
// second name or what a stopped rename left, or tried a rename, which may
// leave a link behind).
extern bool mail_names_changed;

// Orders the table by number; equal numbers keep the order of the scan.
void order_by_number();

// --- The renaming pass ----------------------------------------------------

// Renames the files of the table to base.1, base.2, ... in number order,
// announcing each. Returns 0 when every file reached its place, -1 when a
// rename failed (each failure is reported as it happens).
int renumber_files(std::string_view base);

// Puts the run's changes of names in the directory of `base` on the disk,
// when it made any: until then a power cut can bring the old numbering
// back. Ends the run when the sync fails.
void sync_mail_directory(std::string_view base);
