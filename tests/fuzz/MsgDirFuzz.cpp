// A directory of *.MSG files: four message files and the last-read file. A
// file whose part of the input is empty is left out.
#include "BaseDrive.h"
#include "Readers.h"

namespace kestrel::fuzz {

namespace {

const std::vector<std::string> kFiles = {"1.msg", "2.msg", "3.MSG", "12.msg", "lastread"};

// A message file laid out by hand: the 190-byte header, then the text.
Bytes MessageFile(const std::string& from, const std::string& to, const std::string& dateField,
                  const std::string& text) {
    std::string b(190, '\0');
    b.replace(0, from.size(), from);
    b.replace(36, to.size(), to);
    b.replace(72, 7, "Subject");
    b.replace(144, dateField.size(), dateField);
    b[186] = 0x01;  // private
    b += text;
    b.push_back('\0');
    return Bytes(b.begin(), b.end());
}

// The files the program's writer makes, laid out in the order of kFiles.
const std::vector<std::string> kWrittenFiles = {"1.msg", "2.msg", "3.msg", "4.msg", "lastread"};

}  // namespace

void RunMsgDir(const uint8_t* data, std::size_t size) {
    const std::string dir = FreshDir("msgdir");
    const std::vector<Bytes> parts = SplitInput(data, size, kFiles.size());
    for (std::size_t i = 0; i < kFiles.size(); ++i)
        if (!parts[i].empty()) WriteFile(dir + "/" + kFiles[i], parts[i]);
    DriveArea("F" + dir + "/", dir);
    const std::string mend = FreshDir("msgdir-mend");
    for (std::size_t i = 0; i < kFiles.size(); ++i)
        if (!parts[i].empty()) WriteFile(mend + "/" + kFiles[i], parts[i]);
    CheckAndMend("F" + mend + "/", mend);
}

std::vector<Bytes> MsgDirSeeds() {
    std::vector<Bytes> seeds;
    seeds.push_back(JoinInput({
        MessageFile("First", "Sysop", "06 Sep 89  19:16:00", "\x01MSGID: 1:2/3 4\rfirst text\r"),
        MessageFile("Second", "All", "Tue 5 Sep 89 19:16", "second\r\nline\x8D two"),
        MessageFile("Third", "Sysop", "", ""),
        MessageFile("Twelfth", "All", "31 Dec 99  23:59:59", "AREA:ECHO\rSEEN-BY: 1/2\r"),
        Bytes{5, 0, 6, 0},
    }));
    for (int count : {1, 4}) {
        const std::string dir = FreshDir("msgdir-seed");
        PostSamples("F" + dir + "/", count, 2);
        seeds.push_back(JoinFiles(dir, kWrittenFiles));
    }
    return seeds;
}

}  // namespace kestrel::fuzz
