// The call-monitor driver: a router's call monitor (TCP port 1012, one event a line, fields
// separated by ";") turned into CAPI 1.1 calls on the drivers' kit. This header is its
// line format, the part its tests and its fuzz target use.
#pragma once

#include <cstddef>
#include <cstdint>

// The port of the call monitor, and the longest line any box sends (longer ones are
// passed over whole).
constexpr unsigned kCallMonitorPort = 1012;
constexpr size_t kCallMonitorMaxLine = 512;
// Lines passed over are said at most this often; a reader held up by a full queue looks
// for a stop this often (both through DesignedWaitMs).
constexpr uint32_t kCallMonitorPassedOverSayMs = 60000;
constexpr uint32_t kCallMonitorRoomWaitMs = 1000;

enum CallMonitorEvent {
  CallMonitorPassedOver = 0,  // not one of the four forms
  CallMonitorRing = 1,        // an incoming call
  CallMonitorCall = 2,        // an outgoing call: nothing to report
  CallMonitorConnect = 3,     // the call was answered
  CallMonitorDisconnect = 4,  // the call ended
};

// One line read: its event, the box's connection id, and for a RING the caller and the
// own number called (pointing into the line, a trailing '#' taken off; the caller empty
// when withheld).
struct CallMonitorLine {
  CallMonitorEvent event;
  uint32_t id;
  const char* caller;
  size_t callerLength;
  const char* called;
  size_t calledLength;
};

// Reads one line (length bytes, without its line end). A line of another form, a field
// that is not what the form says, or a caller longer than a CONNECT_IND holds gives
// CallMonitorPassedOver.
CallMonitorEvent ReadCallMonitorLine(const char* line, size_t length, CallMonitorLine* read);

// Cuts a byte stream into lines (LF, a CR before it taken off). A line longer than
// kCallMonitorMaxLine is passed over whole, up to its line feed.
struct CallMonitorSplitter {
  char line[kCallMonitorMaxLine] = {};
  size_t length = 0;
  bool overlong = false;
};
// Feeds bytes; calls take(line, length, context) for each whole line, and take(nullptr,
// 0, context) for each overlong one. Stops and returns nonzero when take does.
int SplitCallMonitorLines(CallMonitorSplitter* splitter, const uint8_t* bytes, size_t length,
                          int (*take)(const char* line, size_t length, void* context),
                          void* context);
