// Replays the JSON wire fuzzer's seed corpus, and cut and mutated forms of every seed, through the
// fuzzer's own entry point: a short regression run on every check, not a fuzzing campaign.
#include <algorithm>
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "support/fuzz_replay.h"

namespace {

using talvex::test::FeedFuzzer;

TEST(JsonWireFuzzReplay, SeedCorpusAndItsMutations) {
  const auto seeds = talvex::test::LoadSeeds("fuzz/json_wire/corpus");
  ASSERT_GE(seeds.size(), 10u);
  talvex::test::XorShift32 next(0x9e3779b9);
  // The bytes that change the shape of a JSON text.
  const std::string structural = "[]{}\",:\\0-.eE+ntfu\xff\x80";
  for (const auto& seed : seeds) {
    EXPECT_EQ(FeedFuzzer(seed), 0);
    for (size_t len = 0; len < std::min<size_t>(seed.size(), 400); ++len) FeedFuzzer(seed.substr(0, len));
    const size_t head = std::min<size_t>(seed.size(), 200);
    for (size_t i = 0; i < head; ++i) {
      for (char c : structural) {
        std::string m = seed;
        m[i] = c;
        FeedFuzzer(m);
      }
    }
    for (int round = 0; round < 300; ++round) {
      std::string m = seed;
      const int edits = 1 + static_cast<int>(next() % 4);
      for (int e = 0; e < edits && !m.empty(); ++e) {
        const size_t at = next() % m.size();
        switch (next() % 3) {
          case 0:
            m[at] = static_cast<char>(m[at] ^ static_cast<char>(1u << (next() % 8)));
            break;
          case 1:
            m.insert(at, 1, structural[next() % structural.size()]);
            break;
          default:
            m.erase(at, 1);
            break;
        }
      }
      FeedFuzzer(m);
      if (m.size() > 2) {
        // A piece of the text repeated: deeper nesting, longer lists.
        const size_t a = next() % m.size();
        const size_t b = next() % m.size();
        const std::string piece = m.substr(std::min(a, b), std::max(a, b) - std::min(a, b));
        std::string grown = m;
        for (int k = 0; k < 8; ++k) grown.insert(std::min(a, b), piece);
        FeedFuzzer(grown);
      }
    }
  }
}

}  // namespace
