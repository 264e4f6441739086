/*
 * Checks running shell commands, quoting text for them, and picking keys out of text in the style
 * of /proc files. RunCommand is tried with real commands for its output, exit status and limits.
 * ShellQuote is then checked through it, by having the shell print the quoted text back. The key
 * search works on plain strings.
 */
#include "hardware/utils/command.h"

#include <gtest/gtest.h>

#include "hardware/utils/proc.h"

namespace talvex::hardware::utils {
namespace {

TEST(RunCommand, CapturesStandardOutputAndErrorTogether) {
  auto out = RunCommand("echo one; echo two >&2; printf three");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "one\ntwo\nthree");
}

// The output before the exit is given up: the caller gets the status alone.
TEST(RunCommand, NonZeroExitIsAFailure) {
  auto out = RunCommand("echo partial; exit 3");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "exit status 3");
  EXPECT_FALSE(RunCommand("no-such-command-here-hw"));
}

TEST(RunCommand, OversizedOutputAndTimeOutFail) {
  CommandLimits small;
  small.max_output = 1000;
  // Output over the limit is an error, not a shortened result.
  auto big = RunCommand("head -c 100000 /dev/zero", small);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "command output too large");

  CommandLimits quick;
  quick.timeout = std::chrono::milliseconds(200);
  auto slow = RunCommand("sleep 30", quick);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Text(), "command timed out");
}

TEST(ShellQuote, HostileTextStaysOneWord) {
  for (const char* text_c : {"0000:03:00.0", "a b", "x; echo injected", "$(echo no)", "it's", "`id`", "'\"\\", ""}) {
    const std::string text = text_c;
    // printf repeats its format for each argument, so "a b" split into two words would print
    // "a|b|" instead of "a b|".
    auto out = RunCommand("printf '%s|' " + ShellQuote(text));
    ASSERT_TRUE(out) << text;
    EXPECT_EQ(*out, text + "|");
  }
  // The explicit length of 8 keeps the NUL byte in the string. Such a command is refused, since a
  // C string would end at "echo a".
  EXPECT_FALSE(RunCommand(std::string("echo a\0b", 8)));
}

TEST(ProcGetByKey, FirstMatchStopsAndAllLinesKeepsTheLast) {
  const std::string text = "processor\t: 0\nname : a\nprocessor : 1\nname: b\njunk line\n";
  auto first = ProcGetByKeyText(text, {"processor", "name"}, SearchMode::kFirstMatch);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["processor"], "0");
  EXPECT_EQ((*first)["name"], "a");
  auto all = ProcGetByKeyText(text, {"processor", "name"}, SearchMode::kAllLines);
  ASSERT_TRUE(all);
  // Later lines overwrite earlier ones in this mode, so "0" gives way to "1".
  EXPECT_EQ((*all)["processor"], "1");
  EXPECT_EQ((*all)["name"], "b");

  // One missing key fails the whole search, although "processor" was found.
  auto missing = ProcGetByKeyText(text, {"processor", "cpu cores"}, SearchMode::kFirstMatch);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "not found all keys");
  EXPECT_FALSE(ProcGetByKeyText("", {"x"}, SearchMode::kAllLines));
}

TEST(ProcGetByKey, ValueKeepsLaterColonsAndEmptyValuesCount) {
  auto v = ProcGetByKeyText("model name : a:b \nflags:\n", {"model name", "flags"}, SearchMode::kFirstMatch);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["model name"], "a:b");
  EXPECT_EQ((*v)["flags"], "");
}

}  // namespace
}  // namespace talvex::hardware::utils
