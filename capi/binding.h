// Binding the driver module "CAPI": the table of its eleven entry points.
#pragma once

#include "os2/os2.h"
#include "wire/driver.h"

// The bound driver: filled once by LoadCapiEntryPoints. Tests put a double's
// functions here in place of a loaded module.
struct CapiEntryPointTable {
  HMODULE module;
  ApiRegisterFn API_REGISTER;
  ApiReleaseFn API_RELEASE;
  ApiGetMessageFn API_GET_MESSAGE;
  ApiPutMessageFn API_PUT_MESSAGE;
  ApiGetManufacturerFn API_GET_MANUFACTURER;
  ApiGetVersionFn API_GET_VERSION;
  ApiInstalledFn API_INSTALLED;
  ApiGetSerialNumberFn API_GET_SERIAL_NUMBER;
  ApiSetSignalFn API_SET_SIGNAL;
  ApiManufacturerFn API_MANUFACTURER;
  ApiGetAddressModeFn API_GET_ADDRESSMODE;
};
extern CapiEntryPointTable CapiEntryPoints;

// Loads the module "CAPI" and resolves its eleven entry points; 0 when all were found.
int LoadCapiEntryPoints();
