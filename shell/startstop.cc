// Monitor start and stop: the pipe notifier around the CAPI registration.
#include "shell/startstop.h"

#include "capi/registration.h"
#include "pipe/pipe.h"

void StartMonitor() {
  StartPipeNotifier();
  RegisterWithCapi();
}

void StopMonitor() {
  ReleaseCapi();
  StopPipeNotifier();
}
