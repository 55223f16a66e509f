#include <vector>

#include "app/CopyMessage.h"
#include "app/Kludges.h"
#include "app/Settings.h"
#include "area/AreaFactory.h"
#include "common/DateTime.h"
#include "common/FileShare.h"
#include "common/Strings.h"

namespace kestrel {

namespace {

// One netmail message of the job.
struct Netmail {
    std::string to;
    std::string subject;
    FidoAddress dest;
    std::string body;
};

bool WriteNetmail(const Settings& s, MsgArea& area, const Netmail& mail) {
    PackedDateTime now = NowPacked();
    area.NewMsg();
    area.SetFrom(s.SysopName);
    area.SetTo(mail.to);
    area.SetSubject(mail.subject);
    area.SetPrivate(true);
    area.SetDate(PackedToDateStr(now));
    area.SetTime(PackedToTimeStr(now));
    area.SetLocal(true);
    area.SetOrig(s.OrigAddress);
    area.SetDest(mail.dest);
    PutOwnKludges(s, area, mail.body);
    area.PutLine(mail.body);
    area.PutLine("---");
    return area.WriteMsg() == 0;
}

// Writes the forward to the uplink's AreaFix and the answer to the requester;
// true when both were written.
bool ForwardRequest(const Settings& s, const FidoAddress& requester, const std::string& request) {
    AreaPtr netmail;
    if (!OpenOrCreateMsgArea(s.NetmailAreaId, netmail)) return false;
    bool written = false;
    if (netmail->LockArea()) {
        // Netmail kind: the formats add what routing needs from the addresses.
        netmail->SetAreaKind(kNetmailArea);
        written =
            WriteNetmail(s, *netmail, {"AreaFix", s.UplinkSubject, s.UplinkAddress, request}) &&
            WriteNetmail(s, *netmail,
                         {"Sysop", "Your areafix request", requester,
                          "Your request for " + request + " was forwarded to uplink"});
        netmail->UnlockArea();
    }
    CloseMsgArea(netmail);
    return written;
}

bool ReadLines(const std::string& name, std::vector<std::string>& lines) {
    TextFile file;
    if (!OpenTextShared(file, name)) return false;
    std::string line;
    while (file.ReadLine(line)) lines.push_back(line);
    file.Close();
    return true;
}

// Handles one request line; true when it was forwarded.
bool HandleRequestLine(const Settings& s, const std::string& line, FidoAddress& requester) {
    std::size_t space = line.find(' ');
    if (space == std::string::npos) return false;
    // A request whose address does not parse would be answered to the
    // previous line's node: it stays in the file for the sysop instead.
    if (!ParseAddress(line.substr(0, space), requester, requester)) return false;
    return ForwardRequest(s, requester, UpperStr(line.substr(space + 1)));
}

// Keeps in the request file what was not forwarded, and what was added to it
// while the job ran; erases it once nothing is left.
void UpdateRequestFile(const std::string& name, std::size_t linesRead,
                       std::vector<std::string> kept) {
    std::vector<std::string> now;
    if (ReadLines(name, now))
        for (std::size_t i = linesRead; i < now.size(); ++i) kept.push_back(now[i]);
    if (kept.empty())
        EraseFile(name);
    else
        ReplaceTextFile(name, kept);
}

}  // namespace

Status ForwardAreaFixRequests(const Settings& s, Console&) {
    std::vector<std::string> lines;
    // No request file: no requests to forward.
    if (!ReadLines(s.NewAreaFile, lines)) return Status::OK();
    // Our own address completes a first request address that omits parts.
    FidoAddress requester = s.OrigAddress;
    std::vector<std::string> kept;
    std::size_t forwarded = 0;
    for (const std::string& line : lines) {
        if (HandleRequestLine(s, line, requester))
            ++forwarded;
        else if (!TrimChar(line, ' ').empty())
            kept.push_back(line);
    }
    // A run that forwarded nothing leaves the file exactly as it was.
    if (forwarded > 0 || kept.empty()) UpdateRequestFile(s.NewAreaFile, lines.size(), kept);
    if (!kept.empty())
        return Status::Error(ErrorCode::kInvalid, "forward", s.NewAreaFile,
                             std::to_string(kept.size()) + " requests stay in the file");
    return Status::OK();
}

}  // namespace kestrel
