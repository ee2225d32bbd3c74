// The application side of a driver: its registration, the queue of CAPI 1.1 messages
// towards it, its signal routine, the LISTEN_REQ's filter and the table of calls.
#include <atomic>
#include <cstring>
#include <mutex>

#include "kit/application.h"
#include "os2/os2.h"

namespace {

// The ApplID the application gets: the driver's own.
constexpr uint16_t kApplId = 1;
// Calls passed up and not yet answered. A slot is reused by the call that comes
// kCalls calls later: never while the call's CONNECT_IND is still queued.
constexpr size_t kCalls = kKitQueue;

constexpr uint8_t kConfirmation = 0x01;
constexpr uint8_t kIndication = 0x02;

struct Call {
  uint64_t tag;
  uint16_t plci;  // 0 = free slot
  bool ringing;   // no DISCONNECT_IND yet
};

// Everything the application and the driver's threads share, under one lock: written by
// the entry points (registration, LISTEN_REQ, fetches, responses) and by the driver
// (calls, queued messages). The ApplID and the signal routine are also read without it.
struct Application {
  std::mutex lock;
  HEV room = NULLHANDLE;  // posted for a driver that waits in KitWaitForRoom
  std::atomic<uint16_t> applId{0};
  std::atomic<CapiSignalRoutine> signal{nullptr};
  uint8_t* buffer = nullptr;
  CapiFarPointer bufferFar = 0;
  uint8_t queue[kKitQueue][kKitMaxMessage] = {};
  size_t lengths[kKitQueue] = {};
  size_t head = 0, count = 0;
  int waiters = 0;  // drivers in KitWaitForRoom
  // The application found the queue empty since it was last signalled: it waits for a
  // signal. While it drains, nothing more is signalled, since the signal routine may take
  // its time (the monitor's pauses a millisecond).
  bool applicationWaits = true;
  bool batching = false;    // between KitBeginBatch and KitEndBatch
  bool signalOwed = false;  // the batch queued a message
  uint16_t eazMask = 0, siMask = 0;
  uint16_t messageNumber = 0;
  Call calls[kCalls] = {};
  uint16_t lastPlci = 0;
  KitSettings settings;
};

constinit Application App;

void PutHeader(uint8_t* out, size_t length, uint8_t command, uint8_t subcommand, uint16_t number) {
  WriteCapiWord(out, kCapiTotalLength, static_cast<uint16_t>(length));
  WriteCapiWord(out, kCapiApplId, App.applId.load());
  out[kCapiCommand] = command;
  out[kCapiSubcommand] = subcommand;
  WriteCapiWord(out, kCapiMessageNumber, number);
}

// Queues a message (lock held); false when the queue is full.
bool QueueLocked(const uint8_t* message, size_t length) {
  if (App.count == kKitQueue || length > kKitMaxMessage || length < kCapiHeaderLength) return false;
  size_t slot = (App.head + App.count) % kKitQueue;
  memcpy(App.queue[slot], message, length);
  WriteCapiWord(App.queue[slot], kCapiApplId, App.applId.load());
  App.lengths[slot] = length;
  App.count++;
  return true;
}

Call* FindTag(uint64_t tag) {
  for (Call& call : App.calls)
    if (call.plci != 0 && call.tag == tag) return &call;
  return nullptr;
}

// Whether a message just queued is to be signalled now: the application waits, and no
// batch is open (its signal comes at its end). Lock held.
bool SignalDueLocked() {
  if (App.batching) {
    App.signalOwed = true;
    return false;
  }
  bool due = App.applicationWaits;
  App.applicationWaits = false;
  return due;
}

// Whether what a batch queued is to be signalled now, the signal taken. Lock held.
bool OwedSignalDueLocked() {
  bool owed = App.signalOwed;
  App.signalOwed = false;
  if (!owed || !App.applicationWaits) return false;
  App.applicationWaits = false;
  return true;
}

void EmptyLocked() {
  App.head = App.count = 0;
  for (Call& call : App.calls) call = {};
  App.eazMask = App.siMask = 0;
}

}  // namespace

uint16_t KitBeginRegistration(uint8_t* flat, CapiFarPointer far, const KitSettings* settings) {
  std::lock_guard<std::mutex> hold(App.lock);
  if (App.applId.load() != 0) return 0;
  if (App.room == NULLHANDLE && DosCreateEventSem(nullptr, &App.room, 0, 0) != NO_ERROR) return 0;
  EmptyLocked();
  App.applicationWaits = true;
  App.buffer = flat;
  App.bufferFar = far;
  App.settings = *settings;
  App.lastPlci = 0;
  App.applId.store(kApplId);
  return kApplId;
}

void KitEndRegistration() {
  std::lock_guard<std::mutex> hold(App.lock);
  App.applId.store(0);
  App.signal.store(nullptr);
  EmptyLocked();
  if (App.room != NULLHANDLE) DosPostEventSem(App.room);
}

bool KitIsRegistered(uint16_t applId) { return applId != 0 && applId == App.applId.load(); }

void KitSetSignalRoutine(CapiSignalRoutine routine) { App.signal.store(routine); }

uint16_t KitFetch(CapiFarPointer* at) {
  std::lock_guard<std::mutex> hold(App.lock);
  if (App.count == 0) {
    App.applicationWaits = true;
    return CAPI_NO_MESSAGE;
  }
  memcpy(App.buffer, App.queue[App.head], App.lengths[App.head]);
  App.head = (App.head + 1) % kKitQueue;
  App.count--;
  *at = App.bufferFar;
  // Only a driver that waits for room is woken: a fetch costs no system call otherwise.
  if (App.waiters > 0) DosPostEventSem(App.room);
  return 0;
}

uint16_t KitTake(const uint8_t* message, size_t length) {
  uint16_t code = ReadCapiWord(message, kCapiCode);
  uint16_t number = ReadCapiWord(message, kCapiMessageNumber);
  if (code == CAPI_LISTEN_REQ) {
    if (length < kCapiListenReqLength) return CAPI_MESSAGE_ERROR;
    {
      std::lock_guard<std::mutex> hold(App.lock);
      App.eazMask = ReadCapiWord(message, kCapiListenEazMask);
      App.siMask = ReadCapiWord(message, kCapiListenSiMask);
      uint8_t confirmation[kCapiListenConfLength];
      PutHeader(confirmation, sizeof confirmation, 0x05, kConfirmation, number);
      confirmation[kCapiListenConfController] = message[kCapiListenController];
      WriteCapiWord(confirmation, kCapiListenConfInfo, 0);
      if (!QueueLocked(confirmation, sizeof confirmation)) return CAPI_MESSAGE_ERROR;
      if (!SignalDueLocked()) return 0;
    }
    KitSignal();
    return 0;
  }
  if (code == CAPI_DISCONNECT_RESP) {
    if (length < kCapiResponseLength) return CAPI_MESSAGE_ERROR;
    uint16_t plci = ReadCapiWord(message, kCapiPlci);
    std::lock_guard<std::mutex> hold(App.lock);
    Call& call = App.calls[plci % kCalls];
    if (call.plci == 0 || call.plci != plci) return CAPI_MESSAGE_ERROR;
    call = {};
    return 0;
  }
  return CAPI_COMMAND_ERROR;
}

uint16_t KitApplId() { return App.applId.load(); }

void KitSignal() {
  if (CapiSignalRoutine routine = App.signal.load()) routine();
}

int KitQueueMessage(const uint8_t* message, size_t length) {
  std::lock_guard<std::mutex> hold(App.lock);
  if (App.applId.load() == 0) return -1;
  return QueueLocked(message, length) ? 0 : -1;
}

KitResult KitCallRang(const KitRing* ring) {
  {
    std::lock_guard<std::mutex> hold(App.lock);
    uint8_t eaz = KitEazOfMsn(&App.settings, ring->called, ring->calledLength);
    if (App.applId.load() == 0 || ring->service > 15) return KitFiltered;
    if (!(App.eazMask & (1u << (eaz - '0'))) || !(App.siMask & (1u << ring->service)))
      return KitFiltered;
    if (App.count == kKitQueue) return KitFull;
    // A call whose tag rings again lost its end on the way: it is forgotten.
    if (Call* stale = FindTag(ring->tag)) *stale = {};
    uint16_t plci = static_cast<uint16_t>(App.lastPlci + 1);
    if (plci == 0) plci = 1;
    App.lastPlci = plci;
    App.calls[plci % kCalls] = {ring->tag, plci, true};

    size_t carried = ring->callingLength > 255 ? 255 : ring->callingLength;
    uint8_t message[kKitMaxMessage];
    size_t total = kCapiConnectIndFixedLength + carried;
    PutHeader(message, total, 0x02, kIndication, App.messageNumber++);
    WriteCapiWord(message, kCapiPlci, plci);
    message[kCapiConnectController] = ring->controller;
    message[kCapiConnectSi] = ring->service;
    message[kCapiConnectAddInfo] = 0;  // no additional information
    message[kCapiConnectEaz] = eaz;
    message[kCapiConnectNumber] = static_cast<uint8_t>(carried);
    memcpy(message + kCapiConnectIndFixedLength, ring->calling, carried);
    QueueLocked(message, total);
    if (!SignalDueLocked()) return KitQueued;
  }
  KitSignal();
  return KitQueued;
}

KitResult KitCallEnded(uint64_t tag, uint16_t info) {
  {
    std::lock_guard<std::mutex> hold(App.lock);
    Call* call = FindTag(tag);
    if (call == nullptr || !call->ringing) return KitUnknown;
    if (App.count == kKitQueue) return KitFull;
    uint8_t message[kCapiDisconnectIndLength];
    PutHeader(message, sizeof message, 0x04, kIndication, App.messageNumber++);
    WriteCapiWord(message, kCapiPlci, call->plci);
    WriteCapiWord(message, kCapiDisconnectInfo, info);
    QueueLocked(message, sizeof message);
    call->ringing = false;
    if (!SignalDueLocked()) return KitQueued;
  }
  KitSignal();
  return KitQueued;
}

void KitForgetCalls() {
  std::lock_guard<std::mutex> hold(App.lock);
  for (Call& call : App.calls) call = {};
}

void KitBeginBatch() {
  std::lock_guard<std::mutex> hold(App.lock);
  App.batching = true;
}

void KitEndBatch() {
  bool due;
  {
    std::lock_guard<std::mutex> hold(App.lock);
    App.batching = false;
    due = OwedSignalDueLocked();
  }
  if (due) KitSignal();
}

bool KitWaitForRoom(uint32_t timeoutMs) {
  bool due;
  {
    std::lock_guard<std::mutex> hold(App.lock);
    due = OwedSignalDueLocked();
  }
  // The application is told of what fills the queue before the driver waits for room.
  if (due) KitSignal();
  {
    std::lock_guard<std::mutex> hold(App.lock);
    if (App.count < kKitQueue || App.applId.load() == 0)
      return App.count < kKitQueue && App.applId.load() != 0;
    // Reset before the lock is let go: a post that comes before the wait still counts.
    ULONG posts;
    DosResetEventSem(App.room, &posts);
    App.waiters++;
  }
  DosWaitEventSem(App.room, timeoutMs);
  std::lock_guard<std::mutex> hold(App.lock);
  App.waiters--;
  return App.count < kKitQueue && App.applId.load() != 0;
}

const KitSettings* KitCurrentSettings() { return &App.settings; }
