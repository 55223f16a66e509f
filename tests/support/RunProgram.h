// Test support: runs a program in a child process and collects its output.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/ScreenLines.h"  // Lines, for the output
#include "support/TempDir.h"

namespace kestrel::testing {

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs program with args in directory cwd, with extra environment variables.
inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::string& cwd,
                            const std::map<std::string, std::string>& env = {}) {
    TempDir capture;
    std::string outFile = capture / "out", errFile = capture / "err";
    const int exitCode = StartProgram(program, args, cwd, env, {outFile, errFile}).Wait();
    RunResult r;
    r.exitCode = exitCode;
    r.out = ReadText(outFile);
    r.err = ReadText(errFile);
    return r;
}

}  // namespace kestrel::testing
