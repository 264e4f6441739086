// Replays the hardware parsers' fuzz seed corpus, cut and mutated, through the fuzzer's own entry
// point: a short regression run on every check, not a fuzzing campaign. Run under the sanitizer
// build (-DTALVEX_SANITIZE=ON) it also catches out-of-bounds reads.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/base/file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int Feed(const std::string& input) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

}  // namespace

TEST(HardwareFuzzReplay, SeedCorpusAndItsMutations) {
  std::vector<std::string> seeds;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(TALVEX_SOURCE_DIR) / "fuzz/hardware/corpus")) {
    if (auto text = talvex::infrastructure::base::ReadFile(entry.path())) seeds.push_back(*text);
  }
  ASSERT_GE(seeds.size(), 4u);
  std::uint32_t rng = 0x9e3779b9;
  auto next = [&rng] {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return rng;
  };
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
