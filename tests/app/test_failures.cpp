// What a sysop reads after a run from cron that went wrong: the exit code
// tells that it did, the line says what and why. Each case runs the real
// program on a small node and checks the line it said (the text the program
// always printed, then the reason) and its exit code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "app/Console.h"
#include "app/RunSequence.h"
#include "common/ExitCodes.h"
#include "common/platform/FaultInjection.h"
#include "support/ChildProcess.h"
#include "support/LockHolder.h"
#include "support/ReadOnlyTree.h"
#include "support/RunProgram.h"

namespace kestrel {
namespace {

using testing::Lines;
using testing::ReadText;
using testing::TempDir;
using testing::WriteBytes;

constexpr const char* kConfig =
    "ADDRESS 2:280/5555\n"
    "SYSOP John Smith\n"
    "AREASBBS Areas.Bbs\n"
    "HUDSON hudson\n"
    "NETMAIL Fnet\n";

struct Scenario {
    std::string what;
    std::string config;  // Kestrel.Cfg; "-" for none
    std::function<void(const TempDir&)> prepare;
    std::vector<std::string> args;
    std::string line;  // the line said; "{node}" stands for the node directory
    int exitCode;
    bool unprivileged = false;  // run as a user the permission bits hold for
};

std::string Expand(std::string text, const std::string& node) {
    for (std::size_t at; (at = text.find("{node}")) != std::string::npos;)
        text.replace(at, 6, node);
    return text;
}

// A base posted into once, then with every file of its directory writable by
// anyone except file, which nobody may open.
std::function<void(const TempDir&)> BaseWithFileClosed(std::string dir, std::string file) {
    return [dir, file](const TempDir& node) {
        const std::map<std::string, std::string> env = {{"KESTREL_HOME", node.path()}};
        EXPECT_EQ(testing::RunProgram(KESTREL_BINARY, {"notice.txt"}, node.path(), env).exitCode,
                  kExitOk);
        using std::filesystem::perms;
        std::filesystem::permissions(node / dir, perms(0777));
        for (const auto& e : std::filesystem::directory_iterator(node / dir))
            std::filesystem::permissions(e.path(), perms(0666));
        std::filesystem::permissions(node / file, perms(0));
    };
}

// Runs the program in node as the scenario asks; its output and exit code.
testing::RunResult RunScenario(const Scenario& c, const TempDir& node) {
    const std::map<std::string, std::string> env = {{"KESTREL_HOME", node.path()}};
    if (!c.unprivileged) return testing::RunProgram(KESTREL_BINARY, c.args, node.path(), env);
    // The unprivileged user writes its output into the node directory.
    std::filesystem::permissions(node.path(), std::filesystem::perms(0777));
    testing::RunResult r;
    const std::string out = node / "run.out";
    r.exitCode = testing::RunUnprivileged([&] {
        return testing::StartProgram(KESTREL_BINARY, c.args, node.path(), env, {out, ""}).Wait();
    });
    if (r.exitCode != testing::kCannotDropPrivileges) r.out = ReadText(out);
    return r;
}

TEST(Failures, EachSaysWhyAndEndsTheRunWithItsCode) {
    const Scenario cases[] = {
        {"a text file that is not there",
         kConfig,
         nullptr,
         {"missing.txt"},
         " * Unable to open msg text file: missing.txt: No such file or directory",
         kExitJobFailed},
        {"an echo tag Areas.Bbs does not hold",
         kConfig,
         nullptr,
         {"notice.txt", "/ANOPE"},
         " * Unable to open msg base: TNOPE: Areas.Bbs: no area with tag NOPE",
         kExitJobFailed},
        {"an Areas.Bbs nobody may read",
         kConfig,
         [](const TempDir& node) {
             WriteBytes(node / "Areas.Bbs", "echo/news NEWS\n");
             std::filesystem::permissions(node / "Areas.Bbs", std::filesystem::perms(0));
         },
         {"notice.txt", "/ANEWS"},
         " * Unable to open msg base: TNEWS: Areas.Bbs: Permission denied",
         kExitJobFailed,
         true},
        {"an area path below a plain file",
         "ADDRESS 2:280/5555\nNETMAIL Fnotice.txt/net\n",
         nullptr,
         {"notice.txt"},
         " * Unable to open msg base: Fnotice.txt/net: Not a directory",
         kExitJobFailed},
        {"a Hudson board outside 1-200",
         "ADDRESS 2:280/5555\nNETMAIL H201hudson\n",
         nullptr,
         {"notice.txt"},
         " * Unable to open msg base: H201hudson: board 201: a Hudson base has boards 1 to 200",
         kExitJobFailed},
        {"an area the user may only read",
         kConfig,
         [](const TempDir& node) {
             std::filesystem::create_directories(node / "net");
             testing::SetTreeWritable(node / "net", false);
         },
         {"notice.txt"},
         " * Error saving message: net: Permission denied",
         kExitJobFailed,
         true},
        {"/U with a netmail area the user may only read",
         std::string(kConfig) + "NEWAREATXT areas.new\nUPLINK 2:280/1 secret\n",
         [](const TempDir& node) {
             WriteBytes(node / "areas.new", "2:280/7 +ECHO\n");
             std::filesystem::create_directories(node / "net");
             testing::SetTreeWritable(node / "net", false);
         },
         {"/U"},
         " * Error saving message: net: Permission denied",
         kExitJobFailed,
         true},
        {"/B with a bad area the user may only read",
         std::string(kConfig) + "BADAREAID Fbad\n",
         [](const TempDir& node) {
             // A bad message for an echo that is there, in a directory only
             // the tosser writes: it cannot leave it, and that is said.
             WriteBytes(node / "Areas.Bbs", "echo/news NEWS\nbad BAD\n");
             std::filesystem::create_directories(node / "bad");
             std::filesystem::create_directories(node / "echo/news");
             WriteBytes(node / "bad.txt", "AREA:NEWS\nFor the echo.\n");
             const std::map<std::string, std::string> env = {{"KESTREL_HOME", node.path()}};
             EXPECT_EQ(testing::RunProgram(KESTREL_BINARY, {"bad.txt", "/ABAD"}, node.path(), env)
                           .exitCode,
                       kExitOk);
             testing::SetTreeWritable(node / "bad", false);
             testing::SetTreeWritable(node / "echo", true);
             std::filesystem::permissions(node / "echo", std::filesystem::perms(0777));
             std::filesystem::permissions(node / "echo/news", std::filesystem::perms(0777));
         },
         {"/B"},
         " * Unable to read BAD msg 2: bad/2.msg: Permission denied",
         kExitJobFailed,
         true},
        {"a Squish index nobody may open",
         "ADDRESS 2:280/5555\nNETMAIL Ssq/net\n",
         BaseWithFileClosed("sq", "sq/net.sqi"),
         {"notice.txt"},
         " * Unable to open msg base: Ssq/net: sq/net.sqi: Permission denied",
         kExitJobFailed,
         true},
        {"a JAM index nobody may open",
         "ADDRESS 2:280/5555\nNETMAIL Jjam/net\n",
         BaseWithFileClosed("jam", "jam/net.jdx"),
         {"notice.txt"},
         " * Unable to open msg base: Jjam/net: jam/net.jdx: Permission denied",
         kExitJobFailed,
         true},
        {"a Hudson text file nobody may open",
         "ADDRESS 2:280/5555\nHUDSON hudson\nNETMAIL H001hudson\n",
         BaseWithFileClosed("hudson", "hudson/msgtxt.bbs"),
         {"notice.txt"},
         " * Unable to open msg base: H001hudson: hudson/msgtxt.bbs: Permission denied",
         kExitJobFailed,
         true},
        {"a text longer than a Hudson message holds",
         "ADDRESS 2:280/5555\nHUDSON hudson\nNETMAIL H001hudson\n",
         [](const TempDir& node) {
             std::string big;
             for (int i = 0; i < 19 * 1024 * 1024 / 80; ++i) big += std::string(79, 'x') + "\n";
             WriteBytes(node / "notice.txt", big);
         },
         {"notice.txt", "/E"},
         // 249036 lines of 79 characters, each with its line end, and the tear line.
         " * Error saving message: hudson/msgtxt.bbs: a text of 19922977 bytes is more than "
         "the 16711425 a Hudson message holds",
         kExitJobFailed},
        {"a damaged JAM base",
         "ADDRESS 2:280/5555\nNETMAIL Jjam/net\n",
         [](const TempDir& node) {
             std::filesystem::create_directories(node / "jam");
             // A header file cut inside its base header.
             WriteBytes(node / "jam/net.jhr", std::string("JAM\0", 4) + std::string(20, '\0'));
             WriteBytes(node / "jam/net.jdt", "");
             WriteBytes(node / "jam/net.jdx", "");
         },
         {"notice.txt"},
         " * Unable to open msg base: Jjam/net: jam/net.jhr: shorter than its fixed header",
         kExitJobFailed},
        {"no configuration",
         "-",
         nullptr,
         {"notice.txt"},
         " * Configuration not found: {node}/Kestrel.Cfg (the program's directory, or "
         "KESTREL_HOME)",
         kExitUsage},
        {"a conversion without Areas.Bbs",
         "ADDRESS 2:280/5555\n",
         nullptr,
         {"/C"},
         " * Areas.Bbs not found: {node}/Kestrel.Cfg: AREASBBS is not set",
         kExitJobFailed},
        {"everything done", kConfig, nullptr, {"notice.txt"}, " * Written Msg 2 in Fnet", kExitOk},
    };
    for (const Scenario& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir node;
        if (c.config != "-") WriteBytes(node / "Kestrel.Cfg", c.config);
        WriteBytes(node / "Areas.Bbs", "echo/news NEWS\n");
        WriteBytes(node / "notice.txt", "A report.\n");
        if (c.prepare) c.prepare(node);
        testing::RunResult r = RunScenario(c, node);
        if (c.unprivileged && r.exitCode == testing::kCannotDropPrivileges) {
            ADD_FAILURE() << "cannot drop root's privileges for " << c.what;
            continue;
        }
        std::vector<std::string> lines = Lines(r.out);
        EXPECT_NE(std::find(lines.begin(), lines.end(), Expand(c.line, node.path())), lines.end())
            << r.out;
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
        // A text file whose message was not stored stays for the next run.
        if (c.exitCode != kExitOk) {
            EXPECT_TRUE(std::filesystem::exists(node / "notice.txt"));
        }
        testing::SetTreeWritable(node.path(), true);
    }
}

// A base another program holds locked: whose lock it is (the file and the
// process) and how long the program waited before it gave up.
TEST(Failures, ALockHeldElsewhereSaysWhereAndHowLongItWasWaitedFor) {
    TempDir node;
    WriteBytes(node / "Kestrel.Cfg", "ADDRESS 2:280/5555\nNETMAIL Ssq/net\n");
    WriteBytes(node / "notice.txt", "A report.\n");
    const std::map<std::string, std::string> env = {{"KESTREL_HOME", node.path()}};
    ASSERT_EQ(testing::RunProgram(KESTREL_BINARY, {"notice.txt"}, node.path(), env).exitCode,
              kExitOk);
    testing::LockHolder tosser([&] { return testing::TakeClassicLock(node / "sq/net.sqd"); });
    ASSERT_TRUE(tosser.Locked());
    testing::RunResult r = testing::RunProgram(KESTREL_BINARY, {"notice.txt"}, node.path(), env);
    // The tosser's lock is a classic one: the system tells its process.
    EXPECT_TRUE(std::regex_match(
        Lines(r.out).back(),
        std::regex(R"( \* Can't lock msg base: Ssq/net: sq/net\.sqd: another program holds )"
                   R"(the base, process \d+ \(given up after 1100 ms\))")))
        << r.out;
    EXPECT_EQ(r.exitCode, kExitJobFailed);
}

// A lock the system refuses (no locks available) is said with the system's
// reason, not as a lock another program holds: waiting would not help.
TEST(Failures, ALockTheSystemRefusesSaysItsReason) {
    const struct {
        const char* netmail;
        const char* line;
    } cases[] = {
        {"Ssq/net", " * Can't lock msg base: Ssq/net: sq/net.sqd: No locks available"},
        {"Jjam/net", " * Can't lock msg base: Jjam/net: jam/net.jhr: No locks available"},
        {"H001hudson",
         " * Can't lock msg base: H001hudson: hudson/msginfo.bbs: No locks available"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.netmail);
        TempDir node;
        WriteBytes(node / "Kestrel.Cfg",
                   std::string("ADDRESS 2:280/5555\nHUDSON hudson\nNETMAIL ") + c.netmail + "\n");
        WriteBytes(node / "notice.txt", "A report.\n");
        const std::map<std::string, std::string> env = {{"KESTREL_HOME", node.path()}};
        // The base is there: the lock that fails is the one a post takes.
        ASSERT_EQ(testing::RunProgram(KESTREL_BINARY, {"notice.txt"}, node.path(), env).exitCode,
                  kExitOk);
        const std::string out = node / "run.out";
        const int exitCode = testing::RunInChild([&] {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::close(fd);
            if (::chdir(node.path().c_str()) != 0) return 99;
            ::setenv("KESTREL_HOME", node.path().c_str(), 1);
            fault::Install(fault::Plan{fault::Op::kLock, 1, ENOLCK});
            std::string program = "kestrel", text = "notice.txt";
            char* argv[] = {program.data(), text.data()};
            StdoutConsole console;
            const int code = RunKestrel(2, argv, console);
            console.Flush();
            return code;
        });
        const std::string said = ReadText(out);
        std::vector<std::string> lines = Lines(said);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << said;
        EXPECT_EQ(exitCode, kFatalIoExitCode) << said;
        EXPECT_TRUE(std::filesystem::exists(node / "notice.txt"));
    }
}

}  // namespace
}  // namespace kestrel
