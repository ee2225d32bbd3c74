// Home Assistant's device discovery: one retained message names the device, its call
// event entity and its last-caller sensor, with Home Assistant's own key names.
#include "follow/discovery.h"

#include "base/options.h"
#include "text/json.h"

namespace {

void AppendText(std::string* json, const char* key, const std::string& value) {
  AppendJsonKey(json, key);
  AppendJsonString(json, value);
}

// Opens the component uniqueId (its own id too) with the keys every one has; the caller
// adds its own keys and the closing brace.
void AppendComponent(std::string* json, const std::string& uniqueId, const char* platform,
                     const char* name, const std::string& stateTopic) {
  AppendJsonKey(json, uniqueId);
  *json += "{";
  AppendText(json, "platform", platform);
  AppendText(json, "name", name);
  AppendText(json, "unique_id", uniqueId);
  AppendText(json, "state_topic", stateTopic);
  AppendText(json, "icon", "mdi:phone-incoming");
}

}  // namespace

std::string DiscoveryId(const std::string& level) {
  // One-to-one, as the level is, in the characters Home Assistant allows in an id: every
  // byte of the socket name but letters and digits becomes '_' and its hex value. The
  // level has written the other bytes as %XX already, which only loses its '%'.
  static const char kHex[] = "0123456789ABCDEF";
  std::string id = "ringwatch_";
  for (char c : level) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      id += c;
    } else if (c == '%') {
      id += '_';
    } else {
      auto byte = static_cast<unsigned char>(c);
      id += '_';
      id += kHex[byte >> 4];
      id += kHex[byte & 0x0F];
    }
  }
  return id;
}

std::string DiscoveryTopic(const std::string& discoveryPrefix, const std::string& level) {
  return discoveryPrefix + "/device/" + DiscoveryId(level) + "/config";
}

std::string DiscoveryPayload(const std::string& level, const std::string& topicPrefix) {
  std::string id = DiscoveryId(level);
  std::string json = "{";
  AppendJsonKey(&json, "device");
  json += "{";
  AppendJsonKey(&json, "identifiers");
  json += "[";
  AppendJsonString(&json, id);
  json += "]";
  AppendText(&json, "name", "ringwatch " + level);
  AppendText(&json, "manufacturer", "ringwatch");
  AppendText(&json, "model", ProgramTitle);
  AppendText(&json, "sw_version", ProgramVersion);
  json += "}";
  AppendJsonKey(&json, "origin");
  json += "{";
  AppendText(&json, "name", "ringwatch-follow");
  AppendText(&json, "sw_version", ProgramVersion);
  json += "}";
  // Shared by both components: they are there while a live monitor is followed.
  AppendText(&json, "availability_topic", topicPrefix + "/status");
  AppendText(&json, "payload_available", "online");
  AppendText(&json, "payload_not_available", "offline");
  AppendJsonKey(&json, "qos");
  json += "1";
  AppendJsonKey(&json, "components");
  json += "{";
  AppendComponent(&json, id + "_call", "event", "Call", topicPrefix + "/event");
  AppendJsonKey(&json, "event_types");
  json += "[\"ring\",\"missed\",\"answered elsewhere\"]";
  json += "}";
  AppendComponent(&json, id + "_last_caller", "sensor", "Last caller",
                  topicPrefix + "/last_caller");
  AppendText(&json, "json_attributes_topic", topicPrefix + "/last_caller/attributes");
  json += "}}}";
  return json;
}
