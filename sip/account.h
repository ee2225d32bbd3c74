// The SIP account file named by RINGWATCH_SIP: where to register, as whom, and where to
// listen, read from a file of the user's own that nobody else can read or write.
#pragma once

#include <cstddef>

constexpr size_t kSipAccountValue = 256;  // room for one value and its NUL
constexpr unsigned kSipDefaultExpires = 300;

struct SipAccount {
  char registrar[kSipAccountValue];  // a sip: URI, ";transport=tcp" allowed
  char user[kSipAccountValue];
  char password[kSipAccountValue];  // never shown, in no message and no log
  char authUser[kSipAccountValue];  // empty: the user
  char listen[kSipAccountValue];    // "ADDRESS:PORT"; empty: an ephemeral port (see below)
  unsigned expires;
};

// Reads the account file at path into account. 0, or nonzero with why (whySize bytes)
// saying what is wrong in words that name the file, the line and the key but never the
// password: a file that is not a regular file of the user's own with no group or other
// bits, a line that is not "key = value", an unknown or repeated key, a missing
// registrar, user or password, a value that is not of its key's form.
int ReadSipAccount(const char* path, SipAccount* account, char* why, size_t whySize);
