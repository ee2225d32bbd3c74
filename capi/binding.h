// Binding the driver module "CAPI": the table of its eleven entry points.
#pragma once

#include "os2/os2.h"
#include "wire/driver.h"

// The bound driver: filled once by LoadCapiEntryPoints. Tests put a double's
// functions here in place of a loaded module.
struct CapiEntryPointTable : CapiDriverEntries {
  HMODULE module;
};
extern CapiEntryPointTable CapiEntryPoints;

// Loads the module "CAPI" and resolves its eleven entry points; 0 when all were found.
int LoadCapiEntryPoints();
