// The CAPI 2.0 message codes that the bridge, its fake peer and its fuzz target speak:
// Command + 256 x Subcommand, read as one little-endian word at offset 4.
#pragma once

#include <cstdint>

constexpr uint16_t kListenReq20 = 0x8005;
constexpr uint16_t kListenConf20 = 0x8105;
constexpr uint16_t kConnectInd20 = 0x8202;
constexpr uint16_t kDisconnectInd20 = 0x8204;
constexpr uint16_t kInfoInd20 = 0x8208;
constexpr uint16_t kConnectResp20 = 0x8302;
constexpr uint16_t kDisconnectResp20 = 0x8304;
constexpr uint16_t kInfoResp20 = 0x8308;
