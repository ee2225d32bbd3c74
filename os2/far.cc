// 16:16 far addresses and tiled memory: one selector per 64 KB tile of the address space.
#include "os2/os2.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "wire/capi_wire.h"

namespace {

// Written under TileLock by DosFlatToSel; read without it by DosSelToFlat. Selector 0
// stands for null and is never handed out, so at most 65535 tiles can be named.
std::mutex TileLock;
std::unordered_map<uintptr_t, ULONG>* TileSelectors;      // tile base -> selector, under TileLock
constinit std::atomic<uintptr_t> SelectorTiles[0x10000];  // selector -> tile base
constinit ULONG NextSelector = 1;                         // under TileLock
// Tiles of tiled memory (DosAllocMem with OBJ_TILE), each whole memory of ours from its
// first byte to its last, mapped to the base of the object that holds it. Written by
// DosAllocMem and DosFreeMem, read by TiledMemoryRoom, all under TileLock.
std::unordered_map<uintptr_t, uintptr_t>* TiledTiles;

}  // namespace

OS2API ULONG DosFlatToSel(const void* flat) {
  if (flat == nullptr) return 0;
  uintptr_t address = reinterpret_cast<uintptr_t>(flat);
  uintptr_t tile = address & ~(kCapiTileSize - 1);
  ULONG offset = static_cast<ULONG>(address - tile);
  std::lock_guard<std::mutex> hold(TileLock);
  if (TileSelectors == nullptr) TileSelectors = new std::unordered_map<uintptr_t, ULONG>;
  auto found = TileSelectors->find(tile);
  if (found != TileSelectors->end()) return (found->second << 16) | offset;
  // A full table has no selector left for another tile: such an address cannot be
  // passed, and null tells the callee so.
  if (NextSelector > 0xFFFF) return 0;
  ULONG selector = NextSelector++;
  SelectorTiles[selector].store(tile, std::memory_order_release);
  (*TileSelectors)[tile] = selector;
  return (selector << 16) | offset;
}

OS2API PVOID DosSelToFlat(ULONG farAddress) {
  ULONG selector = farAddress >> 16;
  if (selector == 0) return nullptr;
  uintptr_t tile = SelectorTiles[selector].load(std::memory_order_acquire);
  if (tile == 0) return nullptr;
  return reinterpret_cast<PVOID>(tile + (farAddress & 0xFFFF));
}

OS2API APIRET DosAllocMem(PVOID* base, ULONG size, ULONG flags) {
  if (base == nullptr || size == 0) return ERROR_INVALID_PARAMETER;
  *base = nullptr;
  if (!(flags & (PAG_READ | PAG_WRITE))) return ERROR_INVALID_PARAMETER;
  // Memory is always committed here; OBJ_TILE starts the object on a tile boundary.
  size_t rounded = (static_cast<size_t>(size) + kCapiTileSize - 1) & ~(kCapiTileSize - 1);
  void* memory =
      (flags & OBJ_TILE) ? std::aligned_alloc(kCapiTileSize, rounded) : std::malloc(size);
  if (memory == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  if (flags & OBJ_TILE) {
    uintptr_t object = reinterpret_cast<uintptr_t>(memory);
    std::lock_guard<std::mutex> hold(TileLock);
    if (TiledTiles == nullptr) TiledTiles = new std::unordered_map<uintptr_t, uintptr_t>;
    for (uintptr_t tile = object; tile < object + rounded; tile += kCapiTileSize)
      (*TiledTiles)[tile] = object;
  }
  *base = memory;
  return NO_ERROR;
}

OS2API APIRET DosFreeMem(PVOID base) {
  if (base == nullptr) return ERROR_INVALID_PARAMETER;
  {
    std::lock_guard<std::mutex> hold(TileLock);
    if (TiledTiles != nullptr)
      std::erase_if(*TiledTiles, [base](const auto& entry) {
        return entry.second == reinterpret_cast<uintptr_t>(base);
      });
  }
  std::free(base);
  return NO_ERROR;
}

OS2API ULONG TiledMemoryRoom(ULONG farAddress) {
  ULONG selector = farAddress >> 16;
  if (selector == 0) return 0;
  uintptr_t tile = SelectorTiles[selector].load(std::memory_order_acquire);
  std::lock_guard<std::mutex> hold(TileLock);
  if (tile == 0 || TiledTiles == nullptr || TiledTiles->count(tile) == 0) return 0;
  return static_cast<ULONG>(kCapiTileSize - (farAddress & 0xFFFF));
}
