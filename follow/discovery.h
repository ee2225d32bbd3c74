// Home Assistant's MQTT device discovery of one followed monitor: a device with an event
// entity for its calls and a "Last caller" sensor, available while the follower follows
// a live monitor.
#pragma once

#include <string>

// The id of the device (letters, digits, '_' and '-' only) of the topic level name.
std::string DiscoveryId(const std::string& level);
// <discoveryPrefix>/device/<id>/config.
std::string DiscoveryTopic(const std::string& discoveryPrefix, const std::string& level);
// The retained discovery message, with the follower's topics under topicPrefix.
std::string DiscoveryPayload(const std::string& level, const std::string& topicPrefix);
