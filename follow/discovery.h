// Home Assistant's MQTT device discovery of one followed monitor: a device with an event
// entity for its calls and a "Last caller" sensor, available while the follower follows
// a live monitor.
#pragma once

#include <string>

// The id of the device (letters, digits and '_' only) of the topic level name, a
// different one for each level: ringwatch_ISDN_2ECALLS for ISDN.CALLS, ringwatch_A_2BB
// for A%2BB (\PIPE\a+b).
std::string DiscoveryId(const std::string& level);
// <discoveryPrefix>/device/<id>/config.
std::string DiscoveryTopic(const std::string& discoveryPrefix, const std::string& level);
// The retained discovery message, with the follower's topics under topicPrefix.
std::string DiscoveryPayload(const std::string& level, const std::string& topicPrefix);
