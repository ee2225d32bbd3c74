// Fuzz target: the call monitor's line format. The input is a byte stream as a box sends
// it; its first byte sets the size of the pieces it arrives in. Every line is cut the same
// whatever the pieces, is never longer than the longest line, and what a line is read as
// lies inside it and holds to the form's limits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "callmonitor/callmonitor.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

int Collect(const char* line, size_t length, void* context) {
  auto* lines = static_cast<std::vector<std::string>*>(context);
  if (line == nullptr) {
    lines->push_back("<overlong>");
    return 0;
  }
  Check(length <= kCallMonitorMaxLine);
  lines->emplace_back(line, length);

  CallMonitorLine read;
  CallMonitorEvent event = ReadCallMonitorLine(line, length, &read);
  Check(event == read.event);
  if (event == CallMonitorRing) {
    Check(read.caller >= line && read.caller + read.callerLength <= line + length);
    Check(read.called >= line && read.called + read.calledLength <= line + length);
    Check(read.callerLength <= 254);
    // One trailing '#' is taken off: one left was followed by another.
    Check(read.callerLength == 0 || read.caller[read.callerLength - 1] != '#' ||
          read.caller[read.callerLength] == '#');
    Check(memchr(read.caller, ';', read.callerLength) == nullptr);
  } else {
    Check(read.caller == nullptr && read.callerLength == 0);
  }
  Check(event == CallMonitorPassedOver || read.id <= 999999999u);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 64;
  data++;
  size--;

  static CallMonitorSplitter whole, pieces;
  whole = CallMonitorSplitter{};
  pieces = CallMonitorSplitter{};
  std::vector<std::string> atOnce, inPieces;
  SplitCallMonitorLines(&whole, data, size, Collect, &atOnce);
  for (size_t at = 0; at < size; at += piece)
    SplitCallMonitorLines(&pieces, data + at, size - at < piece ? size - at : piece, Collect,
                          &inPieces);
  Check(atOnce == inPieces);
  Check(whole.length == pieces.length && whole.overlong == pieces.overlong);
  return 0;
}
