// Call monitor: the LISTEN_REQ, and a call line or a response for every received message.
#include "capi/call_monitor.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/callevents.h"
#include "base/eventlog.h"
#include "base/options.h"
#include "capi/binding.h"
#include "capi/messages.h"
#include "capi/registration.h"
#include "clock/waits.h"
#include "phonebook/phonebook.h"
#include "text/json.h"
#include "text/say.h"
#include "text/visible.h"
#include "wire/capi_wire.h"

namespace {

// The longest phone book name: a line is read 258 bytes at a time, its line feed
// counted, and the name follows the semicolon.
constexpr size_t kLongestName = 257;
constexpr size_t kLongestNumber = CAPI_NUMBER_FIELD_SIZE - 2;
constexpr char kExtensionOpen[] = " (ext ";

// The longest calling number as shown, every byte a control character written as \xHH.
constexpr size_t kLongestShownNumber = 4 * kLongestNumber;

// Caller part of the line for the CONNECT_IND being handled: a whole name and the
// longest extension fit, so nothing is cut. Written and read by the pump thread alone.
char CallerDisplayName[kLongestName + sizeof kExtensionOpen - 1 + kLongestShownNumber + 2];

// Display name of the called EAZ/MSN. The table names digits 0 to 9; the four bits of
// the EAZ byte can say up to 15, which is named the way the presets name the digits.
// A CONNECT_IND too short to carry its EAZ byte still reports its call, with "?" for
// the digit: naming some real EAZ/MSN would be a guess.
const char* CalledName(int eaz, char* buffer, size_t size) {
  if (eaz < 0) {
    std::snprintf(buffer, size, "EAZ/MSN ?");
    return buffer;
  }
  int digit = eaz & 0x0F;
  if (digit < 10) return MsnNameTable[digit];
  std::snprintf(buffer, size, "EAZ/MSN %d", digit);
  return buffer;
}

using Clock = std::chrono::steady_clock;

// A reported call until its DISCONNECT_IND: what its end event needs. A driver that never
// ends its calls cannot fill the table: when it is full the oldest call is given up.
struct RingingCall {
  bool used;
  USHORT plci;
  long long id;
  Clock::time_point rang;
};
constexpr size_t kMostRingingCalls = 64;
// Written and read by the pump thread alone.
RingingCall RingingCalls[kMostRingingCalls];
// The id of the last reported call of this run (the first is 1); pump thread alone.
long long LastCallId;

// The DISCONNECT_IND's Info word as a reader of the feed wants it: the network's clearing
// cause 26 (non-selected user clearing) or CAPI 2.0's "another application got the call"
// mean another telephone took the call; cause 16 (normal call clearing) that the caller
// gave up while it rang; anything else says nothing sure.
const char* Outcome(int info) {
  switch (info) {
    case 0x349A:
    case 0x3304:
      return "answered elsewhere";
    case 0x3490:
      return "caller hung up";
    default:
      return "unknown";
  }
}

// Tells the feed that call ended, and forgets it; info -1 when the driver said nothing.
void EndCall(RingingCall* call, int info) {
  call->used = false;
  if (!CallEventsWanted()) return;
  DATETIME now;
  DosGetDateTime(&now);
  char time[40];
  FormatIsoTime(now, 0, time);
  long long rang =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - call->rang).count();
  std::string json = "{\"event\":\"end\"";
  AppendJsonKey(&json, "id");
  json += std::to_string(call->id);
  AppendJsonKey(&json, "time");
  AppendJsonString(&json, time);
  AppendJsonKey(&json, "outcome");
  AppendJsonString(&json, Outcome(info));
  AppendJsonKey(&json, "rang_ms");
  json += std::to_string(rang);
  PostCallEvent(call->id, json.data(), json.size());
}

// Keeps what the end of a call needs, for a CONNECT_IND that holds its PLCI.
void StartCall(const BYTE* message, ULONG length, long long id) {
  int plci = ReadPlci(message, length);
  if (plci < 0) return;
  RingingCall* free = nullptr;
  RingingCall* oldest = nullptr;
  for (RingingCall& call : RingingCalls) {
    // A PLCI rung again has ended without a word.
    if (call.used && call.plci == plci) EndCall(&call, -1);
    if (!call.used && free == nullptr) free = &call;
    if (call.used && (oldest == nullptr || call.id < oldest->id)) oldest = &call;
  }
  if (free == nullptr) {
    EndCall(oldest, -1);
    free = oldest;
  }
  *free = {true, static_cast<USHORT>(plci), id, Clock::now()};
}

void EndReportedCall(const BYTE* message, ULONG length) {
  int plci = ReadPlci(message, length);
  for (RingingCall& call : RingingCalls)
    if (call.used && call.plci == plci) EndCall(&call, ReadDisconnectInfo(message, length));
}

// The feed's ring event of the call whose line was just logged at now; extension, when
// not null, points into number and runs to its end.
void PostRing(long long id, const DATETIME& now, std::string_view number, const char* shownNumber,
              const PhoneBookEntry* entry, const char* extension, int eaz, const char* called,
              int service, const char* line) {
  char time[40];
  FormatIsoTime(now, 0, time);
  std::string json = "{\"event\":\"ring\"";
  AppendJsonKey(&json, "id");
  json += std::to_string(id);
  AppendJsonKey(&json, "time");
  AppendJsonString(&json, time);
  AppendJsonKey(&json, "number");
  AppendJsonString(&json, number);
  AppendJsonKey(&json, "shown");
  AppendJsonString(&json, shownNumber);
  AppendJsonKey(&json, "name");
  if (entry != nullptr)
    AppendJsonString(&json, entry->name);
  else
    json += "null";
  AppendJsonKey(&json, "extension");
  if (extension != nullptr)
    AppendJsonString(&json, number.substr(static_cast<size_t>(extension - number.data())));
  else
    json += "null";
  AppendJsonKey(&json, "eaz");
  json += eaz < 0 ? std::string("null") : std::to_string(eaz & 0x0F);
  AppendJsonKey(&json, "called");
  AppendJsonString(&json, called);
  AppendJsonKey(&json, "service");
  json += service < 0 ? std::string("null") : std::to_string(service);
  AppendJsonKey(&json, "line");
  AppendJsonString(&json, line);
  PostCallEvent(id, json.data(), json.size());
}

void ReportCall(const BYTE* message, ULONG length) {
  BYTE number[CAPI_NUMBER_FIELD_SIZE];
  ReadCallingPartyNumber(message, length, number);
  size_t count = CapiNumberToDigits(number);
  const char* digits = reinterpret_cast<const char*>(number);

  // The phone book matches the number as the network sent it, whole (a NUL byte in it
  // included); only what is shown of the number (the number itself or the extension
  // digits) has its control characters made visible. The names are the user's own text
  // and stay as written.
  char shown[kLongestShownNumber + 1];
  const char* extension = nullptr;
  const PhoneBookEntry* entry = LookupCaller(PhoneBookFile, digits, count);
  if (entry == nullptr) {
    ShowControlBytes(digits, count, shown, sizeof shown);
    std::snprintf(CallerDisplayName, sizeof CallerDisplayName, "%s", shown);
  } else {
    const char* star = std::strchr(entry->pattern, '*');
    if (star == nullptr) {
      std::snprintf(CallerDisplayName, sizeof CallerDisplayName, "%s", entry->name);
    } else {
      // A match puts the "*" no further in than the number is long; the clamp keeps
      // a faulty phone book from reading past the number.
      size_t p = static_cast<size_t>(star - entry->pattern);
      if (p > count) p = count;
      extension = digits + p;
      ShowControlBytes(extension, count - p, shown, sizeof shown);
      std::snprintf(CallerDisplayName, sizeof CallerDisplayName, "%s%s%s)", entry->name,
                    kExtensionOpen, shown);
    }
  }

  char calledBuffer[16];
  int eaz = ReadCalledEaz(message, length);
  const char* called = CalledName(eaz, calledBuffer, sizeof calledBuffer);
  char line[sizeof CallerDisplayName + sizeof " calling " + sizeof MsnNameTable[0]];
  std::snprintf(line, sizeof line, "%s calling %s", CallerDisplayName, called);
  DATETIME now;
  DosGetDateTime(&now);
  LogEventAt(line, 0, now);

  long long id = ++LastCallId;
  // First, so that a call this one pushes out has its end before this ring.
  StartCall(message, length, id);
  if (CallEventsWanted()) {
    char shownNumber[kLongestShownNumber + 1];
    ShowControlBytes(digits, count, shownNumber, sizeof shownNumber);
    PostRing(id, now, {digits, count}, shownNumber, entry, extension, eaz, called,
             ReadServiceIndicator(message, length), line);
  }

  // Some telephone systems need a pause after each reported call; the line is out first.
  if (IstecWorkaround) DosSleep(DesignedWaitMs(kIstecPauseMs));
}

void AnswerIndication(const BYTE* message, ULONG length) {
  USHORT applId = static_cast<USHORT>(ApplicationId.load());
  CapiMessage response;
  if (BuildIndicationResponse(&response, applId, message, length) != 0) return;
  CapiEntryPoints.API_PUT_MESSAGE(applId, DosFlatToSel(&response));
}

}  // namespace

void SendListenRequest() {
  USHORT eazMask = 0;
  for (int n = 0; n < 10; ++n)
    if (EazListenFlags[n] != 0) eazMask |= static_cast<USHORT>(1u << n);
  USHORT siMask = 0;
  for (int n = 0; n < 16; ++n)
    if (ServiceListenFlags[n] != 0) siMask |= static_cast<USHORT>(1u << n);

  USHORT applId = static_cast<USHORT>(ApplicationId.load());
  CapiMessage request;
  BuildListenRequest(&request, applId, eazMask, siMask);
  CapiEntryPoints.API_PUT_MESSAGE(applId, DosFlatToSel(&request));
}

void HandleCapiMessage(const BYTE* message, ULONG room) {
  if (message == nullptr) return;
  ULONG length = ReceivedLength(message, room);
  switch (CapiMessageCode(message, length)) {
    case CAPI_CONNECT_IND:
      ReportCall(message, length);
      return;
    case CAPI_DISCONNECT_IND:
      AnswerIndication(message, length);
      EndReportedCall(message, length);
      return;
    case CAPI_INFO_IND:
      AnswerIndication(message, length);
      return;
    case CAPI_LISTEN_CONF:
      // A refused LISTEN_REQ leaves the monitor deaf; the console and the pipe stay as
      // they always were, so the admin is told on standard error.
      if (USHORT info = ReadListenInfo(message, length); info != 0)
        SayDiagnostic("monitor",
                      "the driver refused the LISTEN_REQ (Info 0x%04X): no call will be reported",
                      info);
      return;
    default:
      return;
  }
}

size_t CapiNumberToDigits(BYTE* buffer) {
  size_t length = buffer[0];
  size_t start = CallingNumberDigitsStart(buffer + 1, length);
  size_t count = length - start;
  if (count > 0) std::memmove(buffer, buffer + 1 + start, count);
  buffer[count] = 0;
  return count;
}
