// The man page and the README state the limits a sysop plans by; each number
// they give is read here and held against the constant the program works
// with, so that the documents cannot promise what the program does not do.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "app/RunSequence.h"
#include "formats/hudson/HudsonRecords.h"
#include "formats/msgdir/FidoRecords.h"
#include "formats/squish/SquishRecords.h"
#include "support/TempDir.h"

namespace kestrel {
namespace {

const std::string kSource = KESTREL_SOURCE_DIR;

// The numbers of the first match of pattern in text (its groups), with the
// document's line breaks and roff markup read as blanks.
std::vector<uint64_t> NumbersOf(const std::string& raw, const std::string& pattern) {
    std::string text = std::regex_replace(raw, std::regex(R"(\n(\.[A-Z]+ ?)?|\\f.)"), " ");
    text = std::regex_replace(text, std::regex(" +"), " ");
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) {
        ADD_FAILURE() << "no sentence like \"" << pattern << "\"";
        return {};
    }
    std::vector<uint64_t> numbers;
    for (std::size_t i = 1; i < m.size(); ++i) numbers.push_back(std::stoull(m[i].str()));
    return numbers;
}

TEST(Limits, TheManPageAndTheReadmeGiveTheProgramsNumbers) {
    const std::vector<uint64_t> subject = {
        fido::kSubject.size - 1, hudson::hdr::kSubjectCap, sqmsg::kSubjectStoreChars,
        kSwitchSubjectChars,  // JAM keeps a subject whole
    };
    const std::vector<uint64_t> names = {
        fido::kFrom.size - 1, hudson::hdr::kNameCap, sqmsg::kNameStoreChars,
        kSwitchNameChars,  // and names
    };
    struct Limit {
        std::string pattern;
        std::vector<uint64_t> program;
    } limits[] = {
        {R"(/S takes at most (\d+) characters)", {kSwitchSubjectChars}},
        {R"(/S takes.*?Stored: \*\.MSG (\d+), Hudson (\d+), Squish (\d+), JAM (\d+))", subject},
        {R"(/F and /T take at most (\d+) characters)", {kSwitchNameChars}},
        {R"(/T take.*?Stored: \*\.MSG (\d+), Hudson (\d+), Squish (\d+), JAM (\d+))", names},
        {R"(longer than (\d+) characters is wrapped)", {kPostLineChars}},
        {R"(index holds at most (\d+) messages)", {sqidx::kMaxRecords}},
        {R"(Boards 1 to (\d+), message numbers up to (\d+), (\d+) text blocks of (\d+) bytes)",
         {hudson::kBoardCount, hudson::kMaxMsgNum, hudson::kFullTextFile, hudson::kBlockChars}},
        {R"(message text of at most (\d+) bytes)", {hudson::kMaxTextChars}},
    };
    for (const std::string doc : {"doc/kestrel.1", "README.md"}) {
        SCOPED_TRACE(doc);
        const std::string text = testing::ReadText(kSource + "/" + doc);
        for (const Limit& l : limits) EXPECT_EQ(NumbersOf(text, l.pattern), l.program) << l.pattern;
    }
}

}  // namespace
}  // namespace kestrel
