// Fuzz target: arbitrary bytes as a received message through HandleCapiMessage, read
// within the room it is given, every response checked against the indication it answers.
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
  // The message lies in memory exactly as far as the room the monitor is given, so a read
  // past the room is caught by the sanitizer; its Total length says what it likes.
  std::vector<uint8_t> message(data, data + size);
  uint8_t none = 0;
  const uint8_t* at = size > 0 ? message.data() : &none;

  InstallDriverDouble();
  HandleCapiMessage(at, static_cast<ULONG>(size));

  // What may be read is the shorter of the Total length and the room.
  size_t claimed = size >= 2 ? (message[0] | (message[1] << 8)) : 0;
  size_t length = claimed < size ? claimed : size;
  std::vector<std::vector<uint8_t>> puts = DriverPutMessages();
  uint16_t code = length >= 6 ? message[4] | (message[5] << 8) : 0;
  bool answers = (code == CAPI_DISCONNECT_IND || code == CAPI_INFO_IND) && length >= 10;
  if (puts.size() != (answers ? 1u : 0u)) std::abort();
  for (const std::vector<uint8_t>& put : puts) {
    const uint8_t expected[10] = {10, 0,          1,          0,          message[4],
                                  3,  message[6], message[7], message[8], message[9]};
    if (put.size() != 10 || std::memcmp(put.data(), expected, 10) != 0) std::abort();
  }
  return 0;
}
