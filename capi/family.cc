// Adapter families: the table of what depends on the family, and the manufacturer match.
#include "capi/family.h"

#include "text/ascii.h"

const AdapterFamily AdapterFamilies[5] = {
    // "Unkown" is how the start line has always spelt it; kept as the monitor shows it.
    {Unrecognised, {}, 12, "Unkown", DrainingLoop},
    {Diehl, {{"Diehl", 5}, {"G.Diehl", 7}}, 27, "Diehl", CountedLoop},
    {Teles, {{"TELES", 5}, {}}, 12, "Teles", DrainingLoop},
    // A HighSoft adapter is shown as "NCP", as the monitor has always shown it; kept so.
    // "High Soft" is compared on its first seven characters only.
    {HighSoft, {{"High Soft", 7}, {}}, 12, "NCP", DrainingLoop},
    {Ncp, {{"NCP", 3}, {}}, 12, "NCP_ACTIVE", PollingLoop},
};

namespace {

// The first n characters of text equal those of prefix, letters A to Z in any case; a
// text that ends sooner does not match.
bool MatchesLeading(const char* text, const char* prefix, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (text[i] == '\0' || UpperAscii(text[i]) != UpperAscii(prefix[i])) return false;
  }
  return true;
}

}  // namespace

const AdapterFamily& FamilyOf(ULONG vendor) {
  return AdapterFamilies[vendor <= Ncp ? vendor : Unrecognised];
}

CapiVendorKind FindCapiVendor(const char* manufacturer) {
  if (manufacturer == nullptr) return Unrecognised;
  for (const AdapterFamily& family : AdapterFamilies) {
    for (const ManufacturerPrefix& prefix : family.prefixes) {
      if (prefix.text != nullptr && MatchesLeading(manufacturer, prefix.text, prefix.compared))
        return family.kind;
    }
  }
  return Unrecognised;
}
