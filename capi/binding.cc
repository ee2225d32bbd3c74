// Binding the driver module "CAPI": its eleven entry points, resolved by name.
#include "capi/binding.h"

// Written once by LoadCapiEntryPoints on the main thread before any other thread runs.
CapiEntryPointTable CapiEntryPoints;

namespace {

APIRET Resolve(const char* name, PFN* entry) {
  return DosQueryProcAddr(CapiEntryPoints.module, 0, name, entry);
}

template <typename Fn>
APIRET Resolve(const char* name, Fn* entry) {
  PFN found = nullptr;
  APIRET rc = Resolve(name, &found);
  *entry = reinterpret_cast<Fn>(found);
  return rc;
}

}  // namespace

int LoadCapiEntryPoints() {
  char failName[260] = "";
  if (DosLoadModule(failName, sizeof failName, "CAPI", &CapiEntryPoints.module) != NO_ERROR)
    return -1;
  CapiEntryPointTable& t = CapiEntryPoints;
  // All eleven are asked for, also after one is missing.
  ULONG sum = 0;
  sum += Resolve("API_REGISTER", &t.API_REGISTER);
  sum += Resolve("API_RELEASE", &t.API_RELEASE);
  sum += Resolve("API_GET_MESSAGE", &t.API_GET_MESSAGE);
  sum += Resolve("API_PUT_MESSAGE", &t.API_PUT_MESSAGE);
  sum += Resolve("API_GET_MANUFACTURER", &t.API_GET_MANUFACTURER);
  sum += Resolve("API_GET_VERSION", &t.API_GET_VERSION);
  sum += Resolve("API_INSTALLED", &t.API_INSTALLED);
  sum += Resolve("API_GET_SERIAL_NUMBER", &t.API_GET_SERIAL_NUMBER);
  sum += Resolve("API_SET_SIGNAL", &t.API_SET_SIGNAL);
  sum += Resolve("API_MANUFACTURER", &t.API_MANUFACTURER);
  sum += Resolve("API_GET_ADDRESSMODE", &t.API_GET_ADDRESSMODE);
  return static_cast<int>(sum);
}
