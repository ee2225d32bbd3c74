// Tests of the adapter families: which family a manufacturer text names.
#include "capi/family.h"

#include <gtest/gtest.h>

namespace {

// Neighbouring rows sit on either side of a limit of the match. "High Sof" passes because only
// "High So" is compared, while "High S" ends at index 6, before the seventh character, and falls
// through to Unrecognised.
TEST(FindCapiVendor, ManufacturerTable) {
  static const struct {
    const char* text;
    CapiVendorKind expected;
    const char* why;
  } rows[] = {
      {"Diehl", Diehl, "exactly the row"},
      {"diehl", Diehl, "letters in any case"},
      {"DIEHL ISDN Adapter", Diehl, "anything may follow"},
      {"G.Diehl", Diehl, "second Diehl row"},
      {"g.dIEHL x", Diehl, "second row, mixed case"},
      {"G.Dieh", Unrecognised, "shorter than seven characters"},
      {"G,Diehl", Unrecognised, "only letters fold: a comma is no dot"},
      {"TELES", Teles, "exactly the row"},
      {"teles x", Teles, "lower case, something after"},
      {"High Soft", HighSoft, "the whole text"},
      {"High Sof", HighSoft, "only seven characters are compared"},
      {"high soXYZ", HighSoft, "the first seven agree"},
      {"High S", Unrecognised, "ends after six of the seven"},
      {"NCP", Ncp, "exactly the row"},
      {"ncp isdn", Ncp, "lower case, something after"},
      {"NC", Unrecognised, "too short"},
      {" Diehl", Unrecognised, "a leading blank"},
      {"", Unrecognised, "empty"},
      {"Diel", Unrecognised, "not a row"},
      {"AVM GmbH", Unrecognised, "a maker without a row"},
  };
  for (const auto& row : rows) {
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row, and
    // the printed text and reason tell them apart.
    EXPECT_EQ(FindCapiVendor(row.text), row.expected) << '"' << row.text << "\": " << row.why;
  }
  // Null takes its own early return in FindCapiVendor, before a prefix is compared.
  EXPECT_EQ(FindCapiVendor(nullptr), Unrecognised);
}

}  // namespace
