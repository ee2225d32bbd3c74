// Byte strings for the bridge's tests: CAPI messages as vectors, shown in hex.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

typedef std::vector<uint8_t> Bytes;

// "0a 00 01 ..." for a failure message.
inline std::string Show(const Bytes& bytes) {
  std::string text;
  char piece[4];
  for (uint8_t byte : bytes) {
    std::snprintf(piece, sizeof piece, "%02x ", byte);
    text += piece;
  }
  return text;
}
