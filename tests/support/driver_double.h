// Driver double for tests: recording CAPI 1.1 entry points installed into CapiEntryPoints.
//
// InstallDriverDouble() resets the double and puts its eleven functions into
// CapiEntryPoints. Every call is recorded (entry names in call order, arguments, and
// each message put, as the bytes its Total length covers). API_GET_MESSAGE answers from
// a queue the test fills. All functions here may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "capi/binding.h"
#include "wire/capi_wire.h"

// Results and texts the double gives. Defaults: installed, ApplID 1, everything else 0.
struct DriverDoubleKnobs {
  uint16_t installedResult = 1;  // API_INSTALLED
  // Copied into the 104-byte API_GET_MANUFACTURER buffer, with a NUL when it fits:
  // a text of 104 bytes or more arrives unterminated, as from a faulty driver.
  std::string manufacturer;
  uint16_t manufacturerResult = 0;
  uint16_t registerResult = 1;  // the ApplID API_REGISTER hands out; 0 = refused
  uint16_t releaseResult = 0;
  uint16_t putResult = 0;
  uint16_t setSignalResult = 0;
  uint16_t addressModeResult = 0;
};

struct DriverRegisterCall {
  CapiFarPointer messageBuffer;
  uint16_t messageCount;
  uint16_t level3Count;
  uint16_t dataBlockCount;
  uint16_t dataBlockLength;
};

struct DriverApplIdCall {
  uint16_t applId;
  CapiFarPointer address;  // the far pointer passed with it (0 for API_RELEASE)
};

struct DriverPutCall {
  uint16_t applId;
  std::vector<uint8_t> message;  // Total length bytes; empty for a null address
};

void InstallDriverDouble(const DriverDoubleKnobs& knobs = {});
// Changes the knobs without forgetting what was recorded or queued.
void SetDriverKnobs(const DriverDoubleKnobs& knobs);

// API_GET_MESSAGE takes the next reply: it writes the far address of a copy of the
// bytes (null for an empty message with result 0; nothing for an empty message with
// another result) and returns the result. An empty queue answers CAPI_NO_MESSAGE.
// The copy ends exactly at the end of its allocation, so a sanitizer catches a read
// past the bytes given, and it is overwritten by the next delivery, as in a driver.
void QueueDriverMessage(const std::vector<uint8_t>& message);
void QueueDriverResult(uint16_t result, const std::vector<uint8_t>& message = {});
size_t DriverRepliesLeft();
// Runs after every API_GET_MESSAGE (outside the double's lock) with the number of
// calls made so far, e.g. to request a stop once the queue is drained.
void SetDriverGetMessageHook(std::function<void(size_t calls)> hook);

// Calls the routine last given to API_SET_SIGNAL, as a driver does after queuing a
// message; false when there is none.
bool RaiseDriverSignal();

// Copies of the records.
std::vector<std::string> DriverCallOrder();
std::vector<DriverPutCall> DriverPutCalls();
std::vector<std::vector<uint8_t>> DriverPutMessages();
std::vector<DriverRegisterCall> DriverRegisterCalls();
std::vector<DriverApplIdCall> DriverGetMessageCalls();
std::vector<DriverApplIdCall> DriverSetSignalCalls();
std::vector<DriverApplIdCall> DriverReleaseCalls();
std::vector<CapiFarPointer> DriverManufacturerCalls();
