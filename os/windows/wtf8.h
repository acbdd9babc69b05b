// UTF-16 names to bytes and back, for the Windows layer. A Windows name is
// any sequence of 16-bit units, paired surrogates or not; inside the
// programs it is WTF-8: UTF-8, where a surrogate without its partner is
// written as the three bytes UTF-8 would give its number. So every name the
// system hands over comes back to it unchanged, where the system's own
// conversion would put U+FFFD in place of a lone surrogate.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace os::wtf8 {

inline std::string from_wide(const wchar_t *w, std::size_t length) {
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    char32_t c = static_cast<char16_t>(w[i]);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < length) {
      const char32_t low = static_cast<char16_t>(w[i + 1]);
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The number of continuation bytes a lead byte announces and its own bits
// of the number; false for a byte that cannot begin a character.
inline bool lead_byte(unsigned char b, std::size_t &extra, char32_t &c) {
  if (b < 0x80) {
    extra = 0;
    c = b;
  } else if (b >= 0xC2 && b < 0xE0) {
    extra = 1;
    c = b & 0x1FU;
  } else if (b >= 0xE0 && b < 0xF0) {
    extra = 2;
    c = b & 0x0FU;
  } else if (b >= 0xF0 && b < 0xF5) {
    extra = 3;
    c = b & 0x07U;
  } else {
    return false;
  }
  return true;
}

// False when `bytes` is not WTF-8 (a stray or missing continuation byte, an
// overlong form, a number beyond U+10FFFF): such a name names no file.
inline bool to_wide(std::string_view bytes, std::wstring &out) {
  out.clear();
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t extra = 0;
    char32_t c = 0;
    if (!lead_byte(static_cast<unsigned char>(bytes[i]), extra, c) || bytes.size() - i <= extra)
      return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0U) != 0x80) return false;
      c = (c << 6) | (next & 0x3FU);
    }
    if ((extra == 2 && c < 0x800) || (extra == 3 && (c < 0x10000 || c > 0x10FFFF))) return false;
    if (c < 0x10000) {
      out += static_cast<wchar_t>(c);
    } else {
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace os::wtf8
