#pragma once
// What the fuzz replay tests share: the fuzzer's entry point (the test binary links the fuzzer's
// source), its seed corpus and a reproducible xorshift generator for the mutations. Header only,
// so that only the binaries that replay a fuzzer need an entry point.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infrastructure/base/file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace talvex::test {

inline int FeedFuzzer(std::string_view input) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}
inline int FeedFuzzer(const std::vector<std::uint8_t>& input) {
  return LLVMFuzzerTestOneInput(input.data(), input.size());
}

// The readable files of TALVEX_SOURCE_DIR/corpus_dir (e.g. "fuzz/grant/corpus"), in directory order.
inline std::vector<std::string> LoadSeeds(std::string_view corpus_dir) {
  std::vector<std::string> seeds;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(TALVEX_SOURCE_DIR) / corpus_dir)) {
    if (auto text = infrastructure::base::ReadFile(entry.path())) seeds.push_back(std::move(*text));
  }
  return seeds;
}

// xorshift32: the same sequence on every run for one seed (which must not be 0).
class XorShift32 {
 public:
  explicit XorShift32(std::uint32_t seed) : state_(seed) {}
  std::uint32_t operator()() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

 private:
  std::uint32_t state_;
};

}  // namespace talvex::test
