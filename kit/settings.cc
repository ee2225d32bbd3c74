// The drivers' settings for numbers: the dialling prefixes and the map of called MSNs to
// EAZ digits, read from the environment with every bad value said.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kit/kit.h"
#include "text/say.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Drops the blanks at both ends of text (length bytes).
void Trim(const char** text, size_t* length) {
  while (*length > 0 && IsBlank(**text)) {
    ++*text;
    --*length;
  }
  while (*length > 0 && IsBlank((*text)[*length - 1])) --*length;
}

// Room for a value as Show writes it.
constexpr size_t kShownAtMost = 40;
constexpr size_t kShownSize = kShownAtMost * 4 + sizeof "...";

// Writes a value as it can be shown on a console line into shown (kShownSize bytes):
// control and other bytes as \xNN, and not more than a line's worth of it.
const char* Show(char* shown, const char* text, size_t length) {
  size_t at = 0;
  for (size_t i = 0; i < length && i < kShownAtMost; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F)
      shown[at++] = static_cast<char>(c);
    else
      at += static_cast<size_t>(snprintf(shown + at, kShownSize - at, "\\x%02X", c));
  }
  snprintf(shown + at, kShownSize - at, "%s", length > kShownAtMost ? "..." : "");
  return shown;
}

// The limits that the messages below name.
static_assert(kKitMaxPrefix == 8 && kKitMaxMsn == 24 && kKitMsns == 32);

// Sets prefix from value (null: unset) when it is a dialling prefix: at most
// kKitMaxPrefix of the characters a number can be dialled with, "+" among them for
// the written international form. Otherwise reports it and keeps the default; 1 then.
int ReadPrefix(char* prefix, const char* defaultPrefix, const char* part, const char* name,
               const char* value) {
  snprintf(prefix, kKitMaxPrefix + 1, "%s", defaultPrefix);
  if (value == nullptr) return 0;
  size_t length = strlen(value);
  bool dialled = length <= kKitMaxPrefix && strspn(value, "0123456789+*#") == length;
  if (dialled) {
    snprintf(prefix, kKitMaxPrefix + 1, "%s", value);
    return 0;
  }
  char shown[kShownSize];
  SayDiagnostic(part, "%s \"%s\" is not a dialling prefix (at most 8 of 0-9 + * #); using \"%s\"",
                name, Show(shown, value, length), defaultPrefix);
  return 1;
}

// Why one entry of RINGWATCH_MSNS ("MSN=DIGIT", blanks around either allowed) cannot be
// taken, or null when it is now in the map.
const char* AddMsn(KitSettings* settings, const char* entry, size_t length) {
  const char* equals = static_cast<const char*>(memchr(entry, '=', length));
  if (equals == nullptr) return "not MSN=DIGIT (for example 5551234=1)";
  const char* msn = entry;
  size_t msnLength = static_cast<size_t>(equals - entry);
  const char* eaz = equals + 1;
  size_t eazLength = length - msnLength - 1;
  Trim(&msn, &msnLength);
  Trim(&eaz, &eazLength);
  if (msnLength == 0 || msnLength > kKitMaxMsn) return "the MSN must be 1 to 24 digits";
  for (size_t i = 0; i < msnLength; i++)
    if (!IsDigit(msn[i])) return "the MSN must be 1 to 24 digits";
  if (eazLength != 1 || !IsDigit(*eaz)) return "the EAZ/MSN digit must be one of 0 to 9";
  for (size_t i = 0; i < settings->msnCount; i++) {
    const char* known = settings->msns[i].digits;
    if (strlen(known) == msnLength && memcmp(known, msn, msnLength) == 0)
      return "the MSN is mapped already";
  }
  if (settings->msnCount == kKitMsns) return "more than 32 MSNs";
  KitMsn& added = settings->msns[settings->msnCount++];
  memcpy(added.digits, msn, msnLength);
  added.digits[msnLength] = '\0';
  added.eaz = static_cast<uint8_t>(*eaz);
  return nullptr;
}

}  // namespace

int KitReadSettings(KitSettings* settings, const char* part, const char* nationalPrefix,
                    const char* internationalPrefix, const char* msns) {
  *settings = KitSettings{};
  int reported =
      ReadPrefix(settings->nationalPrefix, "0", part, "RINGWATCH_NATIONAL_PREFIX", nationalPrefix);
  reported += ReadPrefix(settings->internationalPrefix, "00", part,
                         "RINGWATCH_INTERNATIONAL_PREFIX", internationalPrefix);
  if (msns == nullptr) return reported;
  for (const char* entry = msns;; entry++) {
    size_t length = strcspn(entry, ",");
    const char* start = entry;
    size_t trimmed = length;
    Trim(&start, &trimmed);
    // An empty entry (two commas, one at the end) maps nothing and harms nothing.
    if (trimmed > 0) {
      if (const char* why = AddMsn(settings, start, trimmed)) {
        char shown[kShownSize];
        SayDiagnostic(part, "RINGWATCH_MSNS entry \"%s\" ignored: %s", Show(shown, start, trimmed),
                      why);
        reported++;
      }
    }
    entry += length;
    if (*entry == '\0') break;
  }
  return reported;
}

int KitLoadSettings(KitSettings* settings, const char* part) {
  return KitReadSettings(settings, part, getenv("RINGWATCH_NATIONAL_PREFIX"),
                         getenv("RINGWATCH_INTERNATIONAL_PREFIX"), getenv("RINGWATCH_MSNS"));
}
