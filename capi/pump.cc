// Message pump: the thread that fetches every message and hands it to the call monitor.
#include "capi/capi.h"

const char* const VendorDisplayNames[5] = {"Unkown", "Diehl", "Teles", "NCP", "NCP_ACTIVE"};

void MessagePump(ULONG) {}
USHORT FetchCapiMessage() { return 0; }
void PollingReceive() {}
void CountedReceive() {}
void DrainingReceive() {}
