// UTF-8: where a well-formed sequence starts and how long it is.
#pragma once

#include <cstddef>
#include <string_view>

// Length of the UTF-8 sequence that starts at text[at] (1 to 4), or 0 when the bytes
// there are no well-formed sequence (overlong, surrogate, beyond U+10FFFF, cut).
inline size_t Utf8Length(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; i++)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return length;
}
