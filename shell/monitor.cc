// Monitor start and stop: the pipe notifier around the CAPI registration.
#include "capi/capi.h"
#include "pipe/pipe.h"
#include "shell/shell.h"

void StartMonitor() {
  StartPipeNotifier();
  RegisterWithCapi();
}

void StopMonitor() {
  ReleaseCapi();
  StopPipeNotifier();
}
