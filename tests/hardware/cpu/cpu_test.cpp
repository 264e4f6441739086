/*
 * Checks that a processor name and count are drawn from cpuinfo text in its several layouts, first
 * with literal text and then through NewCPU() on a prepared machine.
 */
#include "hardware/cpu/cpu.h"

#include <gtest/gtest.h>

#include "hardware/machine.h"

namespace talvex::hardware::cpu {
namespace {

TEST(ParseCpuinfo, KeyPairsInOrder) {
  // Where no core count is given, the count is the highest processor index plus one: indexes 0 and
  // 3 in the ARM case give 4. The x86 case takes 6 from "cpu cores" although it lists two
  // processors.
  struct Case {
    const char* what;
    std::string text;
    std::string name;
    int64_t processors;
  } cases[] = {
      {"x86", "processor\t: 0\nmodel name\t: Intel(R) Core(TM) i5\ncpu cores\t: 6\nprocessor\t: 1\n", "Intel(R) Core(TM) i5", 6},
      {"first match stops", "model name : A\ncpu cores : 2\nmodel name : B\ncpu cores : 4\n", "A", 2},
      {"cpus detected", "cpu model : Loongson-3A\ncpus detected : 4\n", "Loongson-3A", 4},
      {"cpu model, all lines", "cpu model : X\nprocessor : 0\nprocessor : 1\nprocessor : 2\n", "X", 3},
      {"ARM", "Processor\t: ARMv7 rev 4\nprocessor\t: 0\nprocessor\t: 3\nHardware : BCM\n", "ARMv7 rev 4", 4},
      {"non-numeric cores fall through", "model name : M\ncpu cores : many\nProcessor : P\nprocessor : 1\n", "P", 2},
      {"blanks around keys and values", "  model name  :  spaced name \t\r\n cpu cores:1\n", "spaced name", 1},
  };
  for (const auto& c : cases) {
    auto cpu = ParseCpuinfo(c.text);
    ASSERT_TRUE(cpu) << c.what;
    EXPECT_EQ(cpu->Name, c.name) << c.what;
    EXPECT_EQ(cpu->Processors, c.processors) << c.what;
  }
}

TEST(ParseCpuinfo, NoRecognisedPairFails) {
  // A name without a count is not enough. The explicit length of 8 keeps the text from ending at
  // its leading NUL byte.
  for (const std::string& text : {std::string(), std::string("vendor_id : x\n"), std::string("model name : only\n"),
                                 std::string("\0\xff:\n::\n:", 8), std::string("Processor : p\n")}) {
    EXPECT_FALSE(ParseCpuinfo(text)) << text;
  }
}

// Adding one to this index would overflow int64_t, so the count stays at the maximum.
TEST(ParseCpuinfo, HugeProcessorNumberSaturates) {
  auto cpu = ParseCpuinfo("Processor : p\nprocessor : 9223372036854775807\n");
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->Processors, INT64_MAX);
}

TEST(NewCPU, ReadsProcCpuinfoOfTheMachine) {
  test::hw::Machine machine("dmi-escaping");
  auto cpu = NewCPU();
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->Name, "12th Gen Intel(R) Core(TM) i7-12700 @ 2.10GHz");
  EXPECT_EQ(cpu->Processors, 2);
}

// A Machine built without a fixture has no cpuinfo file.
TEST(NewCPU, MissingFileFails) {
  test::hw::Machine machine;
  EXPECT_FALSE(NewCPU());
}

}  // namespace
}  // namespace talvex::hardware::cpu
