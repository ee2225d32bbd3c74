// Module loading: a module name NAME is the shared object NAME.so on a search path.
#include "os2/os2.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The directory of the running program, or empty when it cannot be told.
std::string ProgramDirectory() {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::string();
  path[length] = '\0';
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return std::string();
  return std::string(path, slash - path);
}

void* OpenIn(const std::string& directory, const std::string& file) {
  if (directory.empty()) return nullptr;
  std::string path = directory + "/" + file;
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

OS2API APIRET DosLoadModule(PSZ failName, ULONG failNameLength, PCSZ moduleName, HMODULE* module) {
  if (module == nullptr || moduleName == nullptr || moduleName[0] == '\0')
    return ERROR_INVALID_PARAMETER;
  *module = NULLHANDLE;
  // A module name is a name, never a path: a slash would let it escape the search path.
  if (std::strchr(moduleName, '/') != nullptr) return ERROR_INVALID_NAME;
  std::string file = std::string(moduleName) + ".so";
  void* handle = nullptr;
  if (const char* libpath = std::getenv("LIBPATH")) {
    std::string list(libpath);
    size_t start = 0;
    while (handle == nullptr && start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      handle = OpenIn(list.substr(start, end - start), file);
      start = end + 1;
    }
  }
  std::string programDirectory = ProgramDirectory();
  if (handle == nullptr) handle = OpenIn(programDirectory, file);
  if (handle == nullptr && !programDirectory.empty())
    handle = OpenIn(programDirectory + "/../lib/ringwatch", file);
  if (handle == nullptr) {
    if (failName != nullptr && failNameLength > 0)
      std::snprintf(failName, failNameLength, "%s", file.c_str());
    return ERROR_MOD_NOT_FOUND;
  }
  *module = reinterpret_cast<HMODULE>(handle);
  return NO_ERROR;
}

OS2API APIRET DosQueryProcAddr(HMODULE module, ULONG ordinal, PCSZ procName, PFN* proc) {
  if (proc == nullptr) return ERROR_INVALID_PARAMETER;
  *proc = nullptr;
  if (module == NULLHANDLE) return ERROR_INVALID_HANDLE;
  // Shared objects have no ordinals: entries are found by name only.
  if (procName == nullptr || ordinal != 0) return ERROR_PROC_NOT_FOUND;
  void* symbol = dlsym(reinterpret_cast<void*>(module), procName);
  if (symbol == nullptr) return ERROR_PROC_NOT_FOUND;
  *proc = reinterpret_cast<PFN>(symbol);
  return NO_ERROR;
}
