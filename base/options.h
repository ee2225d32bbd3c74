// Option state: what the command line chose, and the program's name and version.
#pragma once

// The program's name, also the greeting a pipe client reads first, and its version.
inline constexpr char ProgramTitle[] = "ISDN Ringwatch for VIO";
inline constexpr char ProgramVersion[] = "1.7";

// Written while the command line is read, before any other thread starts.
extern char MsnNameTable[10][21];
extern int EazListenFlags[10];
extern int ServiceListenFlags[16];
extern int IstecWorkaround;
extern char* PhoneBookFile;
extern char* PipeName;

// Presets the option state as at program load ("EAZ/MSN n" names, flags clear).
void PresetOptions();
// Reads argv[1..argc-1] into the option state; 0, or nonzero for an option value
// out of range (the caller then shows the usage text).
int ReadOptions(int argc, char** argv);
int ArgumentContainsTag(const char* argument, const char* tag);
