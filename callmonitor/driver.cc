// The call-monitor driver on the kit: RINGWATCH_CALLMONITOR names the box, the kit's keeper
// holds the connection, and each line the box sends becomes a call, its end, or nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "callmonitor/callmonitor.h"
#include "clock/waits.h"
#include "kit/keeper.h"
#include "kit/kit.h"
#include "text/say.h"

namespace {

constexpr char kPart[] = "callmonitor";
// How a call ended: another terminal answered (cause 26), or the caller gave up (16).
constexpr uint16_t kAnsweredElsewhere = 0x349A;
constexpr uint16_t kCallerHungUp = 0x3490;
// Shown of a line passed over, at most.
constexpr size_t kShownOfLine = 80;

// The box to connect to, read from RINGWATCH_CALLMONITOR at every preparation (only while
// no registration runs, by the application's thread). complained holds the last value
// said to be bad, so that it is said once.
struct Box {
  KitKeeper keeper{};
  char complained[300] = "";
  bool unsetSaid = false;
};
constinit Box Target;

// The reading, by the keeper's thread alone: the splitter, and the lines passed over
// since they were last said (the last of them kept to be shown).
struct Reading {
  CallMonitorSplitter splitter;
  uint64_t passedOver = 0;
  uint64_t lastSaidMs = 0;
  bool saidOnce = false;
  char lastPassedOver[4 * kShownOfLine + 1] = "";
};
constinit Reading Read;

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Counts a line passed over (null: one longer than any real line) and says so when the
// last saying is a minute ago.
void PassOver(const char* line, size_t length) {
  Read.passedOver++;
  if (line == nullptr) {
    snprintf(Read.lastPassedOver, sizeof Read.lastPassedOver, "(a line of more than %zu bytes)",
             kCallMonitorMaxLine);
  } else {
    // A NUL byte would end the text early: written in its visible form here, the other
    // control bytes by SayDiagnostic.
    size_t at = 0;
    for (size_t i = 0; i < length && i < kShownOfLine; i++) {
      if (line[i] != '\0') {
        Read.lastPassedOver[at++] = line[i];
        continue;
      }
      memcpy(Read.lastPassedOver + at, "\\x00", 4);
      at += 4;
    }
    Read.lastPassedOver[at] = '\0';
  }
  uint64_t now = NowMs();
  if (Read.saidOnce && now - Read.lastSaidMs < DesignedWaitMs(kCallMonitorPassedOverSayMs)) return;
  SayDiagnostic(kPart, "passed over %llu line%s that %s no call monitor line, the last: \"%s\"",
                static_cast<unsigned long long>(Read.passedOver), Read.passedOver == 1 ? "" : "s",
                Read.passedOver == 1 ? "is" : "are", Read.lastPassedOver);
  Read.passedOver = 0;
  Read.saidOnce = true;
  Read.lastSaidMs = now;
}

// Tells the kit; while its queue is full the reader waits (and reads nothing more, so the
// box is held up by TCP rather than a call lost). Gives up only when the registration ends.
template <typename Tell>
void TellKit(Tell tell) {
  while (tell() == KitFull)
    if (!KitWaitForRoom(DesignedWaitMs(kCallMonitorRoomWaitMs)) && KitApplId() == 0) return;
}

int TakeLine(const char* line, size_t length, void* context) {
  (void)context;
  if (line == nullptr) {
    PassOver(nullptr, 0);
    return 0;
  }
  CallMonitorLine read;
  switch (ReadCallMonitorLine(line, length, &read)) {
    case CallMonitorRing: {
      uint8_t calling[256];
      size_t callingLength = KitDialledNumber(reinterpret_cast<const uint8_t*>(read.caller),
                                              read.callerLength, calling);
      KitRing ring = {read.id,
                      calling,
                      callingLength,
                      reinterpret_cast<const uint8_t*>(read.called),
                      read.calledLength,
                      1,  // telephony: the call monitor tells no other service
                      0};
      TellKit([&] { return KitCallRang(&ring); });
      return 0;
    }
    case CallMonitorConnect:
      TellKit([&] { return KitCallEnded(read.id, kAnsweredElsewhere); });
      return 0;
    case CallMonitorDisconnect:
      TellKit([&] { return KitCallEnded(read.id, kCallerHungUp); });
      return 0;
    case CallMonitorCall:
      return 0;
    case CallMonitorPassedOver:
      PassOver(line, length);
      return 0;
  }
  return 0;
}

void Connected() {
  // The box numbers its calls afresh after a reboot; a line cut by the loss is no line.
  KitForgetCalls();
  Read.splitter = CallMonitorSplitter{};
}

int Received(const uint8_t* bytes, size_t length, char* why, size_t whySize) {
  (void)why;
  (void)whySize;
  KitBeginBatch();
  int stopped = SplitCallMonitorLines(&Read.splitter, bytes, length, TakeLine, nullptr);
  KitEndBatch();
  return stopped;
}

int Prepare() {
  const char* value = getenv("RINGWATCH_CALLMONITOR");
  if (value == nullptr || value[0] == '\0') {
    if (!Target.unsetSaid)
      SayDiagnostic(kPart, "RINGWATCH_CALLMONITOR is not set; it names the router: HOST[:PORT]");
    Target.unsetSaid = true;
    return -1;
  }
  char why[160];
  if (KitParseHostPort(value, kCallMonitorPort, &Target.keeper, why, sizeof why) != 0) {
    if (strncmp(Target.complained, value, sizeof Target.complained) != 0)
      SayDiagnostic(kPart, "RINGWATCH_CALLMONITOR=\"%.200s\": %s", value, why);
    snprintf(Target.complained, sizeof Target.complained, "%s", value);
    return -1;
  }
  Target.keeper.part = kPart;
  Target.keeper.connected = Connected;
  Target.keeper.received = Received;
  return 0;
}

void Start(unsigned, unsigned, unsigned) {
  Read = Reading{};
  if (KitKeeperStart(&Target.keeper) != 0)
    SayDiagnostic(kPart, "cannot start the connection to the call monitor");
}

int Manufacturer(char* out, size_t size) {
  snprintf(out, size, "ringwatch call monitor driver");
  return 0;
}

int Version(char* out, size_t size) {
  snprintf(out, size, "1.1/1.0");
  return 0;
}

int Serial(char* out, size_t size) {
  snprintf(out, size, "0");
  return 0;
}

}  // namespace

const KitDriver kKitDriver = {kPart,   Prepare, Start,   KitKeeperStop, Manufacturer,
                              Version, Serial,  nullptr, nullptr};
