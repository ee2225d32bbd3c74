// The SIP line as a driver on the kit: the account named by RINGWATCH_SIP, the agent
// started with the registration and stopped with its release, and each call that rings
// or ends handed to the kit as a CONNECT_IND or a DISCONNECT_IND.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "clock/waits.h"
#include "kit/application.h"
#include "kit/kit.h"
#include "sip/agent.h"
#include "text/say.h"

namespace {

// Info words of the DISCONNECT_IND: non-selected user clearing (another telephone
// answered) and normal call clearing (the caller gave up).
constexpr uint16_t kAnsweredElsewhere = 0x349A;
constexpr uint16_t kCallerGaveUp = 0x3490;
// The type/plan octet of an international number of the ISDN plan (the last octet of its
// kind, so bit 8 set): a number that came as +CC...
constexpr uint8_t kInternationalNumber = 0x91;

// The account read by the last Prepare and the reason it was refused, said once per
// reason. Written and read by the entry points under AccountLock.
std::mutex AccountLock;
SipAccount Account;
char LastRefusal[600];

int Prepare() {
  std::lock_guard<std::mutex> hold(AccountLock);
  const char* path = getenv("RINGWATCH_SIP");
  char why[sizeof LastRefusal];
  int rc = 0;
  if (path == nullptr || *path == '\0') {
    snprintf(why, sizeof why, "RINGWATCH_SIP is not set (it names the SIP account file)");
    rc = 1;
  } else {
    rc = ReadSipAccount(path, &Account, why, sizeof why);
  }
  if (rc == 0) {
    LastRefusal[0] = '\0';
    return 0;
  }
  if (strcmp(why, LastRefusal) != 0) SayDiagnostic("sip", "cannot use the account: %s", why);
  snprintf(LastRefusal, sizeof LastRefusal, "%s", why);
  return rc;
}

// Hands a call's news to the kit, waiting for room while the monitor catches up; gives up
// when the registration ends.
template <typename Say>
void Tell(Say say) {
  while (say() == KitFull)
    if (!KitWaitForRoom(DesignedWaitMs(kSipRoomWaitMs)) && KitApplId() == 0) return;
}

void Rang(uint32_t call, const SipCallFacts* facts) {
  uint8_t calling[1 + 255];
  size_t callingLength = 0;
  const char* prefix = facts->international
                           ? KitPrefixOfNumber(KitCurrentSettings(), kInternationalNumber)
                           : nullptr;
  size_t digits = strlen(facts->calling);
  if (facts->withheld) {
    callingLength = KitDialledNumber(nullptr, 0, calling);
  } else if (facts->international && (prefix == nullptr || prefix[0] == '\0')) {
    // Without a prefix for them, international numbers go up as international digits.
    calling[0] = kInternationalNumber;
    memcpy(calling + 1, facts->calling, digits);
    callingLength = 1 + digits;
  } else {
    char dialled[kKitMaxPrefix + kSipMaxNumber + 1];
    snprintf(dialled, sizeof dialled, "%s%s", prefix != nullptr ? prefix : "", facts->calling);
    callingLength =
        KitDialledNumber(reinterpret_cast<const uint8_t*>(dialled), strlen(dialled), calling);
  }
  KitRing ring{};
  ring.tag = call;
  ring.calling = calling;
  ring.callingLength = callingLength;
  ring.called = reinterpret_cast<const uint8_t*>(facts->called);
  ring.calledLength = strlen(facts->called);
  ring.service = 1;  // telephony
  ring.controller = 0;
  Tell([&] { return KitCallRang(&ring); });
}

void Ended(uint32_t call, bool answeredElsewhere) {
  Tell([&] { return KitCallEnded(call, answeredElsewhere ? kAnsweredElsewhere : kCallerGaveUp); });
}

const SipCallEvents kEvents = {Rang, Ended};

void Start(unsigned, unsigned, unsigned) {
  SipAccount account;
  {
    std::lock_guard<std::mutex> hold(AccountLock);
    account = Account;
  }
  StartSipAgent(&account, &kEvents);
  explicit_bzero(account.password, sizeof account.password);
}

int Manufacturer(char* out, size_t size) {
  snprintf(out, size, "ringwatch SIP line (sofia-sip)");
  return 0;
}

int Version(char* out, size_t size) {
  snprintf(out, size, "1.1/1.7");
  return 0;
}

int Serial(char* out, size_t size) {
  snprintf(out, size, "0");
  return 0;
}

}  // namespace

// The application's messages are the kit's to take; its LISTEN_REQ also starts the
// registration, so the registrar rings the line only once calls can be reported (and a
// test sees in the registrar's log when they can).
uint16_t Put(const uint8_t* message, size_t length) {
  uint16_t result = KitTake(message, length);
  if (result == 0 && ReadCapiWord(message, kCapiCode) == CAPI_LISTEN_REQ) SipAgentListen();
  return result;
}

const KitDriver kKitDriver = {"sip",   Prepare, Start, StopSipAgent, Manufacturer,
                              Version, Serial,  Put,   nullptr};
