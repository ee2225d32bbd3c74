// Application shell: start-up, console loop and shutdown.
#pragma once

// The whole program: start-up, console loop, shutdown; returns the exit status.
int RingwatchMain(int argc, char** argv);

// The exit status when the CAPI registration failed and console input has ended (as under
// a service manager): nothing can be reported, and a restart may find the driver ready.
inline constexpr int kCapiUnusableStatus = 1;
