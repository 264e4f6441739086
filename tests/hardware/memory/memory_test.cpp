/*
 * Checks that the capacity comes from the MemTotal line, first on plain text and then through
 * /proc/meminfo of a fake machine.
 */
#include "hardware/memory/memory.h"

#include <gtest/gtest.h>

#include "hardware/machine.h"

namespace talvex::hardware::memory {
namespace {

TEST(ParseMemTotal, FirstWordIsTheCapacityInKiB) {
  EXPECT_EQ(ParseMemTotal("MemTotal:        8000000 kB\nMemFree: 1 kB\n"), 8000000);
  EXPECT_EQ(ParseMemTotal("MemFree: 1 kB\nMemTotal: 42\n"), 42);
  // A missing key, a missing value and a value that is not a whole number are failures, not a
  // capacity of 0.
  for (const char* bad : {"", "MemFree: 1 kB\n", "MemTotal:\n", "MemTotal: lots kB\n", "MemTotal: 1.5 GB\n"}) {
    EXPECT_FALSE(ParseMemTotal(bad)) << bad;
  }
}

TEST(GetMemoryList, OneEntryFromProcMeminfo) {
  test::hw::Machine machine;
  // The failure is not kept: the call after WriteRoot succeeds.
  EXPECT_FALSE(GetMemoryList());
  machine.WriteRoot("/proc/meminfo", "MemTotal:       16303140 kB\n");
  auto list = GetMemoryList();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().Capacity, 16303140);
  EXPECT_EQ(list->front().Name, "");
}

}  // namespace
}  // namespace talvex::hardware::memory
