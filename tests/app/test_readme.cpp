// The README shows real output of `make demo`. This test runs the demo and
// fails when a sample in the README no longer matches what the program prints
// (dates and MSGID serials aside). Run scripts/update-readme-samples.sh to
// write the current output into the README.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "support/RunProgram.h"
#include "support/ScreenLines.h"

namespace kestrel {
namespace {

using testing::ReadText;
using testing::RunProgram;
using testing::TempDir;

const std::string kSource = KESTREL_SOURCE_DIR;

// What a terminal shows for output with carriage returns and backspaces,
// each line ended.
std::string RenderTerminal(const std::string& raw) {
    std::string screen;
    for (const std::string& line : testing::ScreenLines(raw)) screen += line + "\n";
    return screen;
}

std::string MaskSerials(const std::string& text) {
    static const std::regex serial(R"((MSGID: \S+ )[0-9a-f]{8})");
    return std::regex_replace(text, serial, "$1........");
}

struct Sample {
    std::string name;
    std::size_t begin;  // the sample's text in the README
    std::size_t end;
};

std::vector<Sample> FindSamples(const std::string& readme) {
    std::vector<Sample> samples;
    static const std::regex open(R"(<!-- demo ([a-z-]+) -->\n```text\n)");
    for (auto it = std::sregex_iterator(readme.begin(), readme.end(), open);
         it != std::sregex_iterator(); ++it) {
        std::size_t begin = static_cast<std::size_t>(it->position() + it->length());
        std::size_t end = readme.find("```\n<!-- /demo -->", begin);
        if (end == std::string::npos) break;
        samples.push_back({(*it)[1], begin, end});
    }
    return samples;
}

TEST(Readme, SamplesMatchWhatTheDemoPrints) {
    TempDir build;
    std::filesystem::create_directories(build / "app");
    std::filesystem::copy_file(KESTREL_BINARY, build / "app/kestrel");
    std::filesystem::create_directories(build / "outputs");
    auto r = RunProgram("/bin/sh", {"scripts/demo.sh", build.path()}, kSource,
                        {{"KESTREL_DEMO_OUTPUTS", build / "outputs"},
                         {"LC_ALL", "C.UTF-8"},
                         {"TZ", "UTC0"}});  // the samples' TZUTC kludges
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    std::string readmePath = kSource + "/README.md";
    std::string readme = ReadText(readmePath);
    std::vector<Sample> samples = FindSamples(readme);
    ASSERT_GE(samples.size(), 8u) << "the README lost its demo samples";

    bool update = std::getenv("KESTREL_UPDATE_README") != nullptr;
    std::string updated = readme;
    for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
        std::string output = build / ("outputs/" + it->name + ".txt");
        ASSERT_TRUE(std::filesystem::exists(output)) << "the demo has no step " << it->name;
        std::string shown = RenderTerminal(ReadText(output));
        std::string inReadme = readme.substr(it->begin, it->end - it->begin);
        if (update)
            updated.replace(it->begin, it->end - it->begin, shown);
        else
            EXPECT_EQ(MaskSerials(inReadme), MaskSerials(shown))
                << "README sample " << it->name << " drifted; run scripts/update-readme-samples.sh";
    }
    if (update) std::ofstream(readmePath, std::ios::binary | std::ios::trunc) << updated;
}

TEST(Readme, TerminalRendering) {
    EXPECT_EQ(RenderTerminal("   \xE2\x94\x94\xE2\x94\x80   1 - A\r   \xE2\x94\x9C\n"),
              "   \xE2\x94\x9C\xE2\x94\x80   1 - A\n");
    EXPECT_EQ(RenderTerminal("Total: 12 > 34\b\b\b\b\b\b\b56 > 78\r" + std::string(30, ' ') +
                             "\r * Done\n"),
              " * Done\n");
}

}  // namespace
}  // namespace kestrel
