// Call monitor: the LISTEN_REQ, and a call line or a response for every received message.
#include "capi/monitor.h"

void SendListenRequest() {}
void HandleCapiMessage(const BYTE*) {}
void CapiNumberToDigits(BYTE*) {}
