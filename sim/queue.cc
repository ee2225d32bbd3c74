// The application's message queue of the simulated adapter: delivery into its message
// buffer, the lost-message result, the signal thread and the indications awaiting answers.
#include <cstdlib>
#include <cstring>

#include "os2/os2.h"
#include "sim/sim.h"

namespace {

struct QueuedMessage {
  uint8_t* bytes;  // malloc'd, owned by the queue until delivered
  uint32_t length;
};

// An indication the application fetched and may answer.
struct Outstanding {
  uint16_t code;  // the code word of the response that answers it
  uint16_t number;
  uint16_t plci;
  bool used;
};

constexpr size_t kOutstandingSlots = 64;
constexpr size_t kOwnBufferSize = kCapiTileSize;

// All under SimLock. The queue is made by API_REGISTER and emptied by API_RELEASE.
constinit QueuedMessage* Queue;  // ring of QueueDepth entries
constinit uint32_t QueueDepth;
constinit uint32_t QueueHead;  // index of the oldest message
constinit uint32_t QueueCount;
constinit bool LostPending;    // a message was dropped; the next fetch says so once
constinit uint8_t* AppBuffer;  // the application's message buffer, or null
constinit CapiFarPointer AppFar;
constinit size_t AppRoom;  // what fits into it without leaving its tile
// The driver's own tile, used when the application gave no buffer or a message does not
// fit into it. Made once and never freed: the application may still read the last
// message while it releases.
constinit uint8_t* OwnBuffer;
constinit CapiFarPointer OwnFar;
constinit CapiSignalRoutine SignalRoutine;  // set by API_SET_SIGNAL
constinit uint32_t PendingSignals;          // calls of the routine still owed
constinit Outstanding Awaiting[kOutstandingSlots] = {};
constinit size_t NextAwaitingSlot;  // the slot to reuse when all are taken
constinit uint32_t GarbageLeft;     // fetches still to answer with garbage
constinit uint16_t GarbageResult;
constinit CapiFarPointer GarbageAddress;

// Written by SimStartSignalThread / SimStopSignalThread on the registering thread.
constinit pthread_t SignalThread;
constinit bool SignalThreadRunning;

void OweSignal() {
  if (SignalRoutine == nullptr) return;
  PendingSignals++;
  pthread_cond_broadcast(&SimChanged);
}

void RememberIndication(const uint8_t* bytes, size_t length) {
  if (length < kCapiResponseLength) return;
  uint16_t code = ReadCapiWord(bytes, kCapiCode);
  if (code != CAPI_DISCONNECT_IND && code != CAPI_INFO_IND) return;
  size_t slot = kOutstandingSlots;
  for (size_t i = 0; i < kOutstandingSlots; i++)
    if (!Awaiting[i].used) slot = i;
  if (slot == kOutstandingSlots) {
    slot = NextAwaitingSlot;
    NextAwaitingSlot = (NextAwaitingSlot + 1) % kOutstandingSlots;
  }
  Awaiting[slot] = {CapiResponseCode(code), ReadCapiWord(bytes, kCapiMessageNumber),
                    ReadCapiWord(bytes, kCapiPlci), true};
}

// The signal routine is called once per message queued, never with SimLock held, so
// that the application may call the driver from it.
void* RunSignals(void*) {
  pthread_mutex_lock(&SimLock);
  while (!SimStopping) {
    if (PendingSignals == 0 || SignalRoutine == nullptr) {
      SimWaitUntil(UINT64_MAX);
      continue;
    }
    PendingSignals--;
    CapiSignalRoutine routine = SignalRoutine;
    pthread_mutex_unlock(&SimLock);
    routine();
    pthread_mutex_lock(&SimLock);
  }
  pthread_mutex_unlock(&SimLock);
  return nullptr;
}

}  // namespace

int SimOpenQueue(uint16_t depth, uint8_t* appBuffer, CapiFarPointer appFar) {
  if (OwnBuffer == nullptr) {
    PVOID own = nullptr;
    if (DosAllocMem(&own, kOwnBufferSize, PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_TILE) != 0)
      return 1;
    OwnBuffer = static_cast<uint8_t*>(own);
    OwnFar = DosFlatToSel(own);
    if (OwnFar == 0) return 1;
  }
  Queue = static_cast<QueuedMessage*>(calloc(depth, sizeof(QueuedMessage)));
  if (Queue == nullptr) return 1;
  QueueDepth = depth;
  QueueHead = QueueCount = 0;
  LostPending = false;
  AppBuffer = appBuffer;
  AppFar = appFar;
  AppRoom = appBuffer == nullptr ? 0 : TileRoom(appFar);
  if (AppRoom > kSimMaxMessage) AppRoom = kSimMaxMessage;
  return 0;
}

void SimCloseQueue() {
  for (uint32_t i = 0; i < QueueCount; i++) free(Queue[(QueueHead + i) % QueueDepth].bytes);
  free(Queue);
  Queue = nullptr;
  QueueDepth = QueueHead = QueueCount = 0;
  LostPending = false;
  AppBuffer = nullptr;
  AppFar = 0;
  AppRoom = 0;
  SignalRoutine = nullptr;
  PendingSignals = 0;
  memset(Awaiting, 0, sizeof Awaiting);
  NextAwaitingSlot = 0;
  GarbageLeft = 0;
}

void SimQueueMessage(const uint8_t* bytes, size_t length) {
  if (Queue == nullptr || length == 0 || length > kSimMaxMessage) return;
  uint8_t* copy = QueueCount < QueueDepth ? static_cast<uint8_t*>(malloc(length)) : nullptr;
  if (copy == nullptr) {
    SimTraceLine("lost");
    // One signal for the lost-message result the next fetch gives, not one per message.
    if (!LostPending) OweSignal();
    LostPending = true;
    return;
  }
  memcpy(copy, bytes, length);
  Queue[(QueueHead + QueueCount) % QueueDepth] = {copy, static_cast<uint32_t>(length)};
  QueueCount++;
  OweSignal();
}

uint16_t SimGetMessage(CapiFarPointer* messageAddress) {
  if (GarbageLeft > 0) {
    GarbageLeft--;
    *messageAddress = GarbageAddress;
    return GarbageResult;
  }
  if (LostPending) {
    LostPending = false;
    return CAPI_MESSAGE_LOST;
  }
  if (QueueCount == 0) return CAPI_NO_MESSAGE;
  QueuedMessage message = Queue[QueueHead];
  QueueHead = (QueueHead + 1) % QueueDepth;
  QueueCount--;
  // The application's buffer holds the current message until its next fetch.
  bool own = message.length > AppRoom;
  memcpy(own ? OwnBuffer : AppBuffer, message.bytes, message.length);
  *messageAddress = own ? OwnFar : AppFar;
  SimTraceBytes("get", message.bytes, message.length);
  RememberIndication(message.bytes, message.length);
  free(message.bytes);
  return 0;
}

void SimOweSignals(uint32_t count) {
  for (uint32_t i = 0; i < count; i++) OweSignal();
}

void SimSetSignalRoutine(CapiSignalRoutine routine) {
  SignalRoutine = routine;
  PendingSignals = 0;
}

int SimMatchResponse(uint16_t code, uint16_t number, uint16_t plci) {
  for (Outstanding& slot : Awaiting) {
    if (slot.used && slot.code == code && slot.number == number && slot.plci == plci) {
      slot.used = false;
      return 1;
    }
  }
  return 0;
}

void SimSetGarbage(uint32_t count, uint16_t result, CapiFarPointer address) {
  GarbageLeft = count;
  GarbageResult = result;
  GarbageAddress = address;
}

int SimStartSignalThread() {
  SignalThreadRunning = pthread_create(&SignalThread, nullptr, RunSignals, nullptr) == 0;
  return SignalThreadRunning ? 0 : 1;
}

void SimStopSignalThread() {
  if (SignalThreadRunning) pthread_join(SignalThread, nullptr);
  SignalThreadRunning = false;
}
