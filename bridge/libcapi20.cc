// libcapi20, opened at run time: its entry points resolved into one table.
#include "bridge/libcapi20.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

// Written once by LoadCapi20 (under the connection's start lock); read by all.
constinit Capi20 Lib{};

namespace {

// 0 not tried, 1 usable, 2 failed.
constinit std::atomic<int> LibraryState{0};

// libcapi20 opens shm segments named CAPI20_shared... and ends the process when it
// cannot; this looks beforehand whether it will be able to.
bool SharedMemoryUsable() {
  if (access("/dev/shm", W_OK | X_OK) != 0) return false;
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return false;
  bool usable = true;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strncmp(name, "sem.", 4) == 0) name += 4;
    if (strncmp(name, "CAPI20_shared", 13) != 0) continue;
    char path[300];
    snprintf(path, sizeof path, "/dev/shm/%s", entry->d_name);
    if (access(path, R_OK | W_OK) != 0) usable = false;
  }
  closedir(dir);
  return usable;
}

template <typename Fn>
bool Resolve(void* library, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(dlsym(library, name));
  return *fn != nullptr;
}

}  // namespace

int LoadCapi20() {
  int state = LibraryState.load();
  if (state != 0) return state == 1 ? 0 : -1;
  void* library = SharedMemoryUsable() ? dlopen("libcapi20.so.3", RTLD_NOW | RTLD_LOCAL) : nullptr;
  bool found = library != nullptr;
  found = found && Resolve(library, "capi20ext_set_tracelevel", &Lib.setTraceLevel);
  found = found && Resolve(library, "capi20_isinstalled", &Lib.isInstalled);
  found = found && Resolve(library, "capi20_register", &Lib.registerApp);
  found = found && Resolve(library, "capi20_release", &Lib.release);
  found = found && Resolve(library, "capi20_put_message", &Lib.putMessage);
  found = found && Resolve(library, "capi20_get_message", &Lib.getMessage);
  found = found && Resolve(library, "capi20_fileno", &Lib.fileNo);
  found = found && Resolve(library, "capi20_get_manufacturer", &Lib.getManufacturer);
  found = found && Resolve(library, "capi20_get_version", &Lib.getVersion);
  found = found && Resolve(library, "capi20_get_serial_number", &Lib.getSerialNumber);
  found = found && Resolve(library, "capi20_get_profile", &Lib.getProfile);
  if (!found) {
    LibraryState.store(2);
    return -1;
  }
  // Its default trace goes to standard error, which is the monitor's console.
  Lib.setTraceLevel(0);
  LibraryState.store(1);
  return 0;
}

void DescribeSharedSegment(char* out, size_t size) {
  snprintf(out, size, "libcapi20 has no shared segment in /dev/shm");
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    if (strncmp(entry->d_name, "CAPI20_shared_memory", 20) != 0) continue;
    char path[300];
    snprintf(path, sizeof path, "/dev/shm/%s", entry->d_name);
    struct stat status;
    if (lstat(path, &status) != 0) continue;
    // Any local user who can write it can take every application id in it for good.
    snprintf(out, size, "libcapi20's shared segment %s: %lld bytes, owner uid %u, mode %04o%s",
             path, static_cast<long long>(status.st_size), static_cast<unsigned>(status.st_uid),
             static_cast<unsigned>(status.st_mode & 07777),
             status.st_mode & (S_IWGRP | S_IWOTH) ? ", writable by other users" : "");
    break;
  }
  closedir(dir);
}
