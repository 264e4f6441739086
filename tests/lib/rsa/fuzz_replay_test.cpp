// Replays the key readers' fuzzer seed corpus, and cut and mutated forms of every seed, through the
// fuzzer's own entry point: a short regression run on every check, not a fuzzing campaign.
#include <algorithm>
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "support/fuzz_replay.h"

namespace {

using talvex::test::FeedFuzzer;

TEST(RsaFuzzReplay, SeedCorpusAndItsMutations) {
  const auto seeds = talvex::test::LoadSeeds("fuzz/rsa/corpus");
  ASSERT_GE(seeds.size(), 5u);
  talvex::test::XorShift32 next(0x7f4a7c15);
  // The bytes that matter to PEM framing and base64.
  static constexpr char kFraming[] = "-\n\r =+/A\0\xff";
  const std::string framing(kFraming, sizeof kFraming - 1);
  for (const auto& seed : seeds) {
    EXPECT_EQ(FeedFuzzer(seed), 0);
    // Cut at every line end, and at a few places inside lines.
    for (size_t i = 0; i < seed.size(); ++i) {
      if (seed[i] == '\n' || next() % 64 == 0) FeedFuzzer(seed.substr(0, i));
    }
    // The PEM frame lines and the first bytes of the base64 body changed.
    const size_t head = std::min<size_t>(seed.size(), 96);
    for (size_t i = 0; i < head; ++i) {
      for (char c : framing) {
        std::string m = seed;
        m[i] = c;
        FeedFuzzer(m);
      }
    }
    // Random changes anywhere, which reach the DER inside the base64 body.
    for (int round = 0; round < 120; ++round) {
      std::string m = seed;
      const int edits = 1 + static_cast<int>(next() % 3);
      for (int e = 0; e < edits && !m.empty(); ++e) {
        const size_t at = next() % m.size();
        if (next() % 2 == 0) {
          m[at] = static_cast<char>(m[at] ^ static_cast<char>(1u << (next() % 8)));
        } else {
          static constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
          m[at] = kBase64[next() % 64];
        }
      }
      FeedFuzzer(m);
    }
  }
}

}  // namespace
