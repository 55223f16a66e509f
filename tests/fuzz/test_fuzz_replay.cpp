// Every fuzzer's seeds and every input a fuzzer once found trouble with,
// replayed through the fuzzers' own entries in the ordinary test build.
#include <gtest/gtest.h>

#include <filesystem>

#include "Readers.h"

namespace kestrel::fuzz {
namespace {

namespace fs = std::filesystem;

class Replay : public ::testing::TestWithParam<Reader> {};

// Each input must come back from the entry: a fault ends the test binary.
TEST_P(Replay, SeedsAndKeptFindingsReadWithoutFault) {
    const std::vector<Bytes> seeds = GetParam().seeds();
    EXPECT_FALSE(seeds.empty());
    for (const Bytes& seed : seeds) GetParam().run(seed.data(), seed.size());

    const fs::path kept = fs::path(KESTREL_SOURCE_DIR) / "tests/fuzz/regressions" / GetParam().name;
    if (!fs::is_directory(kept)) return;
    for (const fs::directory_entry& e : fs::directory_iterator(kept)) {
        SCOPED_TRACE(e.path().string());
        const Bytes input = ReadFile(e.path());
        GetParam().run(input.data(), input.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Replay, ::testing::ValuesIn(Readers()),
                         [](const ::testing::TestParamInfo<Reader>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kestrel::fuzz
