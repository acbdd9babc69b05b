// libFuzzer target: the streaming DOS text conversion against its
// byte-by-byte model, with the input cut into blocks of a size taken from
// the first two bytes of the input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../tests/dos_text_blocks.h"
#include "../tests/dos_text_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  // Small blocks for the byte-wise path, large ones for the wide one.
  const std::size_t block = (data[0] | data[1] << 8) % 1024 + 1;
  const std::string_view in(reinterpret_cast<const char *>(data) + 2, size - 2);
  const std::string out = dos_text_in_blocks(in, block);
  if (out != dos_text_model(in)) std::abort();
  return 0;
}
