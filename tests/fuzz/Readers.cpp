/*
 * Ties each reader's name to the function that runs an input and the one that makes its seeds, and
 * supplies help for making them. FindReader searches the same table that Readers returns.
 * PostSamples opens, locks, fills, unlocks and closes an area, so its caller can collect the
 * finished files afterwards.
 */
#include "Readers.h"

#include "area/AreaFactory.h"

namespace kestrel::fuzz {

const std::vector<Reader>& Readers() {
    static const std::vector<Reader> readers = {
        {"hudson", RunHudson, HudsonSeeds},
        {"jam", RunJam, JamSeeds},
        {"squish", RunSquish, SquishSeeds},
        {"msgdir", RunMsgDir, MsgDirSeeds},
        {"areasbbs", RunAreasBbs, AreasBbsSeeds},
        {"config", RunConfig, ConfigSeeds},
        {"conversions", RunConversions, ConversionSeeds},
    };
    return readers;
}

const Reader* FindReader(const std::string& name) {
    for (const Reader& r : Readers())
        if (name == r.name) return &r;
    return nullptr;
}

void PostSamples(const std::string& id, int count, int lines) {
    AreaPtr area;
    Check(OpenOrCreateMsgArea(id, area), "a seed area opens");
    Check(area->LockArea(), "a seed area locks");
    for (int i = 0; i < count; ++i) {
        MsgRecord m;
        m.from = "Sender " + std::to_string(i);
        m.to = i % 2 ? "All" : "Sysop";
        m.subject = "Subject " + std::to_string(i);
        // The remainder keeps the minute to one digit after the 0: message 9 gets 09:09 and
        // message 10 gets 09:00 again.
        m.written = DateTimeOfTexts("03-05-94", "09:0" + std::to_string(i % 10));
        m.orig = {2, 201, 329, 0};
        m.dest = {2, 201, 100, uint16_t(i)};
        m.Set(msgattr::kPrivate, i % 3 == 0);
        // FLAGS stands in a literal of its own because its F is a hex digit and would be taken
        // into the \x01 escape.
        m.kludges = {"\x01MSGID: 2:201/329 " + std::to_string(1000 + i),
                     "\x01"
                     "FLAGS DIR"};
        for (int l = 0; l < lines; ++l) m.text += "Line " + std::to_string(l) + " of the text\r";
        m.seenBy = {"SEEN-BY: 201/100 329"};
        m.path = {"\x01PATH: 201/329"};
        Check(area->WriteRecord(m).ok(), "a seed message is written");
    }
    area->UnlockArea();
    CloseMsgArea(area);
}

Bytes SampleNodeFile(const std::string& name) {
    return ReadFile(std::string(KESTREL_SOURCE_DIR) + "/examples/node/" + name);
}

}  // namespace kestrel::fuzz
