// The monitor's side of a driver built into the test: tile memory that far addresses
// reach, and a registration made, fed and read through the eleven entry points as the
// monitor makes it. For tests that link a driver's entry points in (the kit's, a driver
// library's).
#pragma once

#include <cstring>

#include "os2/os2.h"
#include "tests/support/helpers.h"
#include "wire/capi_wire.h"

namespace harness {

// Tile memory that far addresses reach, as the monitor allocates it.
struct TileMemory {
  uint8_t* flat = nullptr;
  explicit TileMemory(ULONG size) {
    PVOID base = nullptr;
    DosAllocMem(&base, size, PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_TILE);
    flat = static_cast<uint8_t*>(base);
    memset(flat, 0, size);
  }
  ~TileMemory() { DosFreeMem(flat); }
  TileMemory(const TileMemory&) = delete;
  TileMemory& operator=(const TileMemory&) = delete;
  CapiFarPointer Far(size_t offset = 0) const { return DosFlatToSel(flat + offset); }
};

// A registration as the monitor makes it, released at the end of its scope.
struct CapiApp {
  TileMemory buffer{65000}, variable{4}, outgoing{256};
  uint16_t applId = 0;
  explicit CapiApp(CapiSignalRoutine signal = nullptr) {
    applId = API_REGISTER(buffer.Far(), 40, 2, 12, 2048);
    if (signal != nullptr)
      API_SET_SIGNAL(applId, DosFlatToSel(reinterpret_cast<const void*>(signal)));
  }
  ~CapiApp() {
    if (applId != 0) API_RELEASE(applId);
  }
  uint16_t Put(const Bytes& message) {
    memcpy(outgoing.flat, message.data(), message.size());
    return API_PUT_MESSAGE(applId, outgoing.Far());
  }
  // The next message queued for the application, empty when there is none.
  Bytes Fetch() {
    if (API_GET_MESSAGE(applId, variable.Far()) != 0) return {};
    CapiFarPointer at;
    memcpy(&at, variable.flat, 4);
    const uint8_t* message = static_cast<const uint8_t*>(DosSelToFlat(at));
    return Bytes(message, message + ReadCapiWord(message, 0));
  }
  // The next message, waiting for it at most timeoutMs; empty when none came.
  Bytes FetchWaiting(int timeoutMs = 20000) {
    Bytes message;
    WaitUntil([&] { return !(message = Fetch()).empty(); }, timeoutMs);
    return message;
  }
  // A LISTEN_REQ for these masks (message number 9), and its confirmation fetched: true
  // when it came.
  bool Listen(uint16_t eazMask, uint16_t siMask) {
    if (Put({17, 0, 1, 0, 5, 0, 9, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(eazMask),
             static_cast<uint8_t>(eazMask >> 8), static_cast<uint8_t>(siMask),
             static_cast<uint8_t>(siMask >> 8)}) != 0)
      return false;
    return HexText(Fetch()) == HexText({11, 0, 1, 0, 5, 1, 9, 0, 0, 0, 0});
  }
};

}  // namespace harness
