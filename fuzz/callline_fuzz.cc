// Fuzz target: any bytes as a line of the event feed, through the follower's reader, its
// visible form, its parts of a ring and its JSON: no control character shown, valid
// UTF-8 in the JSON.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "follow/callline.h"
#include "follow/event.h"

namespace {

// A decoder of its own, as an oracle: true when text is well-formed UTF-8.
bool WellFormed(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80       ? 1
                    : lead >> 5 == 6  ? 2
                    : lead >> 4 == 14 ? 3
                    : lead >> 3 == 30 ? 4
                                      : 0;
    if (length == 0 || i + length > text.size()) return false;
    uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; k++) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if (next >> 6 != 2) return false;
      code = code << 6 | (next & 0x3F);
    }
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

bool HasControl(std::string_view text) {
  for (size_t i = 0; i < text.size(); i++) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::string shown;
  AppendVisible(&shown, line);
  if (HasControl(shown)) std::abort();
  FeedEvent event;
  if (ParseFeedEvent(line, &event) != 0 || event.kind != FeedEventKind::kRing) return 0;
  CallLine call;
  if (CallFromRing(event, &call) != 0) return 0;
  if (call.text != event.line || call.caller.size() > call.text.size()) std::abort();
  for (bool forHomeAssistant : {false, true}) {
    std::string json = CallJson(call, event, &event, "", forHomeAssistant);
    // JSON copies U+0080 to U+009F as characters (an escape would stand for a byte), so
    // only the C0 bytes and DEL must be gone from it.
    for (char c : json)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
    if (!WellFormed(json) || json.front() != '{' || json.back() != '}') std::abort();
  }
  return 0;
}
