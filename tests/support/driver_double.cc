// Driver double for tests: recording CAPI 1.1 entry points installed into CapiEntryPoints.
#include "tests/support/driver_double.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// One prepared answer to API_GET_MESSAGE. QueueReply appends it, GetMessage removes it from the
// front, so answers come out in the order they were queued. An empty message means that there are
// no bytes to deliver.
struct Reply {
  uint16_t result;
  std::vector<uint8_t> message;
};

// Everything the entry points consult or record, kept in one object so that InstallDriverDouble
// can reset it with a single assignment. The per-call vectors keep arguments; order keeps the
// sequence across the different entry points, which the separate vectors cannot show.
struct DoubleState {
  DriverDoubleKnobs knobs;
  std::deque<Reply> replies;
  std::function<void(size_t)> getMessageHook;
  CapiFarPointer signalRoutine = 0;
  std::vector<std::string> order;
  std::vector<DriverPutCall> puts;
  std::vector<DriverRegisterCall> registers;
  std::vector<DriverApplIdCall> gets;
  std::vector<DriverApplIdCall> setSignals;
  std::vector<DriverApplIdCall> releases;
  std::vector<CapiFarPointer> manufacturers;
};

// Not recursive: code that holds it must not call Copy, QueueReply or an entry point, since each
// of them takes it again.
std::mutex Lock;
DoubleState State;  // under Lock
// One tile of tiled memory, so one far address reaches any delivered message.
uint8_t* DeliveryArea;  // under Lock

uint16_t Register(CapiFarPointer messageBuffer, uint16_t messageCount, uint16_t level3Count,
                  uint16_t dataBlockCount, uint16_t dataBlockLength) {
  std::lock_guard<std::mutex> hold(Lock);
  State.order.push_back("API_REGISTER");
  State.registers.push_back(
      {messageBuffer, messageCount, level3Count, dataBlockCount, dataBlockLength});
  return State.knobs.registerResult;
}

// Only records the call. The queued replies and the signal routine stay as they are, so later
// calls still see them.
uint16_t Release(uint16_t applId) {
  std::lock_guard<std::mutex> hold(Lock);
  State.order.push_back("API_RELEASE");
  State.releases.push_back({applId, 0});
  return State.knobs.releaseResult;
}

// Takes the front reply, or returns CAPI_NO_MESSAGE and leaves the caller's slot untouched when
// none is queued. The slot receives the far address of the message, not its bytes.
uint16_t GetMessage(uint16_t applId, CapiFarPointer messageAddress) {
  uint16_t result = CAPI_NO_MESSAGE;
  size_t calls = 0;
  std::function<void(size_t)> hook;
  {
    std::lock_guard<std::mutex> hold(Lock);
    State.order.push_back("API_GET_MESSAGE");
    State.gets.push_back({applId, messageAddress});
    // The current call is already counted, so the first call after an install passes 1 to the
    // hook.
    calls = State.gets.size();
    hook = State.getMessageHook;
    if (!State.replies.empty()) {
      Reply reply = std::move(State.replies.front());
      State.replies.pop_front();
      result = reply.result;
      auto* slot = static_cast<CapiFarPointer*>(DosSelToFlat(messageAddress));
      // A failing result without a message leaves the slot as the caller had it, while result 0
      // without a message stores a zero address.
      if (slot != nullptr && (!reply.message.empty() || result == 0)) {
        CapiFarPointer delivered = 0;
        if (!reply.message.empty()) {
          // The message is placed so that its last byte is the last byte of the tile: one of 11
          // bytes starts 11 bytes before the end, and reading past it leaves the tile. Every
          // delivery uses this same end, so a message holds only until the next one is delivered.
          uint8_t* copy = DeliveryArea + kCapiTileSize - reply.message.size();
          std::memcpy(copy, reply.message.data(), reply.message.size());
          delivered = DosFlatToSel(copy);
        }
        std::memcpy(slot, &delivered, sizeof delivered);
      }
    }
  }
  // Run after Lock is released, so the hook may queue replies or read the records without
  // deadlock. The result is already settled, so a message queued here is for a later call.
  if (hook) hook(calls);
  return result;
}

uint16_t PutMessage(uint16_t applId, CapiFarPointer message) {
  std::lock_guard<std::mutex> hold(Lock);
  State.order.push_back("API_PUT_MESSAGE");
  DriverPutCall call{applId, {}};
  // The double trusts the Total length, as a driver does.
  const auto* flat = static_cast<const uint8_t*>(DosSelToFlat(message));
  // The first word counts the whole message including itself: 11, 0 copies 11 bytes. A null
  // address is recorded as an empty message.
  if (flat != nullptr) call.message.assign(flat, flat + ReadCapiWord(flat, 0));
  State.puts.push_back(std::move(call));
  return State.knobs.putResult;
}

uint16_t GetManufacturer(CapiFarPointer buffer) {
  std::lock_guard<std::mutex> hold(Lock);
  State.order.push_back("API_GET_MANUFACTURER");
  State.manufacturers.push_back(buffer);
  auto* flat = static_cast<char*>(DosSelToFlat(buffer));
  if (flat != nullptr) {
    const std::string& text = State.knobs.manufacturer;
    size_t n = text.size() < kCapiManufacturerSize ? text.size() : kCapiManufacturerSize;
    std::memcpy(flat, text.data(), n);
    // A text that fills the field exactly gets no terminator; after a shorter one a single zero is
    // written and the rest is left alone.
    if (n < kCapiManufacturerSize) flat[n] = 0;
  }
  return State.knobs.manufacturerResult;
}

uint16_t GetVersion(CapiFarPointer) {
  std::lock_guard<std::mutex> hold(Lock);
  State.order.push_back("API_GET_VERSION");
  return 0;
}

uint16_t Installed() {
  std::lock_guard<std::mutex> hold(Lock);
  State.order.push_back("API_INSTALLED");
  return State.knobs.installedResult;
}

uint16_t GetSerialNumber(CapiFarPointer) {
  std::lock_guard<std::mutex> hold(Lock);
  State.order.push_back("API_GET_SERIAL_NUMBER");
  return 0;
}

uint16_t SetSignal(uint16_t applId, CapiFarPointer signalRoutine) {
  std::lock_guard<std::mutex> hold(Lock);
  State.order.push_back("API_SET_SIGNAL");
  State.setSignals.push_back({applId, signalRoutine});
  // The latest address replaces the earlier one, whatever applId came with it and whatever result
  // the knobs report.
  State.signalRoutine = signalRoutine;
  return State.knobs.setSignalResult;
}

uint16_t Manufacturer(uint16_t, CapiFarPointer) {
  std::lock_guard<std::mutex> hold(Lock);
  State.order.push_back("API_MANUFACTURER");
  return 0;
}

uint16_t GetAddressMode() {
  std::lock_guard<std::mutex> hold(Lock);
  State.order.push_back("API_GET_ADDRESSMODE");
  return State.knobs.addressModeResult;
}

void QueueReply(uint16_t result, const std::vector<uint8_t>& message) {
  // A longer message would start before the delivery area in GetMessage, so the test program stops
  // here, where it was queued.
  if (message.size() > kCapiTileSize) {
    std::fprintf(stderr, "driver double: a message of %zu bytes does not fit a tile\n",
                 message.size());
    std::abort();
  }
  std::lock_guard<std::mutex> hold(Lock);
  State.replies.push_back({result, message});
}

// Takes a reference so that callers can name a State member without holding Lock; the member is
// read only here, and the returned copy is complete before Lock is released.
template <typename T>
T Copy(const T& record) {
  std::lock_guard<std::mutex> hold(Lock);
  return record;
}

}  // namespace

void InstallDriverDouble(const DriverDoubleKnobs& knobs) {
  {
    std::lock_guard<std::mutex> hold(Lock);
    // Drops replies, records, hook and signal routine of an earlier test. DeliveryArea is outside
    // State and is allocated just once, then reused.
    State = DoubleState{};
    State.knobs = knobs;
    // Tiled memory, as a driver's own messages are: the pump reads nothing elsewhere.
    PVOID area = nullptr;
    if (DeliveryArea == nullptr &&
        DosAllocMem(&area, kCapiTileSize, PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_TILE) == NO_ERROR)
      DeliveryArea = static_cast<uint8_t*>(area);
  }
  // The table is filled without Lock, so install the double before another thread calls through
  // it.
  CapiEntryPoints.module = NULLHANDLE;
  CapiEntryPoints.API_REGISTER = Register;
  CapiEntryPoints.API_RELEASE = Release;
  CapiEntryPoints.API_GET_MESSAGE = GetMessage;
  CapiEntryPoints.API_PUT_MESSAGE = PutMessage;
  CapiEntryPoints.API_GET_MANUFACTURER = GetManufacturer;
  CapiEntryPoints.API_GET_VERSION = GetVersion;
  CapiEntryPoints.API_INSTALLED = Installed;
  CapiEntryPoints.API_GET_SERIAL_NUMBER = GetSerialNumber;
  CapiEntryPoints.API_SET_SIGNAL = SetSignal;
  CapiEntryPoints.API_MANUFACTURER = Manufacturer;
  CapiEntryPoints.API_GET_ADDRESSMODE = GetAddressMode;
}

// Replaces all knobs at once but keeps queued replies and records, so results can change in the
// middle of a test.
void SetDriverKnobs(const DriverDoubleKnobs& knobs) {
  std::lock_guard<std::mutex> hold(Lock);
  State.knobs = knobs;
}

void QueueDriverMessage(const std::vector<uint8_t>& message) { QueueReply(0, message); }

void QueueDriverResult(uint16_t result, const std::vector<uint8_t>& message) {
  QueueReply(result, message);
}

size_t DriverRepliesLeft() {
  std::lock_guard<std::mutex> hold(Lock);
  return State.replies.size();
}

void SetDriverGetMessageHook(std::function<void(size_t calls)> hook) {
  std::lock_guard<std::mutex> hold(Lock);
  State.getMessageHook = std::move(hook);
}

// Calls the routine on the caller's own thread and without Lock, so the routine may fetch
// messages. Returns false when the stored address has no flat counterpart.
bool RaiseDriverSignal() {
  CapiFarPointer routine = Copy(State.signalRoutine);
  PVOID flat = DosSelToFlat(routine);
  if (flat == nullptr) return false;
  reinterpret_cast<CapiSignalRoutine>(flat)();
  return true;
}

std::vector<std::string> DriverCallOrder() { return Copy(State.order); }
std::vector<DriverPutCall> DriverPutCalls() { return Copy(State.puts); }
std::vector<DriverRegisterCall> DriverRegisterCalls() { return Copy(State.registers); }
std::vector<DriverApplIdCall> DriverGetMessageCalls() { return Copy(State.gets); }
std::vector<DriverApplIdCall> DriverSetSignalCalls() { return Copy(State.setSignals); }
std::vector<DriverApplIdCall> DriverReleaseCalls() { return Copy(State.releases); }
std::vector<CapiFarPointer> DriverManufacturerCalls() { return Copy(State.manufacturers); }

std::vector<std::vector<uint8_t>> DriverPutMessages() {
  std::lock_guard<std::mutex> hold(Lock);
  std::vector<std::vector<uint8_t>> messages;
  for (const DriverPutCall& call : State.puts) messages.push_back(call.message);
  return messages;
}
