// The MS-DOS text conventions of a delivery, as one streaming conversion
// from the bytes of the incoming message to the bytes stored in the mailbox.
//
// Reading as DOS text turns CR LF into a line end, keeps a lone CR, and stops
// at the first Ctrl-Z; writing as DOS text turns each line end into CR LF and
// keeps every other byte. Composed, the stored bytes are the input up to its
// first Ctrl-Z with a CR put before every LF that has none: CR LF, lone CR,
// CR CR LF and NUL come through unchanged, a bare LF becomes CR LF.
#pragma once

#include <cstddef>

constexpr char ctrl_z = 26;

struct dos_text_state {
  bool after_cr = false;  // the last byte taken was a CR (carried across blocks)
  bool ended = false;     // a Ctrl-Z was seen: the text is over
};

// Converts the `n` input bytes at `in`, the next block of the message, into
// `out`, which has room for 2 * n bytes. Returns the number of bytes stored.
// Once a Ctrl-Z has been seen, every later block converts to nothing. The
// result does not depend on how the message is cut into blocks.
std::size_t dos_text_convert(dos_text_state &state, const char *in, std::size_t n, char *out);
