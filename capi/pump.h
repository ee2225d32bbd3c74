// Message pump: the thread that fetches every message, and its receive loops.
#pragma once

#include <atomic>

#include "os2/os2.h"

// The longest the pump waits for a signal before it fetches anyway, so a stop request or a
// missed signal is seen within it (a designed wait: clock/waits.h).
constexpr ULONG kPumpSignalWaitMs = 10000;
// 1 while the pump fetches a message and handles it, so the shutdown can let a call that
// was already fetched reach the console before the process ends. Written by the pump,
// read by AwaitMessageInHand.
extern std::atomic<int> PumpHandlingMessage;

// Returns once the pump holds no fetched message, or after timeoutMs. Called by the stop
// after the stop request, which the pump looks at to know that somebody waits.
void AwaitMessageInHand(ULONG timeoutMs);

// The pump thread and its receive loops. Each loop returns when it sees a stop request.
void MessagePump(ULONG param);
USHORT FetchCapiMessage();
void PollingReceive();
void CountedReceive();
void DrainingReceive();
