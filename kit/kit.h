// The drivers' kit: what every driver library of ours shares, below the driver's own
// source of calls (a CAPI 2.0 stack, a router's call monitor, a SIP line).
//
// How a driver uses it:
// - It defines kKitDriver (its name and hooks) and links driver-kit-entry into its
//   module: the eleven entry points are the kit's, and call the hooks.
// - A driver with calls as events (the call monitor, SIP) leaves put and refill null,
//   starts its own thread in start, and from that thread says KitCallRang and
//   KitCallEnded; the kit filters by the application's LISTEN_REQ, keeps the PLCIs,
//   builds and queues the CAPI 1.1 messages, calls the signal routine when the application
//   waits for one (it found the queue empty: an application that fetches until then after
//   each signal, as the monitor does for every manufacturer text but Diehl's and NCP's)
//   and takes the DISCONNECT_RESP. When the queue is full it says so, and the driver waits in
//   KitWaitForRoom (reading nothing meanwhile) before it tries again.
// - A driver that translates messages itself (the bridge) sets put, and refill to queue
//   messages with KitQueueMessage when the application fetches from an empty queue.
// - Settings and numbers, the back-off, a TCP connect and (kit/keeper.h) a TCP
//   connection keeper are there for any driver to use; diagnostics go through
//   SayDiagnostic (text/say.h) with kKitDriver.part.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "wire/capi_wire.h"

// ---- Settings and numbers ----

// The longest dialling prefix and MSN the settings take, and how many MSNs they map.
constexpr size_t kKitMaxPrefix = 8;
constexpr size_t kKitMaxMsn = 24;
constexpr size_t kKitMsns = 32;

// A called MSN and the EAZ digit ('0' to '9') its calls are reported under.
struct KitMsn {
  char digits[kKitMaxMsn + 1];
  uint8_t eaz;
};

// How numbers are handed to the application. An empty prefix passes the digits of that
// type of number as they came.
struct KitSettings {
  char nationalPrefix[kKitMaxPrefix + 1] = "0";
  char internationalPrefix[kKitMaxPrefix + 1] = "00";
  KitMsn msns[kKitMsns] = {};
  size_t msnCount = 0;
};

// Fills settings from the values of RINGWATCH_NATIONAL_PREFIX,
// RINGWATCH_INTERNATIONAL_PREFIX and RINGWATCH_MSNS (each null when unset). A prefix that
// is not a dialling prefix gives its default and a bad MSN entry is left out, each said
// as a diagnostic of part. Returns how many were said.
int KitReadSettings(KitSettings* settings, const char* part, const char* nationalPrefix,
                    const char* internationalPrefix, const char* msns);
// KitReadSettings with the values of the process environment.
int KitLoadSettings(KitSettings* settings, const char* part);

// The EAZ character of a called MSN (length digits): the digit the settings map it to
// (the longest mapped MSN it ends in, so one with its area code in front matches too),
// else its last digit, or '0' when it does not end in a digit.
uint8_t KitEazOfMsn(const KitSettings* settings, const uint8_t* digits, size_t length);

// The prefix that makes a number of this CAPI type/plan octet one that can be dialled
// (national or international numbers of the unknown or ISDN plan), null for a number
// that is dialled as it is.
const char* KitPrefixOfNumber(const KitSettings* settings, uint8_t typeAndPlan);

// ---- The back-off between connection attempts ----

// 1 s after the first failure, doubling to 30 s; a connection that lasted 30 s starts it
// afresh. Lengths in seconds as said; a driver waits DesignedWaitMs(seconds * 1000).
constexpr unsigned kKitFirstDelayS = 1;
constexpr unsigned kKitMaxDelayS = 30;
constexpr uint32_t kKitStableMs = 30000;
struct KitBackoff {
  unsigned nextS = kKitFirstDelayS;
};
// The wait before the next attempt, after a failed one or a lost connection; the one
// after it doubles.
unsigned KitBackoffDelay(KitBackoff* backoff);
// A connection that was up for upMs: a long one makes the next wait the first again.
void KitBackoffConnectionLasted(KitBackoff* backoff, uint64_t upMs);

// ---- A TCP connection ----

// A non-blocking TCP connection to host:port with keep-alive, the addresses tried in turn
// until one takes it or stop is set; -1 with the reason of the last failure in why.
// waitWritable(fd, context) waits for one address's connect with the caller's deadline
// and way of seeing a stop: nonzero once fd is writable, 0 when the time is up or a stop
// came. timedOut words a time-out (null: the system's text).
int KitConnect(const char* host, unsigned port, const std::atomic<int>* stop,
               short (*waitWritable)(int fd, const void* context), const void* context,
               const char* timedOut, char* why, size_t whySize);

// ---- The CAPI 1.1 side ----

// The longest message the kit delivers (a CONNECT_IND with a calling number of 255
// bytes) and the longest it takes from the application.
constexpr size_t kKitMaxMessage = kCapiConnectIndFixedLength + 255;
constexpr size_t kKitMaxPut = kCapiMaxMessageLength;
// Messages queued for the application at most.
constexpr size_t kKitQueue = 256;

struct KitDriver {
  const char* part;  // the name in its diagnostics: "bridge", "callmonitor", "sip"
  // API_INSTALLED and API_REGISTER ask first: 0 when the driver can work. Called often.
  int (*prepare)();
  // A registration begins (connect in the background) and ends (stop; must not wait long).
  void (*start)(unsigned level3Count, unsigned dataBlockCount, unsigned dataBlockLength);
  void (*stop)();
  // The texts for API_GET_MANUFACTURER, API_GET_VERSION, API_GET_SERIAL_NUMBER: 0 and the
  // text in out (size bytes, NUL-terminated), nonzero when none is known.
  int (*manufacturer)(char* out, size_t size);
  int (*version)(char* out, size_t size);
  int (*serial)(char* out, size_t size);
  // Optional. A message the application puts (Total length checked, at most kKitMaxPut):
  // the entry point's result. Null: the kit takes LISTEN_REQ and DISCONNECT_RESP itself.
  uint16_t (*put)(const uint8_t* message, size_t length);
  // Optional. The application fetches from an empty queue: queue what has arrived; 0, or
  // CAPI_MESSAGE_LOST when the source lost a message.
  uint16_t (*refill)();
};
// Defined by each driver library.
extern const KitDriver kKitDriver;

// The application's registration: its ApplID (0 while there is none).
uint16_t KitApplId();
// Calls the application's signal routine, when it has set one.
void KitSignal();
// Queues a whole CAPI 1.1 message for the application (its ApplID is filled in);
// 0, or nonzero when the queue is full or the message too long.
int KitQueueMessage(const uint8_t* message, size_t length);

// A call that rings, as the driver's source tells it.
struct KitRing {
  uint64_t tag;            // the driver's name for the call (a connection id, a PLCI...)
  const uint8_t* calling;  // the calling party number's content: type octet(s), digits
  size_t callingLength;    // at most 255
  const uint8_t* called;   // the called MSN's digits, as the source gives them
  size_t calledLength;
  uint8_t service;     // the 1TR6 service indicator, 1 for telephony
  uint8_t controller;  // 0 for the first
};
enum KitResult {
  KitQueued = 0,    // passed to the application
  KitFiltered = 1,  // the LISTEN_REQ did not ask for it (or none came yet): nothing to do
  KitFull = 2,      // the queue is full: KitWaitForRoom, then say it again
  KitUnknown = 3,   // no call rings under the tag
};
// The EAZ digit comes from the called MSN by the settings read at registration.
KitResult KitCallRang(const KitRing* ring);
// The call ended: a DISCONNECT_IND with info (0x349A another terminal answered, 0x3490
// the caller gave up); the PLCI stays taken until the application's DISCONNECT_RESP.
KitResult KitCallEnded(uint64_t tag, uint16_t info);
// A driver that has many events at once (a chunk read from a connection) tells them
// between KitBeginBatch and KitEndBatch: the application is signalled once, at the end
// or before the driver waits for room. From the driver's one thread.
void KitBeginBatch();
void KitEndBatch();
// Forgets every call, as after a new connection to the source.
void KitForgetCalls();
// Waits until the queue has room, the registration ends, or timeoutMs pass; true when
// there is room. Only a waiting driver is woken by a fetch.
bool KitWaitForRoom(uint32_t timeoutMs);

// The calling party number content of a number as one dials it (type and plan unknown),
// or of a withheld one when length is 0; written to out (1 + length bytes at most 255).
size_t KitDialledNumber(const uint8_t* digits, size_t length, uint8_t* out);

// The settings the kit read at the registration.
const KitSettings* KitCurrentSettings();
