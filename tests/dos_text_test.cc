// The DOS text conversion of a delivery.
#include "gulpit/dos_text.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "dos_text_blocks.h"
#include "dos_text_model.h"

namespace {

std::string convert(std::string_view in, std::size_t block) {
  return dos_text_in_blocks(in, block);
}

using namespace std::string_literals;

TEST(DosText, Cases) {
  const std::string line600(600, 'x');
  // One case per row, laid out by hand.
  // clang-format off
  const struct {
    const char *what;
    std::string in, out;
  } cases[] = {
      {"empty input", "", ""},
      {"CR LF stays", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"bare LF becomes CR LF", "a\nb\n\n", "a\r\nb\r\n\r\n"},
      {"lone CR stays", "a\rb\r", "a\rb\r"},
      {"CR CR LF stays", "a\r\r\nb", "a\r\r\nb"},
      {"LF CR", "\n\r", "\r\n\r"},
      {"no final line end", "last line", "last line"},
      {"Ctrl-Z ends the text", "keep\x1a" "drop\n", "keep"},
      {"Ctrl-Z first", "\x1a" "drop", ""},
      {"CR then Ctrl-Z", "a\r\x1a\n", "a\r"},
      {"NUL bytes come through", "a\0b\n\0"s, "a\0b\r\n\0"s},
      {"bytes of 128 and up come through", "\xe4\xf6\xfc\xff\n", "\xe4\xf6\xfc\xff\r\n"},
      {"a 600-character line", line600 + "\n", line600 + "\r\n"},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(convert(c.in, 1 << 16), c.out);
    EXPECT_EQ(dos_text_model(c.in), c.out);
  }
}

// NOLINTNEXTLINE(readability-function-cognitive-complexity): one loop per kind of input
TEST(DosText, BlockSizeNeverChangesTheResult) {
  // Pairs and Ctrl-Z at every position around block boundaries.
  std::vector<std::string> inputs = {"ab\r\ncd\ref\r\r\ngh\nij\r", "\r\n\r\n\n\r\r"};
  for (std::size_t z = 0; z < 12; ++z) {
    std::string s = "x\r\ny\nz\r\r\nw";
    s.insert(std::min(z, s.size()), 1, '\x1a');
    inputs.push_back(s);
  }
  std::mt19937 rng(1);
  const char alphabet[] = {'a', '\r', '\n', '\x1a', '\0'};
  for (int i = 0; i < 50; ++i) {
    std::string s;
    for (int k = 0; k < 40; ++k) s += alphabet[rng() % (rng() % 8 == 0 ? 5 : 3)];
    inputs.push_back(s);
  }
  // Long enough for the wide path (windows of 64 bytes, 128 ahead): LFs,
  // CRs and Ctrl-Zs at every offset of a window and across windows.
  for (int i = 0; i < 30; ++i) {
    std::string s;
    const std::size_t line = rng() % 90 + 1;
    for (int k = 0; k < 700; ++k) {
      const unsigned r = rng() % 1000;
      s += k % line == 0            ? (r < 500 ? '\n' : '\r')
           : r < 20                 ? '\n'
           : r < 40                 ? '\r'
           : r == 999 && i % 3 == 0 ? '\x1a'
                                    : 'a';
    }
    inputs.push_back(s);
  }
  for (const auto &in : inputs) {
    const std::string whole = dos_text_model(in);
    for (std::size_t block = 1; block <= in.size() + 1; ++block) {
      ASSERT_EQ(convert(in, block), whole)
          << "block " << block << " of " << testing::PrintToString(in);
    }
  }
}

TEST(DosText, NothingAfterCtrlZInLaterBlocks) {
  dos_text_state state;
  char out[16];
  EXPECT_EQ(dos_text_convert(state, "ab\x1a", 3, out), 2U);
  EXPECT_EQ(dos_text_convert(state, "more\n", 5, out), 0U);
}

}  // namespace
