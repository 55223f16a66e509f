// Test support: the MSGIDs of the messages of a base as the independent
// reader lists them (from a copy of the base), to compare a base message by
// message with what we read.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "support/PeerOnCopy.h"

namespace kestrel::testing {

// The MSGIDs of the messages a reader saw, each as often as it saw it
// (a message without one counts under "").
using MsgIdCount = std::map<std::string, int>;

// The MSGIDs a holds more often than b, each as often as it is over.
inline std::string MoreOftenIn(const MsgIdCount& a, const MsgIdCount& b) {
    std::string over;
    for (const auto& [id, n] : a) {
        auto there = b.find(id);
        for (int k = there == b.end() ? 0 : there->second; k < n; ++k) over += " \"" + id + "\"";
    }
    return over;
}

// What one peer made of a base.
struct PeerReading {
    bool read = false;  // the peer ran and read the base without an error
    std::string error;  // what it said when it did not
    MsgIdCount msgIds;
    std::string listing;  // what it printed, for a failure's message
};

// The value of a message's first ^AMSGID kludge in a text stream, "" when
// it has none.
inline std::string MsgIdInText(const std::string& text) {
    const std::string key = "\x01MSGID:";
    std::size_t at = text.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    while (at < text.size() && text[at] == ' ') ++at;
    std::size_t end = text.find('\r', at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Copies the files of a directory (not below it) into to, which is emptied
// first.
inline void CopyFilesOf(const std::string& from, const std::string& to) {
    namespace fs = std::filesystem;
    fs::remove_all(to);
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from))
        if (entry.is_regular_file())
            fs::copy_file(entry.path(), fs::path(to) / entry.path().filename());
}

// sq-dump, the independent library's reader.
class SqDumpReader {
  public:
    static std::string Program() { return PeerProgram(); }
    static bool Available() { return PeerAvailable(); }

    // Reads a copy of the base at path (a Squish or JAM base without
    // extension, or a *.MSG directory); type is "squish", "jam" or "msg".
    static PeerReading Read(const std::string& type, const std::string& path) {
        PeerReading r;
        const PeerListing run = ListOnCopy(type, path);
        r.listing = run.out;
        if (run.exitCode != 0) {
            r.error = "sq-dump exit " + std::to_string(run.exitCode) + ": " + run.err;
            return r;
        }
        // One block a message, its kludges one a line, in stored order.
        bool inMessage = false, hasId = false;
        auto endMessage = [&] {
            if (inMessage && !hasId) ++r.msgIds[""];
            inMessage = hasId = false;
        };
        std::size_t at = 0;
        while (at < run.out.size()) {
            std::size_t nl = run.out.find('\n', at);
            if (nl == std::string::npos) nl = run.out.size();
            const std::string line = run.out.substr(at, nl - at);
            at = nl + 1;
            if (line.rfind("== message ", 0) == 0) {
                endMessage();
                inMessage = true;
            } else if (line.rfind("== ", 0) == 0) {
                endMessage();
            } else if (inMessage && !hasId && line.rfind("kludge: MSGID:", 0) == 0) {
                std::string value = line.substr(14);
                value.erase(0, value.find_first_not_of(' '));
                ++r.msgIds[value];
                hasId = true;
            } else if (inMessage && !hasId && line.rfind("text: ", 0) == 0) {
                // A kludge line the text itself holds (JAM keeps the lines
                // of a text that opens with AREA: there), escaped as the
                // listing shows control bytes and line ends.
                const std::string key = "\\x01MSGID:";
                std::size_t found = line.find(key);
                if (found != std::string::npos) {
                    std::size_t from = line.find_first_not_of(' ', found + key.size());
                    std::size_t end = line.find("\\n", from);
                    ++r.msgIds[line.substr(from, end == std::string::npos ? end : end - from)];
                    hasId = true;
                }
            }
        }
        endMessage();
        r.read = true;
        return r;
    }
};

}  // namespace kestrel::testing
