// Test support: the independent reader (sq-dump, run as a black box) lists a
// copy of a base, never the base itself. Listing is not reading only: on a
// JAM base whose ActiveMsgs disagrees with the messages it finds (a stale
// count, a header cut short, an index slot emptied or past the end of .jhr)
// it writes the count it found and raises the modification counter, with
// exit 0. A test that listed the base it then checks would find it mended by
// the reader instead of by kestrel. The reader is optional: when it is not
// there (a clone without ../shared/) a listing says so and the test skips
// that check, or itself, with that reason.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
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

}  // namespace kestrel::testing
