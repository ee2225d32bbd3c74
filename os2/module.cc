// Module loading: a module name NAME is the shared object NAME.so on a search path.
#include "os2/os2.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <sys/stat.h>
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

// Whether path is a plain file that holds an ELF header of this machine's class, its
// whole program header table and every segment to be loaded. The loader maps what the
// headers name without checking that the file holds it, so a file cut short makes it
// fault (SIGBUS) instead of failing; and a FIFO would hold the open for ever.
bool IsWholeElfFile(const char* path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  ElfW(Ehdr) header{};
  bool whole = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
               pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
               std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
               header.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) &&
               header.e_phentsize == sizeof(ElfW(Phdr)) && header.e_phnum > 0;
  uint64_t size = static_cast<uint64_t>(info.st_size);
  uint64_t tableSize = static_cast<uint64_t>(header.e_phnum) * sizeof(ElfW(Phdr));
  whole = whole && header.e_phoff <= size && tableSize <= size - header.e_phoff;
  for (ElfW(Half) i = 0; whole && i < header.e_phnum; i++) {
    ElfW(Phdr) segment;
    off_t at = static_cast<off_t>(header.e_phoff + i * sizeof segment);
    whole = pread(fd, &segment, sizeof segment, at) == static_cast<ssize_t>(sizeof segment) &&
            (segment.p_type != PT_LOAD ||
             (segment.p_offset <= size && segment.p_filesz <= size - segment.p_offset));
  }
  close(fd);
  return whole;
}

void* OpenIn(const std::string& directory, const std::string& file) {
  if (directory.empty()) return nullptr;
  std::string path = directory + "/" + file;
  if (!IsWholeElfFile(path.c_str())) return nullptr;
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
