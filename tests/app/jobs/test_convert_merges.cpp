// Areas.Bbs moves that would put two echoes into one area are refused before
// any message moves: swaps, cycles, two tags at one location. Every other
// move of the run goes ahead, and a refused one is tried again later.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "JobFixture.h"

namespace kestrel {
namespace {

using testing::JobTest;
using testing::ReadMessages;
using testing::ReadText;
using testing::ScreenLines;
using testing::TestMsg;
using testing::WriteBytes;
using testing::WriteMessages;

constexpr std::size_t kIdShown = 28;

class ConvertMergeTest : public JobTest {
  protected:
    std::string Convert() { return RunJob(ConvertAreas); }

    // An Areas.Bbs text from "dir TAG" pairs: each dir is a *.msg directory
    // of the node.
    std::string AreasText(const std::vector<std::pair<std::string, std::string>>& areas,
                          const std::string& first = "") const {
        std::string text = first;
        for (const auto& [dir, tag] : areas) text += node / dir + " " + tag + "\n";
        return text;
    }

    std::vector<std::string> SubjectsIn(const std::string& dir) const {
        std::vector<std::string> subjects;
        for (const TestMsg& m : ReadMessages(Fid(dir))) subjects.push_back(m.subject);
        return subjects;
    }

    std::string NotMoved(const std::string& tag, const std::string& dir,
                         const std::string& other) const {
        return " * Not moved: " + tag + " into " + Fid(dir).substr(0, kIdShown) +
               " would merge it with " + other;
    }
};

TEST_F(ConvertMergeTest, MovesThatWouldMergeEchoesAreRefused) {
    const std::string kSystem = "Kestrel Interop Node, Somewhere ! John Smith\n";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> before, after;  // dir, tag
        // The refusals, as tag, its new dir, the tag it would merge with.
        std::vector<std::vector<std::string>> refused;
        std::map<std::string, std::vector<std::string>> holds;  // dir: subjects after the run
    } cases[] = {
        {"a swap",
         {{"a", "ALPHA"}, {"b", "BETA"}},
         {{"b", "ALPHA"}, {"a", "BETA"}},
         {{"ALPHA", "b", "BETA"}, {"BETA", "a", "ALPHA"}},
         {{"a", {"ALPHA 1", "ALPHA 2"}}, {"b", {"BETA 1", "BETA 2"}}}},
        {"a three-way cycle",
         {{"a", "ALPHA"}, {"b", "BETA"}, {"c", "GAMMA"}},
         {{"b", "ALPHA"}, {"c", "BETA"}, {"a", "GAMMA"}},
         {{"ALPHA", "b", "BETA"}, {"BETA", "c", "GAMMA"}, {"GAMMA", "a", "ALPHA"}},
         {{"a", {"ALPHA 1", "ALPHA 2"}},
          {"b", {"BETA 1", "BETA 2"}},
          {"c", {"GAMMA 1", "GAMMA 2"}}}},
        {"two tags moved to one location",
         {{"a", "ALPHA"}, {"b", "BETA"}},
         {{"c", "ALPHA"}, {"c", "BETA"}},
         {{"ALPHA", "c", "BETA"}, {"BETA", "c", "ALPHA"}},
         {{"a", {"ALPHA 1", "ALPHA 2"}}, {"b", {"BETA 1", "BETA 2"}}, {"c", {}}}},
        {"a move onto a tag that stays",
         {{"a", "ALPHA"}, {"b", "BETA"}},
         {{"b", "ALPHA"}, {"b", "BETA"}},
         {{"ALPHA", "b", "BETA"}},
         {{"a", {"ALPHA 1", "ALPHA 2"}}, {"b", {"BETA 1", "BETA 2"}}}},
        {"a refused move beside one that goes ahead",
         {{"a", "ALPHA"}, {"b", "BETA"}, {"d", "DELTA"}},
         {{"b", "ALPHA"}, {"a", "BETA"}, {"e", "DELTA"}},
         {{"ALPHA", "b", "BETA"}, {"BETA", "a", "ALPHA"}},
         {{"a", {"ALPHA 1", "ALPHA 2"}},
          {"b", {"BETA 1", "BETA 2"}},
          {"d", {}},
          {"e", {"DELTA 1", "DELTA 2"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [dir, tag] : c.before) {
            std::vector<TestMsg> msgs(2);
            for (int i = 0; i < 2; ++i) msgs[i].subject = tag + " " + std::to_string(i + 1);
            WriteMessages(Fid(dir), msgs);
        }
        const std::string before = AreasText(c.before, kSystem);
        WriteBytes(node / "OldAreas.Bbs", before);
        WriteBytes(node / "Areas.Bbs", AreasText(c.after, kSystem));
        std::vector<std::string> screen = ScreenLines(Convert());

        for (const auto& r : c.refused)
            EXPECT_NE(std::find(screen.begin(), screen.end(), NotMoved(r[0], r[1], r[2])),
                      screen.end())
                << NotMoved(r[0], r[1], r[2]);
        for (const std::string& line : screen) {
            EXPECT_EQ(line.find("Unable to open"), std::string::npos) << line;
            EXPECT_EQ(line.find("KESTREL"), std::string::npos) << "the system line is no area";
        }
        EXPECT_FALSE(lastResult.ok());
        for (const auto& [dir, subjects] : c.holds) EXPECT_EQ(SubjectsIn(dir), subjects) << dir;
        // The refused tags keep their old lines, so they are moved once mended.
        std::string saved = ReadText(node / "OldAreas.Bbs");
        for (const auto& r : c.refused) {
            auto was = std::find_if(c.before.begin(), c.before.end(),
                                    [&](const auto& a) { return a.second == r[0]; });
            EXPECT_NE(saved.find(node / was->first + " " + r[0] + "\n"), std::string::npos)
                << saved;
        }
        std::filesystem::remove_all(node.path());
        std::filesystem::create_directories(node.path());
    }
}

// A move into the place another move of the run frees is not made in that
// run, whatever the order of the lines: the next run makes it, and no echo
// ever shares an area.
TEST_F(ConvertMergeTest, AChainMovesOneStepARun) {
    WriteMessages(Fid("a"), std::vector<TestMsg>(1));
    {
        std::vector<TestMsg> beta(1);
        beta[0].subject = "Beta";
        WriteMessages(Fid("b"), beta);
    }
    WriteBytes(node / "OldAreas.Bbs", AreasText({{"a", "ALPHA"}, {"b", "BETA"}}));
    WriteBytes(node / "Areas.Bbs", AreasText({{"b", "ALPHA"}, {"c", "BETA"}}));
    std::vector<std::string> screen = ScreenLines(Convert());
    EXPECT_NE(std::find(screen.begin(), screen.end(), NotMoved("ALPHA", "b", "BETA")),
              screen.end());
    EXPECT_EQ(SubjectsIn("a"), std::vector<std::string>{"Hello"});
    EXPECT_EQ(SubjectsIn("b"), std::vector<std::string>{});
    EXPECT_EQ(SubjectsIn("c"), std::vector<std::string>{"Beta"});

    screen = ScreenLines(Convert());
    EXPECT_TRUE(lastResult.ok()) << lastResult.ToString();
    EXPECT_EQ(SubjectsIn("a"), std::vector<std::string>{});
    EXPECT_EQ(SubjectsIn("b"), std::vector<std::string>{"Hello"});
    EXPECT_EQ(SubjectsIn("c"), std::vector<std::string>{"Beta"});
    EXPECT_EQ(ReadText(node / "OldAreas.Bbs"), ReadText(node / "Areas.Bbs"));
}

}  // namespace
}  // namespace kestrel
