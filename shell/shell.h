// Application shell: start-up, console loop and shutdown.
#pragma once

// The whole program: start-up, console loop, shutdown; returns the exit status.
int RingwatchMain(int argc, char** argv);
