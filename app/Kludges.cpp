#include "app/Kludges.h"

#include <ctime>

#include "common/DateTime.h"
#include "common/Strings.h"

namespace kestrel {

std::string CharsetKludge(const Settings& s, const std::string& text) {
    if (IsAsciiText(text)) return {};
    if (IsValidUtf8(text)) return "CHRS: UTF-8 4";
    if (s.Charset.empty()) return {};
    return "CHRS: " + s.Charset;
}

void PutOwnKludges(const Settings& s, MsgArea& area, const std::string& text) {
    const std::string kludge(1, kKludgeChar);
    area.PutKludge(kludge + "MSGID: " + FormatAddress(s.OrigAddress) + " " +
                   LowerStr(HexLong(NextMsgIdSerial(s.ProgramDir))));
    area.PutKludge(kludge + "PID: " + s.Banner);
    area.PutKludge(kludge + "TZUTC: " + UtcOffsetText(std::time(nullptr)));
    std::string charset = CharsetKludge(s, text);
    if (!charset.empty()) area.PutKludge(kludge + charset);
}

}  // namespace kestrel
