/*
 * Prepares message records for writing to another area, and holds the text helpers that the jobs
 * use for reports and list files. The record steps and the formatting work only on what they are
 * handed. Replacing a file touches the disk: the full text goes to a temporary file, which then
 * takes the old name.
 */
#include "app/CopyMessage.h"

#include "app/Console.h"
#include "app/Settings.h"
#include "common/FileShare.h"

namespace kestrel {

// Works on its by-value parameter, so a caller that passes an lvalue keeps its record, reply links
// included.
MsgRecord CopyOf(MsgRecord source, CopyRule rule) {
    TurnIntoCopy(source, rule);
    return source;
}

void TurnIntoCopy(MsgRecord& record, CopyRule rule) {
    record.replyTo = 0;
    record.nextReply = 0;
    // A move skips this, so its attributes and netmail flag stay as read.
    if (rule == CopyRule::kCopy) {
        record.attributes &= msgattr::kKeptByCopies;
        record.netmail = false;
    }
}

std::vector<std::string> MessageLines(const MsgRecord& r) {
    std::vector<std::string> lines;
    const std::string text = JoinMessageText(r);
    std::string line;
    for (char c : text) {
        // Two line ends in a row give an empty line, so blank lines survive.
        if (c == kLineEnd) {
            lines.push_back(line);
            line.clear();
        } else if (c != '\n' && c != '\x8D') {
            line.push_back(c);
        }
    }
    // Text may stop without a line end; text that has one gains no extra empty line here.
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string RightAligned(uint32_t n, std::size_t width) {
    std::string s = std::to_string(n);
    // The test also keeps the unsigned subtraction from wrapping: 42 in width 5 gets three spaces,
    // 123456 none.
    if (s.size() < width) s.insert(0, width - s.size(), ' ');
    return s;
}

void PrintFoundMessage(Console& console, uint32_t count, const std::string& subject,
                       const std::string& from, const std::string& to) {
    // Other systems wrote these: an escape sequence in them must not reach
    // the sysop's terminal or log as one.
    console.Line(" * Found MSG " + RightAligned(count, 3) + " \"" + Shown(subject) + "\"");
    console.Line("   From: " + Shown(from));
    console.Line("     To: " + Shown(to));
}

Status ReplaceTextFile(const std::string& name, const std::vector<std::string>& lines,
                       uint16_t retries) {
    std::size_t cut = name.find_last_of("\\/");
    // The separator stays: "data/a.cfg" gives "data/", a bare name an empty string.
    std::string dir = cut == std::string::npos ? std::string() : name.substr(0, cut + 1);
    File file;
    std::string tempName;
    if (const IoResult r = CreateTempFile(file, dir, tempName, retries); !r) {
        const Status why = r.ToStatus("create", name);
        return Status::Error(why.code(), "create", name,
                             "its new copy could not be created: " + why.detail(), why.osError());
    }
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    file.Write(text.data(), text.size());
    file.Sync();
    file.Close();
    const uint16_t renamed = RenameReplace(tempName, name);
    if (renamed == 0) return Status::OK();
    const Status why = ResultStatus(renamed, "replace", name);
    // The temporary file is of no use once the rename failed.
    EraseFile(tempName);
    return Status::Error(why.code(), "replace", name,
                         "its new copy could not replace it: " + why.detail(), why.osError());
}

}  // namespace kestrel
