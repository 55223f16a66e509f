// Test support: the independent reader (sq-dump, run as a black box) lists a
// copy of a base, never the base itself. Listing is not reading only: on a
// JAM base whose ActiveMsgs disagrees with the messages it finds (a stale
// count, a header cut short, an index slot emptied or past the end of .jhr)
// it writes the count it found and raises the modification counter, with
// exit 0. A test that listed the base it then checks would find it mended by
// the reader instead of by kestrel. The reader is optional: when it is not
// there (a clone without ../shared/) a listing says so and the test skips
// that check, or itself, with that reason. SqDumpReader reads the MSGIDs
// of a listing, to compare a base message by message with what we read.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/RunProgram.h"  // RunResult
#include "support/TempDir.h"

namespace kestrel::testing {

inline std::string PeerProgram() {
    return KESTREL_SOURCE_DIR "/../shared/peers/sq-dump";
}

inline bool PeerAvailable() {
    return ::access(PeerProgram().c_str(), X_OK) == 0;
}

// Why a check of the reader did not run.
inline std::string PeerMissing() {
    return "the independent reader is not at " + PeerProgram();
}

// Runs a program with its output caught in files beside it. Spawned, not
// forked: a test process under the address sanitizer is slow to fork, and a
// fault table runs its peers thousands of times.
inline RunResult RunPeer(const std::string& program, const std::vector<std::string>& args) {
    TempDir capture;
    const std::string out = capture / "out", err = capture / "err";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    RunResult r;
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&files);
    r.out = ReadText(out);
    r.err = ReadText(err);
    return r;
}

// Copies the files of the base at area into the directory to, under the
// same names: every file of a *.MSG directory (type "msg"), or for a Squish
// or JAM base (a path without extension) every file of its directory named
// after it with an extension. Returns the copy's path, as area names the
// base.
inline std::string CopyBase(const std::string& type, const std::string& area,
                            const std::string& to) {
    namespace fs = std::filesystem;
    const fs::path from(area);
    const bool directory = type == "msg";
    const fs::path dir = directory ? from : from.parent_path().empty() ? "." : from.parent_path();
    const std::string prefix = directory ? "" : from.filename().string() + ".";
    fs::create_directories(to);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.rfind(prefix, 0) == 0)
            fs::copy_file(entry.path(), fs::path(to) / name, fs::copy_options::overwrite_existing);
    }
    return directory ? to : to + "/" + from.filename().string();
}

// What the reader listed of a copy of a base.
struct PeerListing {
    bool available = false;  // the reader is there and was run
    int exitCode = -1;
    std::string out, err;

    // The messages listed, one "== message" block each.
    int Messages() const {
        int n = 0;
        for (std::size_t at = out.find("== message"); at != std::string::npos;
             at = out.find("== message", at + 1))
            n += at == 0 || out[at - 1] == '\n';
        return n;
    }
};

// The reader's listing of the base at area ("squish", "jam" or "msg"),
// taken from a copy of its files; extra goes before the area (e.g. "-e").
inline PeerListing ListOnCopy(const std::string& type, const std::string& area,
                              const std::vector<std::string>& extra = {}) {
    PeerListing listing;
    if (!PeerAvailable()) {
        listing.err = PeerMissing();
        return listing;
    }
    TempDir copy;
    std::vector<std::string> args = {"-t", type};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(CopyBase(type, area, copy / "base"));
    RunResult run = RunPeer(PeerProgram(), args);
    listing.available = true;
    listing.exitCode = run.exitCode;
    listing.out = std::move(run.out);
    listing.err = std::move(run.err);
    return listing;
}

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
