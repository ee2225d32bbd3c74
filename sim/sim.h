// The simulated adapter's library: the line state its files share, and what its entry
// points do.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "wire/capi_wire.h"

// Longest message the driver delivers (a raw one) and the longest command line it takes,
// enough for such a message written as "XX " per byte.
constexpr size_t kSimMaxMessage = kCapiMessageBufferSize;
constexpr size_t kSimMaxLine = 3 * kSimMaxMessage + 64;

// Every piece of driver state is guarded by SimLock; SimChanged is broadcast whenever a
// waiter may have something to do (a message queued, a hang-up scheduled, the stop).
extern pthread_mutex_t SimLock;
extern pthread_cond_t SimChanged;
extern bool SimStopping;    // under SimLock: set by API_RELEASE, threads end when they see it
extern uint16_t SimApplId;  // under SimLock: the registered application, 0 = none
extern int SimWakeFd;       // read end of a pipe that becomes readable at the stop

// Time on the monotonic clock in ms, and a wait on SimChanged (SimLock held) until then
// or the stop; nonzero when stopping.
uint64_t SimNowMs();
int SimWaitUntil(uint64_t deadlineMs);

// The trace (SimLock held): one line per event, written at once.
void SimTraceLine(const char* text);
void SimTraceBytes(const char* kind, const uint8_t* bytes, size_t length);

// The application's queue (queue.cc). All calls with SimLock held.
int SimOpenQueue(uint16_t depth, uint8_t* appBuffer, CapiFarPointer appFar);
void SimCloseQueue();
void SimQueueMessage(const uint8_t* bytes, size_t length);
uint16_t SimGetMessage(CapiFarPointer* messageAddress);
void SimSetSignalRoutine(CapiSignalRoutine routine);
// Signals owed with nothing queued, as a driver that signals late or twice.
void SimOweSignals(uint32_t count);
// 1 when a response answers an indication the application fetched (and clears it).
int SimMatchResponse(uint16_t code, uint16_t number, uint16_t plci);
void SimSetGarbage(uint32_t count, uint16_t result, CapiFarPointer address);
int SimStartSignalThread();
void SimStopSignalThread();

// What each entry point does (sim.cc); module.cc exports them under their CAPI names.
uint16_t SimApiRegister(CapiFarPointer messageBuffer, uint16_t messageCount, uint16_t level3Count,
                        uint16_t dataBlockCount, uint16_t dataBlockLength);
uint16_t SimApiRelease(uint16_t applId);
uint16_t SimApiGetMessage(uint16_t applId, CapiFarPointer messageAddress);
uint16_t SimApiPutMessage(uint16_t applId, CapiFarPointer message);
uint16_t SimApiGetManufacturer(CapiFarPointer buffer);
uint16_t SimApiGetVersion(CapiFarPointer buffer);
uint16_t SimApiInstalled(void);
uint16_t SimApiGetSerialNumber(CapiFarPointer buffer);
uint16_t SimApiSetSignal(uint16_t applId, CapiFarPointer signalRoutine);
uint16_t SimApiManufacturer(uint16_t function, CapiFarPointer data);
uint16_t SimApiGetAddressMode(void);

// The simulated line (line.cc): listening, calls, the hang-up timer and the commands.
void SimResetLine();                                                 // SimLock held
void SimListen(uint16_t eazMask, uint16_t siMask, uint16_t number);  // SimLock held
int SimStartTimerThread();
void SimStopTimerThread();
// Runs one command line (changed in place). 0 = done, 1 = refused with why filled in,
// 2 = the driver is stopping.
int SimRunCommand(char* line, char* why, size_t whySize);

// Script and control socket (control.cc).
int SimStartScript(const char* path);
void SimStopScript();
int SimStartControl(const char* path);
void SimStopControl();
