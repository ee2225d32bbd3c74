// Phone book lookup: first matching line of a plain-text file.
#include "phonebook/phonebook.h"

const PhoneBookEntry* LookupCaller(const char*, const char*) { return nullptr; }
int MatchNumberPattern(const char*, const char*, int) { return 0; }
