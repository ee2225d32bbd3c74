// The simulated line: what the application listens to, the calls rung in, their hang-up
// timer, and the commands that drive them.
//
// The command language is described once, in README.md ("The simulated adapter").
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/sim.h"

namespace {

// Runs script commands against a simulated ISDN line and turns them into CAPI messages in the
// application's queue. SimRunCommand splits a line into words and hands them to a Run function,
// which returns 0 when done, 1 with a text in why when refused, or 2 when a wait was cut short by
// the stop. SimListen stores the masks that decide whether a later ring is reported. A rung call
// keeps a slot in Calls until a disconnect command or the timer thread ends it, both through
// SendDisconnect. SimLock guards the calls, masks and counters they share.
struct Call {
  uint16_t plci;
  bool used;
  // Settled once, when the call is rung. A LISTEN_REQ that arrives later does not make an
  // unreported call known, so its end stays silent too.
  bool reported;      // its CONNECT_IND reached the application
  uint64_t hangupAt;  // monotonic ms when the call ends by itself, 0 = never
  uint16_t cause;     // the DISCONNECT_IND's Info word then
};

constexpr size_t kMaxCalls = 256;
// 24 hours in milliseconds, the upper limit for wait, listening and hangup.
constexpr uint32_t kMaxWaitMs = 86400000;
// How a call ends by itself (ring ... cause=): the network's clearing causes as CAPI 1.1
// gives them, 26 (non-selected user clearing) when another telephone answered, 16
// (normal call clearing) when the caller gave up.
constexpr uint16_t kCauseAnsweredElsewhere = 0x349A;
// The low byte of both values is the cause with bit 7 set: 16 is 0x10 and gives 0x90, 26 is 0x1A
// and gives 0x9A.
constexpr uint16_t kCauseCallerGaveUp = 0x3490;

// All under SimLock; cleared at registration and release.
constinit bool Listening;  // a LISTEN_REQ arrived: calls may be reported
constinit uint16_t EazMask;
constinit uint16_t SiMask;
constinit uint16_t NextNumber;  // message number of the next indication
constinit uint16_t NextPlci;    // where the search for a fresh PLCI starts
constinit Call Calls[kMaxCalls] = {};

// Written by SimStartTimerThread / SimStopTimerThread on the registering thread.
constinit pthread_t TimerThread;
constinit bool TimerThreadRunning;

// The 8-byte header of a message from the driver.
void PutHeader(uint8_t* bytes, size_t length, uint16_t code, uint16_t number) {
  WriteCapiWord(bytes, kCapiTotalLength, static_cast<uint16_t>(length));
  WriteCapiWord(bytes, kCapiApplId, SimApplId);
  WriteCapiWord(bytes, kCapiCode, code);
  WriteCapiWord(bytes, kCapiMessageNumber, number);
}

// Call it with SimLock held. The used test matters because a freed slot keeps its old PLCI, which
// must not match again.
Call* FindCall(uint16_t plci) {
  for (Call& call : Calls)
    if (call.used && call.plci == plci) return &call;
  return nullptr;
}

// Indications after the CONNECT_IND go where it went: nowhere for a call the
// application never heard of. A PLCI the line does not know is reported as asked.
bool Reaches(uint16_t plci) {
  Call* call = FindCall(plci);
  return call == nullptr || call->reported;
}

void SendDisconnect(uint16_t plci, uint16_t reason) {
  // Asked before the slot is freed: afterwards FindCall would find nothing, Reaches would take the
  // PLCI for an unknown one, and an unreported call would send an indication.
  bool reach = Reaches(plci);
  Call* call = FindCall(plci);
  // Freeing the slot also cancels the call's hang-up, since the timer skips unused slots, and
  // makes its PLCI available to the next ring.
  if (call != nullptr) call->used = false;
  if (!reach) return;
  uint8_t message[kCapiDisconnectIndLength];
  PutHeader(message, sizeof message, CAPI_DISCONNECT_IND, NextNumber++);
  WriteCapiWord(message, kCapiPlci, plci);
  WriteCapiWord(message, kCapiDisconnectInfo, reason);
  SimQueueMessage(message, sizeof message);
}

// Sleeps until the earliest hang-up, then scans all slots again after each wake-up, because calls
// may have come or gone meanwhile. Calls due at the same moment end one per pass, without a sleep
// between them.
void* RunTimer(void*) {
  pthread_mutex_lock(&SimLock);
  while (!SimStopping) {
    Call* next = nullptr;
    for (Call& call : Calls)
      if (call.used && call.hangupAt != 0 && (next == nullptr || call.hangupAt < next->hangupAt))
        next = &call;
    if (next == nullptr) {
      SimWaitUntil(UINT64_MAX);
    } else if (next->hangupAt <= SimNowMs()) {
      SendDisconnect(next->plci, next->cause);
    } else {
      SimWaitUntil(next->hangupAt);
    }
  }
  pthread_mutex_unlock(&SimLock);
  return nullptr;
}

// Formats the reason into why, cut to whySize, and returns 1, so that a command can refuse with a
// single return statement.
__attribute__((format(printf, 3, 4))) int Refuse(char* why, size_t whySize, const char* format,
                                                 ...) {
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(why, whySize, format, arguments);
  va_end(arguments);
  return 1;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number or 0x and hex digits, at most max.
bool ParseNumber(const char* text, uint32_t max, uint32_t* value) {
  // The base is fixed rather than left to strtoull, so a leading zero does not mean octal: 010 is
  // ten.
  int base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  // strtoull would also take blanks and signs.
  if (HexDigit(*text) < 0 || (base == 10 && (*text < '0' || *text > '9'))) return false;
  char* end = nullptr;
  unsigned long long parsed = strtoull(text, &end, base);
  // Trailing characters refuse the whole number, as in 12x. A number too large for strtoull comes
  // back as its largest value, which exceeds any 32-bit max and is refused here as well.
  if (*end != '\0' || parsed > max) return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

// Appends the bytes of one hex token ("A", "0A" or "0A0B...") to out; false when it is
// no hex or would pass room.
bool ParseHexToken(const char* text, uint8_t* out, size_t room, size_t* count) {
  size_t length = strlen(text);
  // A lone digit is accepted as a whole byte, but a longer token needs two digits per byte: A
  // gives 0x0A, 0A0B gives 0x0A and 0x0B, and 0A0 is refused.
  if (length == 0 || (length > 1 && length % 2 != 0)) return false;
  for (size_t i = 0; i < length; i += length == 1 ? 1 : 2) {
    int high = length == 1 ? 0 : HexDigit(text[i]);
    int low = HexDigit(text[length == 1 ? i : i + 1]);
    // Bytes stored before a bad digit stay in out and in count, so a caller must drop both when
    // this fails.
    if (high < 0 || low < 0 || *count >= room) return false;
    out[(*count)++] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

// A list of hex bytes separated by commas; an empty list gives no byte.
bool ParseHexList(char* text, uint8_t* out, size_t room, size_t* count) {
  *count = 0;
  if (*text == '\0') return true;
  for (char* item = text;;) {
    char* comma = strchr(item, ',');
    // Cuts the list in place so that the item ends here. An empty item is refused by
    // ParseHexToken: 81,0A gives two bytes, while a trailing comma as in 81, fails.
    if (comma != nullptr) *comma = '\0';
    if (!ParseHexToken(item, out, room, count)) return false;
    if (comma == nullptr) return true;
    item = comma + 1;
  }
}

// Splits line at blanks into words; words has room for all of them.
size_t SplitWords(char* line, char** words) {
  // The words point into line itself, whose blanks become terminators, so line must stay in place
  // while they are used.
  size_t count = 0;
  char* at = line;
  while (true) {
    while (*at == ' ' || *at == '\t') *at++ = '\0';
    if (*at == '\0') return count;
    words[count++] = at;
    while (*at != '\0' && *at != ' ' && *at != '\t') at++;
  }
}

// Splits "key=value"; value is null for a word without '='.
char* OptionValue(char* word) {
  // Cuts the word at its first equals sign, after which word holds the key alone. With reason=16
  // the caller compares reason and parses 16.
  char* equals = strchr(word, '=');
  if (equals == nullptr) return nullptr;
  *equals = '\0';
  return equals + 1;
}

int RunWait(char** words, size_t count, char* why, size_t whySize) {
  uint32_t ms = 0;
  if (count != 2 || !ParseNumber(words[1], kMaxWaitMs, &ms))
    return Refuse(why, whySize, "usage: wait MS");
  pthread_mutex_lock(&SimLock);
  // The end is fixed once and tested again after each wake-up, as SimWaitUntil can return early
  // when something else on the line changes.
  uint64_t until = SimNowMs() + ms;
  int stopping = 0;
  while (!stopping && SimNowMs() < until) stopping = SimWaitUntil(until);
  pthread_mutex_unlock(&SimLock);
  return stopping ? 2 : 0;
}

int RunListening(char** words, size_t count, char* why, size_t whySize) {
  uint32_t ms = 10000;
  if (count > 2 || (count == 2 && !ParseNumber(words[1], kMaxWaitMs, &ms)))
    return Refuse(why, whySize, "usage: listening [MS]");
  pthread_mutex_lock(&SimLock);
  // A LISTEN_REQ that came before the command ends the wait at once. With 0 ms the state is looked
  // at once, without sleeping.
  uint64_t until = SimNowMs() + ms;
  int stopping = 0;
  while (!stopping && !Listening && SimNowMs() < until) stopping = SimWaitUntil(until);
  bool listening = Listening;
  pthread_mutex_unlock(&SimLock);
  if (stopping) return 2;
  return listening ? 0 : Refuse(why, whySize, "no LISTEN_REQ within %u ms", ms);
}

int RunRing(char** words, size_t count, char* why, size_t whySize) {
  if (count < 2) return Refuse(why, whySize, "usage: ring NUMBER [eaz=E] [si=N] ...");
  const char* number = strcmp(words[1], "-") == 0 ? "" : words[1];
  uint8_t eaz = '1';
  uint32_t si = 1, hangup = 2000, plci = 0;
  uint16_t cause = kCauseCallerGaveUp;
  bool plciGiven = false;
  // Unless type= is given, the number field starts with this one byte. The option replaces it, and
  // an empty type= leaves no byte before the digits.
  uint8_t type[255] = {0x81};
  size_t typeLength = 1;
  for (size_t i = 2; i < count; i++) {
    char* value = OptionValue(words[i]);
    uint32_t parsed = 0;
    if (value == nullptr) return Refuse(why, whySize, "not an option: %.40s", words[i]);
    if (strcmp(words[i], "eaz") == 0) {
      // A lone digit is sent as its character, as drivers send it; 0xNN as it is.
      if (value[0] >= '0' && value[0] <= '9' && value[1] == '\0') {
        eaz = static_cast<uint8_t>(value[0]);
      } else if (value[0] == '0' && (value[1] == 'x' || value[1] == 'X') &&
                 ParseNumber(value, 0xFF, &parsed)) {
        eaz = static_cast<uint8_t>(parsed);
      } else {
        return Refuse(why, whySize, "bad eaz: %.40s", value);
      }
    } else if (strcmp(words[i], "si") == 0) {
      if (!ParseNumber(value, 0xFF, &si)) return Refuse(why, whySize, "bad si: %.40s", value);
    } else if (strcmp(words[i], "type") == 0) {
      if (!ParseHexList(value, type, sizeof type, &typeLength))
        return Refuse(why, whySize, "bad type: %.40s", value);
    } else if (strcmp(words[i], "plci") == 0) {
      if (!ParseNumber(value, 0xFFFF, &plci)) return Refuse(why, whySize, "bad plci: %.40s", value);
      plciGiven = true;
    } else if (strcmp(words[i], "hangup") == 0) {
      if (!ParseNumber(value, kMaxWaitMs, &hangup))
        return Refuse(why, whySize, "bad hangup: %.40s", value);
    } else if (strcmp(words[i], "cause") == 0) {
      if (strcmp(value, "elsewhere") == 0)
        cause = kCauseAnsweredElsewhere;
      else if (strcmp(value, "caller") == 0)
        cause = kCauseCallerGaveUp;
      else
        return Refuse(why, whySize, "bad cause: %.40s (elsewhere or caller)", value);
    } else {
      return Refuse(why, whySize, "unknown option: %.40s", words[i]);
    }
  }
  size_t digits = strlen(number);
  // Type bytes and digits share one length byte in the CONNECT_IND, so together they may reach
  // 255: with the single default byte, 254 digits still fit.
  if (typeLength + digits > 255) return Refuse(why, whySize, "number too long");

  pthread_mutex_lock(&SimLock);
  // Checked under the same hold of the lock that later fills the slot, so no other thread can take
  // the PLCI in between.
  if (plciGiven && FindCall(static_cast<uint16_t>(plci)) != nullptr) {
    pthread_mutex_unlock(&SimLock);
    return Refuse(why, whySize, "PLCI 0x%04X is in use", plci);
  }
  Call* call = nullptr;
  for (Call& slot : Calls)
    if (!slot.used) call = &slot;
  if (call == nullptr) {
    pthread_mutex_unlock(&SimLock);
    return Refuse(why, whySize, "too many calls");
  }
  if (!plciGiven) {
    // Fewer calls than PLCIs are ever open, so a free one is always found.
    do {
      // NextPlci wraps from 0xFFFF to 0, which is skipped along with PLCIs still in use.
      plci = NextPlci++;
    } while (plci == 0 || FindCall(static_cast<uint16_t>(plci)) != nullptr);
  }
  // The low four bits select the bit in EazMask: '1' is 0x31 and tests bit 1. Values above 9, as
  // from 0x3A, match no bit. The limit on si keeps its shift within the 16-bit SiMask.
  uint32_t digit = eaz & 0x0F;
  bool reported = SimApplId != 0 && Listening && digit <= 9 && (EazMask >> digit & 1) && si <= 15 &&
                  (SiMask >> si & 1);
  *call = {static_cast<uint16_t>(plci), true, reported, hangup == 0 ? 0 : SimNowMs() + hangup,
           cause};
  if (reported) {
    uint8_t message[kCapiConnectIndFixedLength + 255];
    size_t length = kCapiConnectIndFixedLength + typeLength + digits;
    PutHeader(message, length, CAPI_CONNECT_IND, NextNumber++);
    WriteCapiWord(message, kCapiPlci, static_cast<uint16_t>(plci));
    message[kCapiConnectController] = 0;
    message[kCapiConnectSi] = static_cast<uint8_t>(si);
    message[kCapiConnectAddInfo] = 0;
    message[kCapiConnectEaz] = eaz;
    message[kCapiConnectNumber] = static_cast<uint8_t>(typeLength + digits);
    memcpy(message + kCapiConnectIndFixedLength, type, typeLength);
    memcpy(message + kCapiConnectIndFixedLength + typeLength, number, digits);
    SimQueueMessage(message, length);
  }
  // The timer may be sleeping toward a later hang-up, or with none to wait for, and must look
  // again. This is needed for unreported calls too, as they also hold a slot until they end.
  pthread_cond_broadcast(&SimChanged);
  pthread_mutex_unlock(&SimLock);
  return 0;
}

// Ends a call before its timer does. A PLCI without a call still produces an indication, so a
// script can send one for a call that was not rung.
int RunDisconnect(char** words, size_t count, char* why, size_t whySize) {
  uint32_t plci = 0, reason = 0;
  bool good = count >= 2 && ParseNumber(words[1], 0xFFFF, &plci);
  for (size_t i = 2; good && i < count; i++) {
    char* value = OptionValue(words[i]);
    good =
        value != nullptr && strcmp(words[i], "reason") == 0 && ParseNumber(value, 0xFFFF, &reason);
  }
  if (!good) return Refuse(why, whySize, "usage: disconnect PLCI [reason=N]");
  pthread_mutex_lock(&SimLock);
  SendDisconnect(static_cast<uint16_t>(plci), static_cast<uint16_t>(reason));
  pthread_cond_broadcast(&SimChanged);
  pthread_mutex_unlock(&SimLock);
  return 0;
}

// Sends an INFO_IND and leaves the call and its hang-up time as they were. For an unreported call
// nothing is queued, yet the command still returns 0.
int RunInfo(char** words, size_t count, char* why, size_t whySize) {
  uint32_t plci = 0, infoNumber = 0;
  uint8_t element[255];
  size_t elementLength = 0;
  bool good = count >= 2 && ParseNumber(words[1], 0xFFFF, &plci);
  for (size_t i = 2; good && i < count; i++) {
    char* value = OptionValue(words[i]);
    if (value == nullptr) {
      good = false;
    } else if (strcmp(words[i], "number") == 0) {
      good = ParseNumber(value, 0xFFFF, &infoNumber);
    } else if (strcmp(words[i], "element") == 0) {
      good = ParseHexList(value, element, sizeof element, &elementLength);
    } else {
      good = false;
    }
  }
  if (!good) return Refuse(why, whySize, "usage: info PLCI [number=N] [element=HEX,...]");
  pthread_mutex_lock(&SimLock);
  if (Reaches(static_cast<uint16_t>(plci))) {
    uint8_t message[kCapiInfoIndFixedLength + 255];
    size_t length = kCapiInfoIndFixedLength + elementLength;
    PutHeader(message, length, CAPI_INFO_IND, NextNumber++);
    WriteCapiWord(message, kCapiPlci, static_cast<uint16_t>(plci));
    WriteCapiWord(message, kCapiInfoNumber, static_cast<uint16_t>(infoNumber));
    message[kCapiInfoElement] = static_cast<uint8_t>(elementLength);
    memcpy(message + kCapiInfoIndFixedLength, element, elementLength);
    SimQueueMessage(message, length);
  }
  pthread_mutex_unlock(&SimLock);
  return 0;
}

// Joins the bytes of all words into one message, so 0A 0B0C gives three bytes. It goes out as
// given, without a header added and without touching Calls.
int RunRaw(char** words, size_t count, char* why, size_t whySize) {
  uint8_t* bytes = static_cast<uint8_t*>(malloc(kSimMaxMessage));
  if (bytes == nullptr) return Refuse(why, whySize, "out of memory");
  size_t length = 0;
  for (size_t i = 1; i < count; i++) {
    if (!ParseHexToken(words[i], bytes, kSimMaxMessage, &length)) {
      free(bytes);
      return Refuse(why, whySize, "bad or too many hex bytes: %.20s", words[i]);
    }
  }
  if (length == 0) {
    free(bytes);
    return Refuse(why, whySize, "usage: raw HEX...");
  }
  pthread_mutex_lock(&SimLock);
  SimQueueMessage(bytes, length);
  pthread_mutex_unlock(&SimLock);
  // SimQueueMessage keeps a copy of its own, so the buffer can go now.
  free(bytes);
  return 0;
}

// Makes the next N fetches return the given result and address before the queue is looked at, so
// messages already waiting are kept for afterwards. N of 0 ends a run that is still going.
int RunGarbage(char** words, size_t count, char* why, size_t whySize) {
  uint32_t fetches = 0, result = 0, address = 0;
  bool good = count >= 2 && ParseNumber(words[1], 1000000, &fetches);
  for (size_t i = 2; good && i < count; i++) {
    char* value = OptionValue(words[i]);
    if (value == nullptr) {
      good = false;
    } else if (strcmp(words[i], "result") == 0) {
      good = ParseNumber(value, 0xFFFF, &result);
    } else if (strcmp(words[i], "address") == 0) {
      good = ParseNumber(value, 0xFFFFFFFF, &address);
    } else {
      good = false;
    }
  }
  if (!good) return Refuse(why, whySize, "usage: garbage N [result=R] [address=A]");
  pthread_mutex_lock(&SimLock);
  SimSetGarbage(fetches, static_cast<uint16_t>(result), address);
  pthread_mutex_unlock(&SimLock);
  return 0;
}

// Owes calls of the signal routine with no message behind them. Without a routine set, nothing is
// owed.
int RunSignal(char** words, size_t count, char* why, size_t whySize) {
  uint32_t signals = 1;
  if (count > 2 || (count == 2 && !ParseNumber(words[1], 1000, &signals)))
    return Refuse(why, whySize, "usage: signal [N]");
  pthread_mutex_lock(&SimLock);
  SimOweSignals(signals);
  pthread_mutex_unlock(&SimLock);
  return 0;
}

struct Command {
  const char* name;
  int (*run)(char** words, size_t count, char* why, size_t whySize);
};

const Command kCommands[] = {
    {"wait", RunWait},       {"listening", RunListening},
    {"ring", RunRing},       {"disconnect", RunDisconnect},
    {"info", RunInfo},       {"raw", RunRaw},
    {"garbage", RunGarbage}, {"signal", RunSignal},
};

}  // namespace

void SimResetLine() {
  Listening = false;
  EazMask = SiMask = 0;
  NextNumber = 1;
  // The first ring without plci= gets 0x0101, so scripts see the same PLCIs after each reset.
  NextPlci = 0x0101;
  memset(Calls, 0, sizeof Calls);
}

// Replaces the masks of an earlier LISTEN_REQ and wakes a waiting listening command. The
// confirmation carries the request's own message number and uses none from NextNumber.
void SimListen(uint16_t eazMask, uint16_t siMask, uint16_t number) {
  Listening = true;
  EazMask = eazMask;
  SiMask = siMask;
  pthread_cond_broadcast(&SimChanged);
  uint8_t confirmation[kCapiListenConfLength];
  PutHeader(confirmation, sizeof confirmation, CAPI_LISTEN_CONF, number);
  confirmation[kCapiListenConfController] = 0;
  WriteCapiWord(confirmation, kCapiListenConfInfo, 0);
  SimQueueMessage(confirmation, sizeof confirmation);
}

int SimStartTimerThread() {
  TimerThreadRunning = pthread_create(&TimerThread, nullptr, RunTimer, nullptr) == 0;
  return TimerThreadRunning ? 0 : 1;
}

// SimStopping must be set and SimLock free before this call: the timer needs the lock to see the
// flag and return, and the join waits for that.
void SimStopTimerThread() {
  if (TimerThreadRunning) pthread_join(TimerThread, nullptr);
  TimerThreadRunning = false;
}

// Changes line while splitting it. Blank lines and those whose first word starts with # return 0,
// and why is written when the result is 1.
int SimRunCommand(char* line, char* why, size_t whySize) {
  // Each word takes at least two characters, its blank included.
  size_t maxWords = strlen(line) / 2 + 1;
  char** words = static_cast<char**>(malloc(maxWords * sizeof(char*)));
  if (words == nullptr) return Refuse(why, whySize, "out of memory");
  size_t count = SplitWords(line, words);
  int result = 0;
  if (count > 0 && words[0][0] != '#') {
    const Command* command = nullptr;
    for (const Command& known : kCommands)
      if (strcmp(words[0], known.name) == 0) command = &known;
    result = command != nullptr ? command->run(words, count, why, whySize)
                                : Refuse(why, whySize, "unknown command: %.40s", words[0]);
  }
  free(words);
  return result;
}
