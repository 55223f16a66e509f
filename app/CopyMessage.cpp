#include "app/CopyMessage.h"

#include "app/Console.h"
#include "common/FileShare.h"

namespace kestrel {

namespace {

constexpr char kMsgIdPrefix[] = "\x01MSGID:";

bool StartsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

}  // namespace

bool IsKludgeLike(const std::string& line) {
    return (!line.empty() && line[0] == kKludgeChar) || StartsWith(line, "AREA:") ||
           StartsWith(line, "SEEN-BY:");
}

void CopyHeader(MsgArea& source, MsgArea& target) {
    FidoAddress address;
    source.GetDest(address);
    target.SetDest(address);
    source.GetOrig(address);
    target.SetOrig(address);
    target.SetFrom(source.GetFrom());
    target.SetTo(source.GetTo());
    target.SetSubject(source.GetSubject());
    // Reply links are numbers of the source area and mean nothing in the target.
    target.SetReplyTo(0);
    target.SetNextReply(0);
    target.SetDate(source.GetDate());
    target.SetTime(source.GetTime());
    target.SetLocal(source.IsLocal());
    target.SetReceived(source.IsReceived());
    target.SetPrivate(source.IsPrivate());
    target.SetUnsent(source.IsUnsent());
}

bool ReadTextLine(MsgArea& source, std::string& line) {
    line.clear();
    bool ended = false;
    while (!ended && !source.AtEnd) {
        uint8_t c = source.GetChar();
        switch (c) {
            case 0:
                source.AtEnd = true;
                break;
            case 13:
                ended = true;
                break;
            case 10:
            case 0x8D:
                break;
            default:
                line.push_back(static_cast<char>(c));
                break;
        }
    }
    source.Wrapped = false;
    return ended || !line.empty();
}

// Whole lines are read and written, never pieces: a kludge cut into a kludge
// and a text line would reach the target damaged, and piece-wise reading
// drops a space that falls just behind a cut.
void CopyMessageText(MsgArea& source, MsgArea& target, std::string* msgId) {
    std::string line;
    while (ReadTextLine(source, line)) {
        if (IsKludgeLike(line)) {
            if (msgId != nullptr && StartsWith(line, kMsgIdPrefix)) *msgId = line;
            target.PutKludge(line);
        } else {
            target.PutLine(line);
        }
    }
}

std::string RightAligned(uint32_t n, std::size_t width) {
    std::string s = std::to_string(n);
    if (s.size() < width) s.insert(0, width - s.size(), ' ');
    return s;
}

void PrintFoundMessage(Console& console, uint32_t count, const std::string& subject,
                       const std::string& from, const std::string& to) {
    console.Line(" * Found MSG " + RightAligned(count, 3) + " \"" + subject + "\"");
    console.Line("   From: " + from);
    console.Line("     To: " + to);
}

bool ReplaceTextFile(const std::string& name, const std::vector<std::string>& lines) {
    std::size_t cut = name.find_last_of("\\/");
    std::string dir = cut == std::string::npos ? std::string() : name.substr(0, cut + 1);
    File file;
    std::string tempName;
    if (!CreateTempFile(file, dir, tempName)) return false;
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    file.Write(text.data(), text.size());
    file.Sync();
    file.Close();
    if (RenameReplace(tempName, name) == 0) return true;
    EraseFile(tempName);
    return false;
}

}  // namespace kestrel
