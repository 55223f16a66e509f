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
        area->NewMsg();
        area->SetFrom("Sender " + std::to_string(i));
        area->SetTo(i % 2 ? "All" : "Sysop");
        area->SetSubject("Subject " + std::to_string(i));
        area->SetDate("03-05-94");
        area->SetTime("09:0" + std::to_string(i % 10));
        area->SetOrig({2, 201, 329, 0});
        area->SetDest({2, 201, 100, uint16_t(i)});
        area->SetPrivate(i % 3 == 0);
        area->PutKludge("\x01MSGID: 2:201/329 " + std::to_string(1000 + i));
        area->PutKludge(
            "\x01"
            "FLAGS DIR");
        for (int l = 0; l < lines; ++l) area->PutLine("Line " + std::to_string(l) + " of the text");
        area->PutKludge("SEEN-BY: 201/100 329");
        area->PutKludge("\x01PATH: 201/329");
        Check(area->WriteMsg() == 0, "a seed message is written");
    }
    area->UnlockArea();
    CloseMsgArea(area);
}

Bytes SampleNodeFile(const std::string& name) {
    return ReadFile(std::string(KESTREL_SOURCE_DIR) + "/examples/node/" + name);
}

}  // namespace kestrel::fuzz
