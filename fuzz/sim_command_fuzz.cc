// Fuzz target: any text as command lines of the simulated adapter (SimRunCommand), as a
// script or the control socket hands them over, with every message queued then fetched.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os2/os2.h"
#include "sim/sim.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A registered application with the driver's own buffer, and the driver stopping, so
  // that "wait" and "listening" end at once instead of holding the fuzzer.
  pthread_mutex_lock(&SimLock);
  if (SimOpenQueue(40, nullptr, 0) != 0) std::abort();
  SimApplId = 1;
  SimStopping = true;
  pthread_mutex_unlock(&SimLock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pthread_mutex_lock(&SimLock);
  SimResetLine();
  // Listening to everything, so that a ring is reported and its message built.
  SimListen(0xFFFF, 0xFFFF, 0);
  pthread_mutex_unlock(&SimLock);

  std::string text(reinterpret_cast<const char*>(data), size);
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    line = line.c_str();  // a line is text: it ends at its first NUL
    char why[160];
    std::memset(why, 'x', sizeof why);
    int result = SimRunCommand(line.data(), why, sizeof why);
    if (result < 0 || result > 2) std::abort();
    if (result == 1 && std::memchr(why, '\0', sizeof why) == nullptr) std::abort();
    start = end + 1;
  }

  // Everything queued is delivered into tiled memory of the driver's own. Garbage
  // results, which deliver whatever address they were given, are left out.
  pthread_mutex_lock(&SimLock);
  SimSetGarbage(0, 0, 0);
  for (int fetch = 0; fetch < 64; fetch++) {
    CapiFarPointer address = 0;
    uint16_t result = SimGetMessage(&address);
    if (result == CAPI_NO_MESSAGE) break;
    if (result != 0 || address == 0) continue;
    const uint8_t* message = static_cast<const uint8_t*>(DosSelToFlat(address));
    if (message == nullptr || TiledMemoryRoom(address) < 2) std::abort();
  }
  pthread_mutex_unlock(&SimLock);
  return 0;
}
