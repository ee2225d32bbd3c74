// Monitor start and stop: the pipe notifier and the event feed around the CAPI registration.
#include "shell/startstop.h"

#include "capi/pump.h"
#include "capi/registration.h"
#include "clock/waits.h"
#include "pipe/feed.h"
#include "pipe/pipe.h"

void StartMonitor() {
  StartPipeNotifier();
  StartEventFeed();
  RegisterWithCapi();
}

namespace {

// The longest the stop waits for a message in hand: a pump stuck on it cannot hold the
// shutdown for ever.
constexpr ULONG kMessageInHandWaitMs = 10000;

}  // namespace

void StopMonitor() {
  ReleaseCapi();
  // The driver hands out nothing more once released; a message fetched before is still
  // reported, to the pipe client too, before the process ends.
  AwaitMessageInHand(DesignedWaitMs(kMessageInHandWaitMs));
  StopPipeNotifier();
  // After the pump, so the feed's clients get every call the console showed.
  StopEventFeed();
}
