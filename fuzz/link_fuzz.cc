// Any bytes through what the bridge decides on its own about a remote connection: as a
// received stream cut into frames (first byte: the framing), as libcapi20's configuration
// text, and as a controller list. Whole frames must lie within what was received and
// carry a sane message; nothing may be read outside the input.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  LinkFraming framing = data[0] & 1 ? LinkFritzbox : LinkRcapi;
  // An exact copy, so that a read past the received bytes is seen.
  std::vector<uint8_t> stream(data + 1, data + size);
  size_t at = 0;
  for (;;) {
    size_t needed = 0, messageAt = 0;
    char why[160];
    const uint8_t* head = stream.data() + at;
    size_t left = stream.size() - at;
    FrameState state = CheckFrame(framing, head, left, &needed, &messageAt, why, sizeof why);
    if (state == FrameBad) break;
    if (state == FramePartial) {
      if (needed <= left) abort();  // a frame that is there must be judged
      break;
    }
    size_t message = needed - messageAt;
    if (needed > left || message < 8 || message > kLinkMaxMessage) abort();
    if (static_cast<size_t>(head[messageAt] | head[messageAt + 1] << 8) > message) abort();
    at += needed;
  }

  LinkConfig config;
  char why[200];
  if (ParseCapiConfig(reinterpret_cast<const char*>(data), size, &config, why, sizeof why) == 0 &&
      config.framing != LinkLocal &&
      (config.host[0] == '\0' || config.port == 0 || config.port > 65535))
    abort();

  std::string list(reinterpret_cast<const char*>(data), size);
  uint8_t controllers[kLinkMaxControllers];
  int count = 0;
  if (ParseControllerList(list.c_str(), controllers, &count, why, sizeof why) == 0) {
    if (count < 1 || count > kLinkMaxControllers) abort();
    for (int i = 0; i < count; i++)
      if (controllers[i] < 1 || controllers[i] > kLinkMaxControllers) abort();
  }
  return 0;
}
