// The Windows layer: where a mailbox's undo record is kept, and when a
// file there is trusted as one (record_windows.cc says how and why).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "os/os.h"

namespace os {

// A record call's failure: no room (error::no_room), or the system's.
error record_error(DWORD code);

// The undo record of the mailbox open as `mailbox` (full path `path`,
// typed as `name`), opened when first asked for and closed with this.
class mailbox_record {
 public:
  mailbox_record(HANDLE mailbox, std::wstring path, std::string name, bool read_only)
      : h_(mailbox), path_(std::move(path)), name_(std::move(name)), read_only_(read_only) {}
  ~mailbox_record() { close(); }
  mailbox_record(const mailbox_record &) = delete;
  mailbox_record &operator=(const mailbox_record &) = delete;

  // The calls of mailbox/mailbox_file.h (read_record's `found`: one is there).
  error read(std::string &value, bool &found);
  error set(std::string_view value);
  error remove();
  void close() {
    if (record_ != INVALID_HANDLE_VALUE) CloseHandle(record_);
    record_ = INVALID_HANDLE_VALUE;
  }

 private:
  enum class record_kind { unknown, stream, file, none };

  error place();
  error open_record(bool &missing);
  error make_record(std::string_view value);
  error make_draft(HANDLE &h);
  bool remove_left_draft(const std::wstring &draft);

  HANDLE h_;
  std::wstring path_;
  std::string name_;
  bool read_only_;  // a reader's: the record is only read
  record_kind kind_ = record_kind::unknown;
  error none_;
  std::wstring record_path_;
  HANDLE record_ = INVALID_HANDLE_VALUE;
};

}  // namespace os
