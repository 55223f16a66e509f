// The node's text files: Areas.Bbs, Kestrel.Cfg and MsgCvt.Cfg, each read
// line by line and parsed as the jobs parse them.
#include "Readers.h"
#include "app/Console.h"
#include "app/ConvertJob.h"
#include "app/RunSequence.h"
#include "app/Settings.h"
#include "area/AreaFactory.h"
#include "common/FileShare.h"

namespace kestrel::fuzz {

namespace {

// More distinct tags than this are not looked up one by one: each lookup
// reads the whole file again.
constexpr std::size_t kTagsLookedUp = 32;

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    TextFile file;
    if (!OpenTextShared(file, path, 1)) return lines;
    std::string line;
    while (file.ReadLine(line)) lines.push_back(line);
    file.Close();
    return lines;
}

// The id CreateAreaObject makes an object for, without opening anything.
void MakeObject(const std::string& id) {
    AreaPtr area;
    if (CreateAreaObject(id, area)) DisposeMsgArea(area);
}

}  // namespace

void RunAreasBbs(const uint8_t* data, std::size_t size) {
    const std::string dir = FreshDir("areasbbs");
    const std::string path = dir + "/Areas.Bbs";
    WriteFile(path, Bytes(data, data + size));
    SetHudsonBasePath(dir + "/hudson/");
    SetAreasBbsPath(path);
    std::vector<std::pair<std::string, std::string>> firstOfTag;
    AreasBbsReader reader;
    std::string tag, id;
    for (const std::string& line : Lines(path)) {
        reader.ParseLine(line, tag, id);
        Check(!tag.empty() || id.empty(), "a line without a tag names no area");
        if (tag.empty()) continue;
        bool seen = false;
        for (const auto& [t, i] : firstOfTag) seen = seen || t == tag;
        if (!seen && firstOfTag.size() < kTagsLookedUp) firstOfTag.emplace_back(tag, id);
    }
    // A lookup by tag finds the first line of the tag, as the move of areas
    // reads the file.
    for (const auto& [t, i] : firstOfTag) {
        Check(LookupAreaId(t, path) == i, "a lookup finds the first line of a tag");
        AreaPtr area;
        Check(CreateAreaObject("T" + t, area) == !i.empty(), "an echo tag names its area");
        MakeObject(i);
    }
}

void RunConfig(const uint8_t* data, std::size_t size) {
    const std::string dir = FreshDir("config");
    WriteFile(dir + "/Kestrel.Cfg", Bytes(data, data + size));
    Settings settings;
    settings.ProgramDir = dir + "/";
    ConsoleBuffer console;
    if (ReadConfig(settings, console)) DeriveSysopNames(settings);
}

void RunConversions(const uint8_t* data, std::size_t size) {
    const std::string dir = FreshDir("conversions");
    const std::string path = dir + "/MsgCvt.Cfg";
    WriteFile(path, Bytes(data, data + size));
    SetAreasBbsPath(dir + "/Areas.Bbs");
    std::string sourceId, targetId;
    for (const std::string& line : Lines(path)) {
        if (!ParseConversionLine(line, sourceId, targetId)) continue;
        MakeObject(sourceId);
        MakeObject(targetId);
    }
}

std::vector<Bytes> AreasBbsSeeds() {
    return {
        SampleNodeFile("Areas.Bbs"),
        Text("; areas\r\n/a/one ONE\r\n/a/two Two\n/a/again one\n" + std::string(600, 'x') +
             " LONG\n/a/last LAST"),
        Text("001 HUDSON.ONE\n0005 FIVE\n201 TOO.HIGH\n$sq/base SQ ! 1:2/3\nJjam/base JAM\n"
             "Gpath GTAG\nC:\\msg\\net NET\n  ; comment only\n\n!\n"),
    };
}

std::vector<Bytes> ConfigSeeds() {
    return {
        SampleNodeFile("Kestrel.Cfg"),
        Text("address 2:5/7\r\nSYSOP    John Smith  \nAreasBbs /etc/fido/Areas.Bbs\n"
             "UPLINK 2:5/1 pass word\nUPLINK 2:5/9\nADDRESS 9\nBOGUS value\n\nsysop\n"),
    };
}

std::vector<Bytes> ConversionSeeds() {
    return {
        SampleNodeFile("MsgCvt.Cfg"),
        Text("  cvt   F/a/b    J/c/d  \r\nCVT Tfidonews S/x\nCVT\nCVTX F/a F/b\ncvt H001/h/ F/f\n"),
    };
}

}  // namespace kestrel::fuzz
