/*
 * Sorts the *.MSG files of a directory into whole messages and faulty ones. Checking and repair
 * work from the same sorted listing and the same size test, so both judge a file alike. The check
 * only counts and reports, while the repair renames files and never opens one to look at its
 * content.
 */
#include "formats/msgdir/FidoCheck.h"

#include <algorithm>
#include <vector>

#include "common/FileShare.h"
#include "common/Strings.h"
#include "formats/msgdir/FidoArea.h"
#include "formats/msgdir/FidoRecords.h"

namespace kestrel {

namespace {

// A *.MSG file of the directory.
struct MsgFile {
    std::string name;
    int64_t size = 0;
    int32_t number = 0;  // 0: the name is no message number
};

bool HasMsgExtension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot != std::string::npos && SameTextIgnoreCase(name.substr(dot + 1), "MSG");
}

std::vector<MsgFile> ListMsgFiles(const std::string& dir) {
    std::vector<MsgFile> files;
    std::vector<DirEntry> entries;
    if (!ListDirectory(dir, entries)) return files;
    for (const DirEntry& e : entries)
        if (e.is_file && HasMsgExtension(e.name))
            files.push_back(MsgFile{e.name, e.size, MsgNumberOfName(e.name)});
    // Unnumbered names (0) come first, and ties go by name, so the repair hands out new numbers in
    // the same order however the directory lists its files.
    std::sort(files.begin(), files.end(), [](const MsgFile& a, const MsgFile& b) {
        return a.number != b.number ? a.number < b.number : a.name < b.name;
    });
    return files;
}

bool TooShort(const MsgFile& f) {
    // A header alone is enough: 190 bytes pass, 189 do not.
    return f.size < static_cast<int64_t>(fido::kHeaderSize);
}

}  // namespace

void CheckFidoDir(const std::string& dir, BaseCheck& out) {
    if (!DirExists(dir)) {
        out.absent = true;
        return;
    }
    for (const MsgFile& f : ListMsgFiles(dir)) {
        // Faulty files count towards the bytes, but not towards the messages or the highest
        // number.
        out.bytes += f.size;
        if (f.number == 0)
            out.Add(dir + f.name, -1, "the name is no message number");
        else if (TooShort(f))
            out.Add(dir + f.name, f.size,
                    std::to_string(f.size) + " bytes, shorter than a message header of " +
                        std::to_string(fido::kHeaderSize));
        if (f.number == 0 || TooShort(f)) continue;
        ++out.messages;
        out.highest = std::max(out.highest, static_cast<uint32_t>(f.number));
    }
}

Status RepairFidoDir(const std::string& dir, BaseRepair& repair) {
    if (!DirExists(dir)) return Status::OK();
    const std::vector<MsgFile> files = ListMsgFiles(dir);
    int32_t high = 0;
    // Short files count here too: with 5.msg, a 10-byte 9.msg and a whole abc.msg, high is 9 and
    // abc.msg becomes 10.msg.
    for (const MsgFile& f : files) high = std::max(high, f.number);
    for (const MsgFile& f : files) {
        if (f.number != 0 && !TooShort(f)) continue;
        const std::string from = dir + f.name;
        std::string to;
        // Size is tested before the name, so a short file without a number is set aside and uses
        // up no number.
        if (TooShort(f)) {
            to = FreeNameBeside(from, ".lost");
            repair.Did(from + ": " + std::to_string(f.size) + " bytes, no message; renamed to " +
                       to);
        } else {
            // No number is left above this one, and ++high would overflow; the file keeps its
            // name.
            if (high == INT32_MAX) continue;
            to = dir + std::to_string(++high) + ".msg";
            repair.Did(from + ": the name is no number; the message becomes " + to);
        }
        // A dry run has advanced high by now, so it reports the same run of new numbers.
        if (repair.dryRun) continue;
        // Renamed, never replaced: nothing that is there is lost.
        if (const uint16_t rc = RenameNoReplace(from, to); rc != 0)
            return Status::Error(ErrorCode::kIoError, "rename", from,
                                 "to " + to + ": error " + std::to_string(rc));
    }
    // The renames change directory entries, so it is the directory that is synced.
    if (!repair.dryRun)
        if (const uint16_t rc = SyncDirectory(dir); rc != 0)
            return Status::Error(ErrorCode::kIoError, "sync", dir, "error " + std::to_string(rc));
    return Status::OK();
}

}  // namespace kestrel
