// Pipe notifier: serves one client at a time on the -PN: pipe.
#include "pipe/pipe.h"

std::atomic<ULONG> PipeClientConnected;
std::atomic<HPIPE> PipeHandle;

int StartPipeNotifier() { return 0; }
int StopPipeNotifier() { return 1; }
void MirrorToPipe(const char*, ULONG) {}
