// Replays the hardware parsers' fuzz seed corpus, cut and mutated, through the fuzzer's own entry
// point: a short regression run on every check, not a fuzzing campaign. Run under the sanitizer
// build (-DTALVEX_SANITIZE=ON) it also catches out-of-bounds reads.
#include <cstddef>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "support/fuzz_replay.h"

namespace {

int Feed(const std::string& input) { return talvex::test::FeedFuzzer(input); }

}  // namespace

TEST(HardwareFuzzReplay, SeedCorpusAndItsMutations) {
  const auto seeds = talvex::test::LoadSeeds("fuzz/hardware/corpus");
  ASSERT_GE(seeds.size(), 4u);
  talvex::test::XorShift32 next(0x9e3779b9);
  for (const auto& seed : seeds) {
    EXPECT_EQ(Feed(seed), 0);
    for (size_t len = 1; len < seed.size(); len += 1 + seed.size() / 64) Feed(seed.substr(0, len));
    for (int round = 0; round < 200; ++round) {
      std::string m = seed;
      for (int f = 0; f < 4 && m.size() > 1; ++f) {
        const size_t at = 1 + next() % (m.size() - 1);
        switch (next() % 4) {
          case 0: m[at] = static_cast<char>(next()); break;                       // any byte
          case 1: m[at] = "{}[]\":,\n=\\"[next() % 10]; break;                   // structure
          case 2: m.insert(at, m.substr(1 + next() % (m.size() - 1), next() % 32)); break;  // repeat
          default: m.erase(at, next() % 16); break;                               // drop
        }
      }
      Feed(m);
    }
  }
}
