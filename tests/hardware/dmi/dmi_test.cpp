/*
 * Checks how DMI values are read, judged and remembered. The validity tests use plain strings and
 * a DMI filled by hand. The reading tests build a Machine first, because its constructor points
 * TALVEX_SYSROOT at a temporary tree, and then change single files there with WriteRoot.
 */
#include "hardware/dmi/dmi.h"

#include <gtest/gtest.h>

#include "hardware/machine.h"

namespace talvex::hardware::dmi {
namespace {

using test::hw::Machine;

// The whole value is compared, ignoring letter case but trimming nothing: " none" and "nonE "
// differ from "none" by a blank and so count as valid.
TEST(DmiValidity, PlaceholdersAndEmptyAreInvalid) {
  struct Case {
    const char* value;
    bool valid;
  } cases[] = {
      {"To be filled by O.E.M.", true}, {"Default string", true}, {"0", true}, {" none", true},
      {"", false}, {"unknown", false}, {"UnKnOwN", false}, {"None", false}, {"NULL", false},
      {"un\xE2\x84\xAAnown", false},  // KELVIN SIGN lowercases to k
      {"nonE ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidValue(c.value), c.valid) << c.value;
}

TEST(DmiValidity, AllFourProductMembersMustBeValid) {
  DMI d;
  d.ProductUUID = "u";
  d.ProductSerial = "s";
  d.ProductFamily = "f";
  d.ProductName = "n";
  EXPECT_TRUE(Identifies(d));
  // Spoils one member per copy through a pointer to member, so each of the four is shown to matter
  // by itself.
  for (auto field : {&DMI::ProductUUID, &DMI::ProductSerial, &DMI::ProductFamily, &DMI::ProductName}) {
    DMI copy = d;
    copy.*field = "None";
    EXPECT_FALSE(Identifies(copy));
  }
  // Board serial and product version take no part in the decision, even when one is a placeholder
  // and the other is empty.
  DMI other = d;
  other.BoardSerial = "None";
  other.ProductVersion = "";
  EXPECT_TRUE(Identifies(other));
}

TEST(ReadDMI, RemovesTrailingNewlinesOnlyAndKeepsBlanks) {
  Machine machine("dmi-placeholder-name");
  auto d = ReadDMI();
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->BoardName, "B460M-HDV ");
  EXPECT_EQ(d->ProductVersion, "To be filled by O.E.M.");  // two newlines removed
  EXPECT_EQ(d->BoardVersion, "");
  // Reading does not judge: the placeholder comes back as it stands, and rejecting it is left to
  // IsValidValue.
  EXPECT_EQ(d->BoardSerial, "None");
  EXPECT_EQ(d->BiosVendor, "American Megatrends Inc.");
  EXPECT_EQ(d->ProductUUID, "03c00218-044d-05b6-3a06-bc0700080009");
}

TEST(ReadDMI, InvalidUtf8BecomesReplacementCharacterControlBytesStay) {
  Machine machine("dmi-escaping");
  auto d = ReadDMI();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ProductSerial, "SN-\xEF\xBF\xBD-0042");
  // The literal is split because "\x01A" would be read as one longer hex escape.
  EXPECT_EQ(d->BoardVersion, "rev\x01" "A");
  EXPECT_EQ(d->ProductFamily, "Family\tTab");
}

TEST(ReadDMI, NoFileAtAllFailsSomeFilesAreEnough) {
  Machine machine;
  auto none = ReadDMI();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "get dmi failure");

  machine.WriteRoot("/sys/class/dmi/id/product_name", "Box\n");
  auto some = ReadDMI();
  ASSERT_TRUE(some);
  EXPECT_EQ(some->ProductName, "Box");
  EXPECT_EQ(some->ProductSerial, "");
}

TEST(GetDMI, KeepsTheFirstSuccess) {
  Machine machine;
  EXPECT_FALSE(GetDMI());  // failures are not kept
  machine.WriteRoot("/sys/class/dmi/id/product_name", "First\n");
  ASSERT_TRUE(GetDMI());
  // The second call above succeeded with "First", so this later change of the file must not show.
  machine.WriteRoot("/sys/class/dmi/id/product_name", "Second\n");
  EXPECT_EQ(GetDMI()->ProductName, "First");
}

}  // namespace
}  // namespace talvex::hardware::dmi
