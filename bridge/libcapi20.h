// libcapi20, opened at run time: the table of its entry points that the bridge uses.
#pragma once

#define __NO_CAPIUTILS__
#include <capi20.h>

// libcapi20's entry points, resolved at the first use.
struct Capi20 {
  decltype(&capi20ext_set_tracelevel) setTraceLevel;
  decltype(&capi20_isinstalled) isInstalled;
  decltype(&capi20_register) registerApp;
  decltype(&capi20_release) release;
  decltype(&capi20_put_message) putMessage;
  decltype(&capi20_get_message) getMessage;
  decltype(&capi20_fileno) fileNo;
  decltype(&capi20_get_manufacturer) getManufacturer;
  decltype(&capi20_get_version) getVersion;
  decltype(&capi20_get_serial_number) getSerialNumber;
  decltype(&capi20_get_profile) getProfile;
};

// The table, filled by LoadCapi20 and only read afterwards.
extern Capi20 Lib;

// 0 when libcapi20 is loaded (once) and its trace is off; -1 when it is missing, or its
// shared memory could not be used (libcapi20 would end the process).
int LoadCapi20();

// What libcapi20's machine-wide segment in /dev/shm is (its name, size, owner and mode),
// for a registration that libcapi20 refused without a reason: written to out.
void DescribeSharedSegment(char* out, size_t size);
