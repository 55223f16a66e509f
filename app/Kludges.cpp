/*
 * Builds messages the program posts itself, as a MsgRecord ready for an area. OwnMessage fills the
 * header from the settings and its arguments, then gathers the kludge lines, asking CharsetKludge
 * whether the text needs one. Each call takes a serial from NextMsgIdSerial, so building a message
 * has an effect even if the record is dropped.
 */
#include "app/Kludges.h"

#include <ctime>
#include <vector>

#include "common/DateTime.h"
#include "common/Strings.h"

namespace kestrel {

std::string CharsetKludge(const Settings& s, const std::string& text) {
    // ASCII is tested first because it is valid UTF-8 too and would otherwise be labelled as such.
    if (IsAsciiText(text)) return {};
    if (IsValidUtf8(text)) return "CHRS: UTF-8 4";
    if (s.Charset.empty()) return {};
    return "CHRS: " + s.Charset;
}

MsgRecord OwnMessage(const Settings& s, bool netmail, const std::string& from,
                     const std::string& to, const std::string& subject, const FidoAddress& dest,
                     const std::string& text) {
    MsgRecord r;
    r.from = from;
    r.to = to;
    r.subject = subject;
    r.orig = s.OrigAddress;
    r.dest = dest;
    r.written = NowLocal();
    r.attributes = msgattr::kLocal | (netmail ? msgattr::kPrivate : 0);
    r.netmail = netmail;
    const std::string kludge(1, kKludgeChar);
    r.kludges = {kludge + "MSGID: " + FormatAddress(s.OrigAddress) + " " +
                     LowerStr(HexLong(NextMsgIdSerial(s.ProgramDir, s.RetryCount))),
                 kludge + "PID: " + s.Banner,
                 kludge + "TZUTC: " + UtcOffsetText(std::time(nullptr))};
    std::string charset = CharsetKludge(s, text);
    if (!charset.empty()) r.kludges.push_back(kludge + charset);
    if (netmail) {
        // Every format's readers find the zones and points of our own
        // netmail in its kludges, whatever zones it goes between.
        std::vector<std::string> address;
        // Point 0 is the node itself and gets no line: from point 5 to point 0 only "FMPT 5" is
        // added.
        if (r.orig.point != 0) address.push_back(kludge + "FMPT " + IntToStr(r.orig.point));
        if (r.dest.point != 0) address.push_back(kludge + "TOPT " + IntToStr(r.dest.point));
        if (r.orig.zone != 0 && r.dest.zone != 0)
            address.push_back(kludge + "INTL " + FormatAddress3D(r.dest) + " " +
                              FormatAddress3D(r.orig));
        // Inserted at the front, so the addressing lines stand before MSGID.
        r.kludges.insert(r.kludges.begin(), address.begin(), address.end());
    }
    r.text = text;
    return r;
}

}  // namespace kestrel
