// Fuzz target: arbitrary bytes as a received message through HandleCapiMessage, every
// response checked against the indication it answers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "capi/binding.h"
#include "capi/family.h"
#include "capi/pump.h"
#include "capi/registration.h"
#include "tests/support/driver_double.h"
#include "capi/call_monitor.h"
#include "capi/messages.h"
#include "base/eventlog.h"
#include "base/options.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Call lines are written for every CONNECT_IND; they are not what is checked here.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  PresetOptions();
  ApplicationId = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The message lies in memory exactly as long as its Total length says (at least the
  // two bytes that say it), so a read past the Total length is caught by the sanitizer.
  size_t claimed = size >= 2 ? data[0] | (data[1] << 8) : 2;
  if (claimed < 2) claimed = 2;
  std::vector<uint8_t> message(claimed, 0xAA);
  std::memcpy(message.data(), data, size < claimed ? size : claimed);
  if (size < 2) message[0] = message[1] = 0;

  InstallDriverDouble();
  HandleCapiMessage(message.data());

  std::vector<std::vector<uint8_t>> puts = DriverPutMessages();
  uint16_t code = claimed >= 6 ? message[4] | (message[5] << 8) : 0;
  bool answers = code == CAPI_DISCONNECT_IND || code == CAPI_INFO_IND;
  if (puts.size() > (answers ? 1u : 0u)) std::abort();
  for (const std::vector<uint8_t>& put : puts) {
    const uint8_t expected[10] = {10, 0,          1,          0,          message[4],
                                  3,  message[6], message[7], message[8], message[9]};
    if (claimed < 10 || put.size() != 10 || std::memcmp(put.data(), expected, 10) != 0)
      std::abort();
  }
  return 0;
}
