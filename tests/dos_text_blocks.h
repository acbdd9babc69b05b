// Feeds the streaming DOS text conversion a message block by block, as a
// delivery does, for the tests and the fuzz target.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "gulpit/dos_text.h"

// The streaming conversion of `in`, fed to it in blocks of `block` bytes.
inline std::string dos_text_in_blocks(std::string_view in, std::size_t block) {
  dos_text_state state;
  std::string out;
  std::vector<char> buf(2 * block);
  for (std::size_t at = 0; at < in.size(); at += block) {
    const std::size_t n = std::min(block, in.size() - at);
    out.append(buf.data(), dos_text_convert(state, in.data() + at, n, buf.data()));
  }
  return out;
}
