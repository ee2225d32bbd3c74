// A user name and password from a file of the user's own, for --mqtt-auth and --http-auth.
#pragma once

#include <string>

// Reads the user name (first line) and password (second line) from file, which must be a
// regular file of the user's own that nobody else can read or write. 0, or nonzero with
// a message on standard error that names option and file.
int ReadSecretFile(const char* option, const char* file, std::string* user, std::string* password);
