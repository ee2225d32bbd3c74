// Binding the driver module "CAPI": its eleven entry points, resolved by name.
#include "capi/binding.h"

// Written once by LoadCapiEntryPoints on the main thread before any other thread runs.
CapiEntryPointTable CapiEntryPoints;

int LoadCapiEntryPoints() {
  char failName[260] = "";
  if (DosLoadModule(failName, sizeof failName, "CAPI", &CapiEntryPoints.module) != NO_ERROR)
    return -1;
  return BindCapiDriverEntries(&CapiEntryPoints, [](const char* name) {
    PFN found = nullptr;
    return DosQueryProcAddr(CapiEntryPoints.module, 0, name, &found) == NO_ERROR ? found : nullptr;
  });
}
