// Adapter families: everything that depends on the family the driver's manufacturer text names.
#pragma once

#include <cstddef>

#include "os2/os2.h"

enum CapiVendorKind : ULONG { Unrecognised = 0, Diehl = 1, Teles = 2, HighSoft = 3, Ncp = 4 };

// How the pump fetches: after each signal as often as it was posted, after each signal
// until the queue is empty, or every 5 ms without a signal.
enum ReceiveLoop { CountedLoop, DrainingLoop, PollingLoop };

// Leading characters of a manufacturer text, of which the first `compared` must agree
// (letters in any case).
struct ManufacturerPrefix {
  const char* text;
  size_t compared;
};

struct AdapterFamily {
  CapiVendorKind kind;
  ManufacturerPrefix prefixes[2];  // unused ones are null
  USHORT dataBlocks;               // the data block count registered for the family
  const char* displayName;         // shown in "ISDN-Interface started for <name> !"
  ReceiveLoop loop;
};

// One row per family, indexed by CapiVendorKind; the manufacturer texts are tried in
// row order.
extern const AdapterFamily AdapterFamilies[5];

// The row of a family; a value that is no family gives the Unrecognised row.
const AdapterFamily& FamilyOf(ULONG vendor);
// The adapter family a manufacturer text names.
CapiVendorKind FindCapiVendor(const char* manufacturer);
