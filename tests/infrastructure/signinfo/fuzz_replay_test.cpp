// Replays the grant fuzzer's seed corpus, and cut and mutated forms of every seed, through the
// fuzzer's own entry point: a short regression run on every check, not a fuzzing campaign.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/fuzz_replay.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

int Feed(const Bytes& input) { return talvex::test::FeedFuzzer(input); }

std::vector<Bytes> Seeds() {
  std::vector<Bytes> seeds;
  for (const auto& text : talvex::test::LoadSeeds("fuzz/grant/corpus")) seeds.emplace_back(text.begin(), text.end());
  return seeds;
}

}  // namespace

TEST(GrantFuzzReplay, SeedCorpusAndItsMutations) {
  const auto seeds = Seeds();
  ASSERT_GE(seeds.size(), 5u);
  talvex::test::XorShift32 next(0x2545f491);
  for (const auto& seed : seeds) {
    EXPECT_EQ(Feed(seed), 0);
    // Every prefix.
    for (size_t len = 0; len < seed.size(); ++len) Feed(Bytes(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(len)));
    // Every byte of the header part set to the values that stress length and count fields.
    const size_t head = std::min<size_t>(seed.size(), 220);
    for (size_t i = 0; i < head; ++i) {
      for (std::uint8_t v : {0x00, 0x01, 0x7f, 0x80, 0xf8, 0xf9, 0xff}) {
        Bytes m = seed;
        m[i] = v;
        Feed(m);
      }
    }
    // Random byte flips anywhere, and random splices of two places.
    for (int round = 0; round < 300; ++round) {
      Bytes m = seed;
      const int flips = 1 + static_cast<int>(next() % 4);
      for (int f = 0; f < flips && !m.empty(); ++f) m[next() % m.size()] ^= static_cast<std::uint8_t>(1u << (next() % 8));
      Feed(m);
      if (m.size() > 2) {
        const size_t a = next() % m.size();
        const size_t b = next() % m.size();
        Bytes s(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(std::min(a, b)));
        s.insert(s.end(), m.begin() + static_cast<std::ptrdiff_t>(std::max(a, b)), m.end());
        s.insert(s.end(), m.begin(), m.begin() + static_cast<std::ptrdiff_t>(std::min(a, b)));
        Feed(s);
      }
    }
  }
}
