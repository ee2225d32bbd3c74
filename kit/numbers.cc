// The drivers' number rules: the EAZ digit of a called MSN, the dialling prefix of a type
// of number, the content of a number as one dials it; and the back-off between attempts.
#include <cstring>

#include "clock/waits.h"
#include "kit/kit.h"

namespace {

// Type of number (bits 7 to 5 of the type/plan octet) and numbering plan (bits 4 to 1).
constexpr uint8_t kTypeOfNumber = 0x70;
constexpr uint8_t kInternationalNumber = 0x10;
constexpr uint8_t kNationalNumber = 0x20;
constexpr uint8_t kNumberingPlan = 0x0F;
constexpr uint8_t kUnknownPlan = 0x00;
constexpr uint8_t kIsdnPlan = 0x01;

}  // namespace

uint8_t KitEazOfMsn(const KitSettings* settings, const uint8_t* digits, size_t length) {
  if (length == 0) return '0';
  const KitMsn* mapped = nullptr;
  size_t mappedLength = 0;
  for (size_t i = 0; i < settings->msnCount; i++) {
    const KitMsn& msn = settings->msns[i];
    size_t msnLength = strlen(msn.digits);
    if (msnLength <= mappedLength || msnLength > length) continue;
    if (memcmp(digits + length - msnLength, msn.digits, msnLength) != 0) continue;
    mapped = &msn;
    mappedLength = msnLength;
  }
  if (mapped != nullptr) return mapped->eaz;
  uint8_t last = digits[length - 1];
  return last >= '0' && last <= '9' ? last : '0';
}

const char* KitPrefixOfNumber(const KitSettings* settings, uint8_t typeAndPlan) {
  uint8_t plan = typeAndPlan & kNumberingPlan;
  if (plan != kUnknownPlan && plan != kIsdnPlan) return nullptr;
  switch (typeAndPlan & kTypeOfNumber) {
    case kNationalNumber:
      return settings->nationalPrefix;
    case kInternationalNumber:
      return settings->internationalPrefix;
    default:
      return nullptr;
  }
}

size_t KitDialledNumber(const uint8_t* digits, size_t length, uint8_t* out) {
  if (length == 0) {
    // Type and plan unknown, then presentation restricted: a withheld number.
    out[0] = 0x00;
    out[1] = 0xA0;
    return 2;
  }
  if (length > 254) length = 254;
  out[0] = 0x80;  // type and plan unknown, no presentation octet
  memcpy(out + 1, digits, length);
  return 1 + length;
}

unsigned KitBackoffDelay(KitBackoff* backoff) {
  unsigned delay = backoff->nextS < kKitFirstDelayS ? kKitFirstDelayS : backoff->nextS;
  backoff->nextS = delay * 2 > kKitMaxDelayS ? kKitMaxDelayS : delay * 2;
  return delay;
}

void KitBackoffConnectionLasted(KitBackoff* backoff, uint64_t upMs) {
  if (upMs >= DesignedWaitMs(kKitStableMs)) backoff->nextS = kKitFirstDelayS;
}
