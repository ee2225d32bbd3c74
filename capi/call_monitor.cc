// Call monitor: the LISTEN_REQ, and a call line or a response for every received message.
#include "capi/call_monitor.h"

#include <cstdio>
#include <cstring>

#include "base/eventlog.h"
#include "base/options.h"
#include "capi/binding.h"
#include "capi/messages.h"
#include "capi/registration.h"
#include "clock/waits.h"
#include "phonebook/phonebook.h"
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

void ReportCall(const BYTE* message, ULONG length) {
  BYTE number[CAPI_NUMBER_FIELD_SIZE];
  ReadCallingPartyNumber(message, length, number);
  CapiNumberToDigits(number);
  const char* digits = reinterpret_cast<const char*>(number);

  // The phone book matches the number as the network sent it; only what is shown of the
  // number (the number itself or the extension digits) has its control characters made
  // visible. The names are the user's own text and stay as written.
  char shown[kLongestShownNumber + 1];
  const PhoneBookEntry* entry = LookupCaller(PhoneBookFile, digits);
  if (entry == nullptr) {
    ShowControlCharacters(digits, shown, sizeof shown);
    std::snprintf(CallerDisplayName, sizeof CallerDisplayName, "%s", shown);
  } else {
    const char* star = std::strchr(entry->pattern, '*');
    if (star == nullptr) {
      std::snprintf(CallerDisplayName, sizeof CallerDisplayName, "%s", entry->name);
    } else {
      // A match puts the "*" no further in than the number is long; the clamp keeps
      // a faulty phone book from reading past the number.
      size_t p = static_cast<size_t>(star - entry->pattern);
      size_t count = std::strlen(digits);
      ShowControlCharacters(digits + (p < count ? p : count), shown, sizeof shown);
      std::snprintf(CallerDisplayName, sizeof CallerDisplayName, "%s%s%s)", entry->name,
                    kExtensionOpen, shown);
    }
  }

  char calledBuffer[16];
  const char* called =
      CalledName(ReadCalledEaz(message, length), calledBuffer, sizeof calledBuffer);
  char line[sizeof CallerDisplayName + sizeof " calling " + sizeof MsnNameTable[0]];
  std::snprintf(line, sizeof line, "%s calling %s", CallerDisplayName, called);
  PostLogLine(line, 0);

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
    case CAPI_INFO_IND:
      AnswerIndication(message, length);
      return;
    default:
      return;
  }
}

void CapiNumberToDigits(BYTE* buffer) {
  size_t length = buffer[0];
  size_t start = CallingNumberDigitsStart(buffer + 1, length);
  size_t count = length - start;
  if (count > 0) std::memmove(buffer, buffer + 1 + start, count);
  buffer[count] = 0;
}
