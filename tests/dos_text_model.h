// The DOS text conventions of a delivery, spelled out byte by byte in their
// two steps: reading as DOS text, then writing the lines as DOS text. The
// reference that the streaming conversion is checked against.
#pragma once

#include <string>
#include <string_view>

inline std::string dos_text_model(std::string_view input) {
  std::string lines;  // the text as a reader sees it, '\n' for a line end
  for (std::size_t i = 0; i < input.size(); ++i) {
    const char c = input[i];
    if (c == 26) break;  // Ctrl-Z: the end of the text
    if (c == '\r' && i + 1 < input.size() && input[i + 1] == '\n') {
      lines += '\n';
      ++i;
    } else {
      lines += c;
    }
  }
  std::string stored;
  for (const char c : lines) {
    if (c == '\n') stored += "\r\n";
    else stored += c;
  }
  return stored;
}
