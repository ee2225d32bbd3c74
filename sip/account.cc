// The SIP account file: owner-only, one "key = value" a line.
#include "sip/account.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ownfile/ownfile.h"

namespace {

// No account file is longer; a bigger one is no account file.
constexpr size_t kMaxFileSize = 16384;

// The carriage return counts as a blank, so a file with CRLF line ends reads the same as one with
// LF: ReadLines trims it off the end of each line.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A value may hold no control byte and, except for the password, no blank.
bool IsPlain(const char* value, bool blanksAllowed) {
  // Read as unsigned, bytes from 0x80 up pass, so UTF-8 text is accepted; as negative chars they
  // would fall below 0x20. A tab is refused even inside a password.
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(value); *c; c++) {
    if (*c < 0x20 || *c == 0x7F) return false;
    if (*c == ' ' && !blanksAllowed) return false;
  }
  return true;
}

// "ADDRESS:PORT" with an IPv4 address or a bracketed IPv6 one, the port 0 to 65535 (0: any).
bool IsListenAddress(const char* value) {
  // The last colon is the one before the port, since an IPv6 address has colons of its own:
  // "[::1]:5060" splits into "[::1]" and "5060".
  const char* colon = strrchr(value, ':');
  if (colon == nullptr || colon == value || colon[1] == '\0') return false;
  char* end = nullptr;
  long port = strtol(colon + 1, &end, 10);
  // strtol would accept a sign, so that is refused by hand. A number too big for a long comes back
  // as LONG_MAX and fails the range check.
  if (*end != '\0' || port < 0 || port > 65535 || colon[1] == '-' || colon[1] == '+') return false;
  // TakeValue has already limited the value to 255 characters, so the host is not cut short here.
  char host[kSipAccountValue];
  size_t length = static_cast<size_t>(colon - value);
  unsigned char address[16];
  if (value[0] == '[') {
    // For "[::1]" the length is 5, and the 3 characters after the bracket are copied. The minimum
    // of 3 leaves at least one character between the brackets.
    if (length < 3 || value[length - 1] != ']') return false;
    snprintf(host, sizeof host, "%.*s", static_cast<int>(length - 2), value + 1);
    return inet_pton(AF_INET6, host, address) == 1;
  }
  snprintf(host, sizeof host, "%.*s", static_cast<int>(length), value);
  // inet_pton looks up no names, so "host:5060" fails here, as does an IPv6 address without
  // brackets.
  return inet_pton(AF_INET, host, address) == 1;
}

struct Key {
  const char* name;
  size_t offset;  // of its text in SipAccount, or kNumber for expires
};

// No member can start at the size of the whole struct, so this value cannot collide with a real
// offset.
constexpr size_t kNumber = sizeof(SipAccount);

// ReadLines indexes its seen array in step with this table. A text field added here must have
// kSipAccountValue bytes, the bound TakeValue writes with, and the unknown-key message lists the
// names separately.
const Key kKeys[] = {
    {"registrar", offsetof(SipAccount, registrar)}, {"user", offsetof(SipAccount, user)},
    {"password", offsetof(SipAccount, password)},   {"auth_user", offsetof(SipAccount, authUser)},
    {"listen", offsetof(SipAccount, listen)},       {"expires", kNumber},
};

// Why the value of key cannot be taken, or null when it is stored in account.
const char* TakeValue(SipAccount* account, const Key& key, const char* value) {
  bool isPassword = strcmp(key.name, "password") == 0;
  if (*value == '\0') return "has no value";
  if (!IsPlain(value, isPassword)) return "holds a blank or a control character";
  if (strlen(value) >= kSipAccountValue) return "is longer than 255 characters";
  if (key.offset == kNumber) {
    char* end = nullptr;
    long expires = strtol(value, &end, 10);
    // The first character must be a digit because strtol skips leading white space and takes
    // signs. "60s" fails because end stops at the "s".
    if (*end != '\0' || expires < 1 || expires > 86400 || !(value[0] >= '0' && value[0] <= '9'))
      return "must be a number of seconds from 1 to 86400";
    account->expires = static_cast<unsigned>(expires);
    return nullptr;
  }
  // The scheme may be in either case, but "sips:" does not match and a bare "sip:" is refused.
  if (strcmp(key.name, "registrar") == 0 &&
      (strncasecmp(value, "sip:", 4) != 0 || value[4] == '\0'))
    return "must be a sip: URI (for example sip:192.168.178.1)";
  if (strcmp(key.name, "listen") == 0 && !IsListenAddress(value))
    return "must be ADDRESS:PORT (for example 192.168.178.20:5060, or [::1]:5060)";
  snprintf(reinterpret_cast<char*>(account) + key.offset, kSipAccountValue, "%s", value);
  return nullptr;
}

// Reads the lines of text into account; 0, or 1 with why.
int ReadLines(char* text, const char* path, SipAccount* account, char* why, size_t whySize) {
  bool seen[sizeof kKeys / sizeof kKeys[0]] = {};
  int lineNumber = 0;
  for (char* line = text; line != nullptr;) {
    char* next = strchr(line, '\n');
    // Lines are cut in place, so text is altered as it is read. The last line may lack a newline:
    // next is then null and ends the loop.
    if (next != nullptr) *next++ = '\0';
    lineNumber++;
    while (IsBlank(*line)) line++;
    size_t length = strlen(line);
    while (length > 0 && IsBlank(line[length - 1])) line[--length] = '\0';
    char* current = line;
    line = next;
    // A "#" starts a comment only as the first character of a line; later ones belong to the
    // value.
    if (*current == '\0' || *current == '#') continue;
    // Only the first "=" separates, so a password may contain more of them.
    char* equals = strchr(current, '=');
    if (equals == nullptr) {
      snprintf(why, whySize, "%s: line %d is not \"key = value\"", path, lineNumber);
      return 1;
    }
    char* value = equals + 1;
    while (IsBlank(*value)) value++;
    char* nameEnd = equals;
    while (nameEnd > current && IsBlank(nameEnd[-1])) nameEnd--;
    *nameEnd = '\0';
    size_t k = 0;
    while (k < sizeof kKeys / sizeof kKeys[0] && strcmp(kKeys[k].name, current) != 0) k++;
    if (k == sizeof kKeys / sizeof kKeys[0]) {
      snprintf(why, whySize,
               "%s: line %d: unknown key (the keys are registrar, user, password, auth_user, "
               "listen, expires)",
               path, lineNumber);
      return 1;
    }
    if (seen[k]) {
      snprintf(why, whySize, "%s: line %d: %s is given twice", path, lineNumber, kKeys[k].name);
      return 1;
    }
    seen[k] = true;
    // The reasons begin with a verb because the key's name is printed in front of them.
    if (const char* wrong = TakeValue(account, kKeys[k], value)) {
      snprintf(why, whySize, "%s: line %d: %s %s", path, lineNumber, kKeys[k].name, wrong);
      return 1;
    }
  }
  // TakeValue refuses empty values, so a key that was seen has text. Names in this list must also
  // be in kKeys, since the search below has no other end.
  for (const char* needed : {"registrar", "user", "password"}) {
    size_t k = 0;
    while (strcmp(kKeys[k].name, needed) != 0) k++;
    if (!seen[k]) {
      snprintf(why, whySize, "%s has no %s", path, needed);
      return 1;
    }
  }
  return 0;
}

}  // namespace

int ReadSipAccount(const char* path, SipAccount* account, char* why, size_t whySize) {
  *account = SipAccount{};
  account->expires = kSipDefaultExpires;
  int fd = OpenOwnFile(path, why, whySize);
  if (fd < 0) return 1;
  struct stat info;
  if (fstat(fd, &info) != 0 || static_cast<size_t>(info.st_size) > kMaxFileSize) {
    close(fd);
    snprintf(why, whySize, "%s is longer than any account file (16 KB)", path);
    return 1;
  }
  char text[kMaxFileSize + 1];
  size_t length = 0;
  for (;;) {
    // Once the buffer is full the count is 0, read returns 0 and the loop ends, which keeps the
    // last byte free for the NUL even if the file grows after fstat.
    ssize_t n = read(fd, text + length, kMaxFileSize - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  close(fd);
  text[length] = '\0';
  // ReadLines works on C strings and would silently ignore everything after a NUL.
  if (strlen(text) != length) {
    snprintf(why, whySize, "%s holds a NUL byte", path);
    return 1;
  }
  int rc = ReadLines(text, path, account, why, whySize);
  explicit_bzero(text, sizeof text);  // the password is in account only
  // The password may have been stored before a later line was refused, so a failed read clears it.
  if (rc != 0) explicit_bzero(account->password, sizeof account->password);
  return rc;
}
