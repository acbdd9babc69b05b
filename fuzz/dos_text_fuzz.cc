// libFuzzer target: the streaming DOS text conversion against its
// byte-by-byte model, with the input cut into blocks of a size taken from
// the first two bytes of the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gulpit/dos_text.h"
#include "../tests/dos_text_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  // Small blocks for the byte-wise path, large ones for the wide one.
  const std::size_t block = (data[0] | data[1] << 8) % 1024 + 1;
  const std::string_view in(reinterpret_cast<const char *>(data) + 2, size - 2);
  dos_text_state state;
  std::string out;
  std::vector<char> buf(2 * block);
  for (std::size_t at = 0; at < in.size(); at += block) {
    const std::size_t n = std::min(block, in.size() - at);
    out.append(buf.data(), dos_text_convert(state, in.data() + at, n, buf.data()));
  }
  if (out != dos_text_model(in)) std::abort();
  return 0;
}
