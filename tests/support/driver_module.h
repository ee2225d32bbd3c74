// A driver module loaded by its file, as the program loads the module "CAPI", with its
// eleven entry points bound by name.
#pragma once

#include <dlfcn.h>

#include <string>

#include "wire/driver.h"

namespace harness {

// "" when the module at path loaded and exports all eleven entry points; otherwise why
// not. The module stays loaded for the rest of the process.
inline std::string LoadDriverModule(const char* path, CapiDriverEntries* entries) {
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return dlerror();
  int missing =
      BindCapiDriverEntries(entries, [module](const char* name) { return dlsym(module, name); });
  return missing == 0 ? "" : std::to_string(missing) + " entry points missing in " + path;
}

}  // namespace harness
