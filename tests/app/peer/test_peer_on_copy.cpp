// The independent reader lists a copy of a base and leaves the base itself
// as it was, even where its listing writes: a JAM count that disagrees with
// the messages there is what a test of ours must find, not the reader's
// mended one. (It lists as many messages as a count too low says, and
// writes the number it found over one too high.)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "formats/jam/JamFixture.h"
#include "support/PeerOnCopy.h"
#include "support/TempDir.h"

namespace kestrel {
namespace {

using testing::HandBase;
using testing::HandMessage;
using testing::ReadBytes;
using testing::TempDir;

// Three messages, each with its subject; the count as given.
HandBase ThreeMessages(uint32_t active) {
    HandBase hb;
    for (int n = 1; n <= 3; ++n) {
        HandMessage m;
        m.subfields = {{2, "Sender"}, {3, "All"}, {6, "message " + std::to_string(n)}};
        m.text = "text " + std::to_string(n) + "\r";
        hb.Add(m);
    }
    hb.SetActive(active);
    return hb;
}

TEST(PeerOnCopy, AJamCountThatDisagreesIsListedAndLeftAsItWas) {
    if (!testing::PeerAvailable()) GTEST_SKIP() << testing::PeerMissing();
    struct Case {
        const char* what;
        uint32_t active;
        int listed;
    };
    for (const Case& c : {Case{"too high", 7, 3}, Case{"too low", 1, 1}, Case{"right", 3, 3}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // A sibling base whose name starts alike stays out of the listing.
        ThreeMessages(3).Write(dir / "echo.other");
        const std::string base = dir / "echo";
        ThreeMessages(c.active).Write(base);
        const std::vector<uint8_t> jhr = ReadBytes(base + ".jhr");
        const testing::PeerListing listing = testing::ListOnCopy("jam", base, {"-e"});
        ASSERT_TRUE(listing.available);
        EXPECT_EQ(listing.exitCode, 0) << listing.err;
        EXPECT_EQ(listing.Messages(), c.listed) << listing.out;
        for (int n = 1; n <= c.listed; ++n)
            EXPECT_NE(listing.out.find("subject: message " + std::to_string(n)), std::string::npos)
                << listing.out;
        EXPECT_EQ(ReadBytes(base + ".jhr"), jhr);
        // The copy went with the listing.
        std::size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            (void)entry;
            ++files;
        }
        EXPECT_EQ(files, 8u);
    }
}

TEST(PeerOnCopy, AMsgDirectoryIsListedFromACopyOfEveryFile) {
    if (!testing::PeerAvailable()) GTEST_SKIP() << testing::PeerMissing();
    TempDir dir;
    const std::string area = dir / "net";
    std::filesystem::create_directories(area);
    for (const char* subject : {"first", "second"}) {
        const testing::RunResult put = testing::RunPeer(
            "/bin/sh", {"-c", "printf 'Text\\n' | '" + testing::PeerProgram() + "' --put -t msg '" +
                                  area + "' Me You " + subject + " 2:280/1 2:280/2"});
        ASSERT_EQ(put.exitCode, 0) << put.err;
    }
    const testing::PeerListing listing = testing::ListOnCopy("msg", area);
    EXPECT_EQ(listing.exitCode, 0) << listing.err;
    EXPECT_EQ(listing.Messages(), 2) << listing.out;
    EXPECT_NE(listing.out.find("subject: second"), std::string::npos) << listing.out;
}

TEST(PeerOnCopy, WithoutTheReaderAListingSaysWhy) {
    if (testing::PeerAvailable()) GTEST_SKIP() << "the independent reader is there";
    const testing::PeerListing listing = testing::ListOnCopy("jam", "/nonexistent/echo");
    EXPECT_FALSE(listing.available);
    EXPECT_NE(listing.err.find(testing::PeerProgram()), std::string::npos);
}

}  // namespace
}  // namespace kestrel
