/*
 * Checks the kestrel binary as installed or copied, and its man page against its sources. Two
 * tests build a throwaway node in a TempDir, run the binary on a one-line text file and judge it
 * by its output and the files it leaves. The man page test runs nothing: Matches pulls the
 * switches and keywords out of the source text, and each must turn up in the page.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "support/RunProgram.h"

namespace kestrel {
namespace {

using testing::Lines;
using testing::ReadText;
using testing::RunProgram;
using testing::TempDir;
using testing::WriteBytes;

const std::string kSource = KESTREL_SOURCE_DIR;

// Every match of the first group of pattern in text.
std::set<std::string> Matches(const std::string& text, const std::string& pattern) {
    std::set<std::string> found;
    std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it)
        found.insert((*it)[1]);
    return found;
}

TEST(Install, PutsTheBinaryAndManPageInPlaceAndRunsWithKestrelHome) {
    TempDir root;
    // DESTDIR goes in front of the prefix, so the files land in root/usr/local and the machine's
    // own /usr/local is left alone.
    auto r = RunProgram("/usr/bin/env",
                        {"cmake", "--install", KESTREL_BUILD_DIR, "--prefix", "/usr/local"},
                        root.path(), {{"DESTDIR", root.path()}});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::string binary = root / "usr/local/bin/kestrel";
    ASSERT_TRUE(std::filesystem::exists(binary));
    ASSERT_TRUE(std::filesystem::exists(root / "usr/local/share/man/man1/kestrel.1"));

    // The installed binary finds the node's files through KESTREL_HOME.
    TempDir node;
    WriteBytes(node / "Kestrel.Cfg", "ADDRESS 2:280/5555\nNETMAIL F" + node.path() + "/net\n");
    WriteBytes(node / "note.txt", "hello\n");
    TempDir elsewhere;
    // Neither the working directory nor the binary's own holds a configuration, so KESTREL_HOME
    // alone can lead to it.
    r = RunProgram(binary, {node / "note.txt"}, elsewhere.path(), {{"KESTREL_HOME", node.path()}});
    EXPECT_EQ(r.exitCode, 0);
    // The report cuts an area id at 30 characters: the F and the first 29 of the path.
    EXPECT_EQ(Lines(r.out).back(), " * Written Msg 2 in F" + (node.path() + "/net").substr(0, 29));
    EXPECT_TRUE(std::filesystem::exists(node / "net/2.msg"));
    EXPECT_TRUE(std::filesystem::exists(node / "MsgSerial.dat"));
}

TEST(Install, BinaryBesideItsFilesNeedsNoEnvironment) {
    TempDir node;
    std::filesystem::copy_file(KESTREL_BINARY, node / "kestrel");
    WriteBytes(node / "kestrel.cfg",
               "ADDRESS 2:280/5555\nNETMAIL Fnet\nBOGUS\n");  // found whatever its letter case
    WriteBytes(node / "note.txt", "hello\n");
    auto r = RunProgram(node / "kestrel", {"note.txt"}, node.path());
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), 3u);
    // The message names the file as Kestrel.Cfg although it is kestrel.cfg on disk. Counting from
    // the end keeps the banner lines out of the check.
    EXPECT_EQ(lines[lines.size() - 3],
              " * Unknown keyword BOGUS: " + node / "Kestrel.Cfg" + " line 3");
    EXPECT_EQ(lines[lines.size() - 2], " * Created new area Fnet");
    EXPECT_EQ(lines.back(), " * Written Msg 2 in Fnet");
}

TEST(ManPage, NamesEverySwitchAndKeywordTheProgramAccepts) {
    std::string page = ReadText(kSource + "/doc/kestrel.1");
    ASSERT_FALSE(page.empty());
    std::set<std::string> switches =
        Matches(ReadText(kSource + "/app/RunSequence.cpp"), R"(case '([A-Z])':)");
    std::set<std::string> keywords =
        Matches(ReadText(kSource + "/app/Config.cpp"), R"(keyword == \"([A-Z]+)\")");
    // The counts catch a pattern that no longer matches the sources, since an empty set would let
    // the loops below pass unchecked. A new switch or keyword has to change its count here.
    EXPECT_EQ(switches.size(), 15u);
    EXPECT_EQ(keywords.size(), 11u);
    for (const std::string& s : switches)
        EXPECT_NE(page.find("/" + s), std::string::npos) << "switch /" << s;
    for (const std::string& k : keywords)
        EXPECT_NE(page.find(".BI " + k), std::string::npos) << "keyword " << k;
    for (const char* env : {"KESTREL_HOME", "KESTREL_DRIVE_X"})
        EXPECT_NE(page.find(env), std::string::npos) << env;
}

}  // namespace
}  // namespace kestrel
