// The CAPI 1.1 wire facts shared by the monitor and every driver library of ours: message
// and result codes, little-endian field access, buffer and tile sizes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/capi_layout.h"
#include "wire/driver.h"

// Message codes: Command + 256 x Subcommand, read as one little-endian word at offset 4.
#define CAPI_LISTEN_REQ 0x0005
#define CAPI_LISTEN_CONF 0x0105
#define CAPI_CONNECT_IND 0x0202
#define CAPI_DISCONNECT_IND 0x0204
#define CAPI_DISCONNECT_RESP 0x0304
#define CAPI_INFO_IND 0x0207
#define CAPI_INFO_RESP 0x0307

// The response to an indication: Subcommand 0x02 becomes 0x03.
constexpr uint16_t CapiResponseCode(uint16_t indication) {
  return static_cast<uint16_t>(indication | 0x0100);
}

// Results of the entry points. API_GET_MESSAGE's "no message" and "message lost" are the
// two the application tells apart; any other nonzero one is "no message" to it.
#define CAPI_WRONG_APPL_ID 0x1002
#define CAPI_MESSAGE_ERROR 0x1003
#define CAPI_COMMAND_ERROR 0x1004
#define CAPI_NO_MESSAGE 0x1006
#define CAPI_MESSAGE_LOST 0x1007

// The application's message buffer: the size the monitor allocates and registers, and the
// longest message a driver of ours delivers into it.
constexpr size_t kCapiMessageBufferSize = 65000;
// Buffers the driver fills through a far address: the manufacturer text, and the version
// and serial number.
constexpr size_t kCapiManufacturerSize = 104;
constexpr size_t kCapiVersionSize = 64;
// A far address reaches one 64 KB tile: its offset part runs to the tile's end.
constexpr size_t kCapiTileSize = 0x10000;

// Bytes from a far address to the end of its tile: all that the address can reach.
inline size_t TileRoom(CapiFarPointer address) { return kCapiTileSize - (address & 0xFFFF); }

// Little-endian fields at any byte offset: CAPI parameters are packed without alignment.
inline uint16_t ReadCapiWord(const uint8_t* bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

inline uint32_t ReadCapiDword(const uint8_t* bytes, size_t offset) {
  return static_cast<uint32_t>(ReadCapiWord(bytes, offset)) |
         static_cast<uint32_t>(ReadCapiWord(bytes, offset + 2)) << 16;
}

inline void WriteCapiWord(uint8_t* bytes, size_t offset, uint16_t value) {
  bytes[offset] = static_cast<uint8_t>(value);
  bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

inline void WriteCapiDword(uint8_t* bytes, size_t offset, uint32_t value) {
  WriteCapiWord(bytes, offset, static_cast<uint16_t>(value));
  WriteCapiWord(bytes, offset + 2, static_cast<uint16_t>(value >> 16));
}
