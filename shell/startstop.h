// The two fixed points of the start-up sequence: the monitor's start and stop.
#pragma once

// Starts the pipe notifier, then registers with CAPI (which starts the pump).
void StartMonitor();
// Releases CAPI, lets a call already fetched out, then ends the pipe notifier.
void StopMonitor();
