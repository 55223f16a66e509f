// Every job run with the file system failing under it: first the job is run
// whole to count the opens, writes, syncs, renames, unlinks and locks it
// makes, then once for each of them with that one operation failing (no
// space left, an I/O error, or a write cut short). After each run no message
// is lost (each is in its source or its target; a post's text file stays
// unless its message was committed; an AreaFix request is kept or sent), every
// base reads whole with the program's own readers, and a run whose work a
// failed write or flush cut short exits non-zero, a failed write said with
// the file, the operation and the OS error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "JobFixture.h"
#include "app/Console.h"
#include "app/RunSequence.h"
#include "common/platform/FaultInjection.h"
#include "support/ChildProcess.h"

namespace kestrel {
namespace {

using testing::ReadMessages;
using testing::ReadText;
using testing::TempDir;
using testing::TestMsg;
using testing::WriteBytes;
using testing::WriteMessages;

constexpr fault::Op kFailingOps[] = {fault::Op::kOpen,   fault::Op::kWrite,  fault::Op::kSync,
                                     fault::Op::kRename, fault::Op::kUnlink, fault::Op::kLock};

// The area id of a base of format in directory dir of the node.
std::string IdIn(const std::string& node, const std::string& dir, char format) {
    switch (format) {
        case 'F':
            return "F" + node + "/" + dir;
        case 'H':
            // Each Hudson base of the node is a board of the one base.
            return std::string(dir == "dst" ? "H002" : "H001") + node + "/hudson/";
        default:
            return std::string(1, format) + node + "/" + dir + "/base";
    }
}

// The Areas.Bbs location of a base of format in directory dir.
std::string LocationIn(const std::string& node, const std::string& dir, char format) {
    switch (format) {
        case 'F':
            return node + "/" + dir;
        case 'H':
            return "3";
        case 'S':
            return "$" + node + "/" + dir + "/base";
        default:
            return "J" + node + "/" + dir + "/base";
    }
}

const char* FormatName(char format) {
    switch (format) {
        case 'F':
            return "Msg";
        case 'H':
            return "Hudson";
        case 'J':
            return "Jam";
        default:
            return "Squish";
    }
}

std::vector<TestMsg> Messages(const std::string& tag = "") {
    std::vector<TestMsg> msgs;
    for (int n = 1; n <= 3; ++n) {
        TestMsg m;
        m.to = n == 2 ? "John Smith" : "All";
        m.subject = "Message " + std::to_string(n);
        m.text = (tag.empty() ? "" : "AREA:" + tag + "\r") + "\x01MSGID: 2:280/1 " +
                 std::to_string(50000000 + n) + "\rThe text of message " + std::to_string(n) +
                 ".\r";
        msgs.push_back(m);
    }
    return msgs;
}

// Whether every message of the area reads whole; what is wrong otherwise.
std::string ReadsWhole(const std::string& id) {
    AreaPtr area;
    if (!OpenMsgArea(id, area)) return {};  // a base that never got made holds nothing
    std::string wrong;
    if (!area->LockArea()) {
        wrong = id + " does not lock: " + area->LastStatus().ToString();
    } else {
        area->SeekFirst(1);
        while (area->SeekFound()) {
            MsgRecord record;
            Status read = area->ReadRecord(record);
            if (!read.ok())
                wrong += id + " message " + std::to_string(area->GetMsgNum()) + ": " +
                         read.ToString() + "\n";
            area->SeekNext();
        }
    }
    area->UnlockArea();
    CloseMsgArea(area);
    return wrong;
}

std::multiset<std::string> SubjectsIn(const std::vector<std::string>& ids) {
    std::multiset<std::string> subjects;
    for (const std::string& id : ids)
        for (const TestMsg& m : ReadMessages(id)) subjects.insert(m.subject);
    return subjects;
}

// How a run with a planned failure ended.
struct Outcome {
    int exitCode = -1;
    bool fired = false;
    std::string said;  // standard output and standard error
};

// One job of the table: how its node is laid out, how the program is started,
// and what must hold afterwards besides the bases reading whole.
struct JobCase {
    std::string name;
    std::vector<std::string> args;
    std::function<void(const std::string& node)> layOut;
    std::function<std::vector<std::string>(const std::string& node)> bases;
    std::function<void(const std::string& node, const Outcome&, const std::string& what)> check;
    // Whether the job did all its work (a failure it got round does no harm).
    std::function<bool(const std::string& node)> complete;
};

// Every message of the source is in the source or the target.
JobCase Conversion(char from, char to) {
    JobCase c;
    c.name = std::string(FormatName(from)) + "To" + FormatName(to);
    c.args = {"/C"};
    c.layOut = [from, to](const std::string& node) {
        WriteMessages(IdIn(node, "src", from), Messages());
        WriteBytes(node + "/MsgCvt.Cfg",
                   "CVT " + IdIn(node, "src", from) + " " + IdIn(node, "dst", to) + "\n");
    };
    c.bases = [from, to](const std::string& node) {
        return std::vector<std::string>{IdIn(node, "src", from), IdIn(node, "dst", to)};
    };
    c.check = [from, to](const std::string& node, const Outcome&, const std::string& what) {
        std::multiset<std::string> seen =
            SubjectsIn({IdIn(node, "src", from), IdIn(node, "dst", to)});
        for (const TestMsg& m : Messages())
            EXPECT_GE(seen.count(m.subject), 1u) << m.subject << " lost, " << what;
    };
    c.complete = [from, to](const std::string& node) {
        return ReadMessages(IdIn(node, "src", from)).empty() &&
               SubjectsIn({IdIn(node, "dst", to)}).size() == Messages().size();
    };
    return c;
}

// The text file stays unless its message was stored.
JobCase Post(char format) {
    JobCase c;
    c.name = std::string("PostInto") + FormatName(format);
    c.args = {"notice.txt", "/E", "/ANEWS"};
    c.layOut = [format](const std::string& node) {
        WriteBytes(node + "/Areas.Bbs", LocationIn(node, "echo", format) + " NEWS\n");
        WriteBytes(node + "/notice.txt", "A notice that must not be lost.\n");
    };
    c.bases = [format](const std::string& node) {
        return std::vector<std::string>{format == 'H' ? "H003" + node + "/hudson/"
                                                      : IdIn(node, "echo", format)};
    };
    c.check = [format](const std::string& node, const Outcome&, const std::string& what) {
        const std::string area =
            format == 'H' ? "H003" + node + "/hudson/" : IdIn(node, "echo", format);
        bool stored = false;
        for (const TestMsg& m : ReadMessages(area, kEchomailArea))
            if (m.text.find("A notice that must not be lost.") != std::string::npos) stored = true;
        if (!std::filesystem::exists(node + "/notice.txt")) {
            EXPECT_TRUE(stored) << "the text file is gone and its message not stored, " << what;
        }
    };
    c.complete = [format](const std::string& node) {
        const std::string area =
            format == 'H' ? "H003" + node + "/hudson/" : IdIn(node, "echo", format);
        return !std::filesystem::exists(node + "/notice.txt") &&
               ReadMessages(area, kEchomailArea).size() == 1;
    };
    return c;
}

// Every bad message is in the bad area or in its echo.
JobCase BadImport() {
    JobCase c;
    c.name = "BadImport";
    c.args = {"/B"};
    c.layOut = [](const std::string& node) {
        WriteMessages("F" + node + "/bad", Messages("NEWS"), kEchomailArea);
        WriteBytes(node + "/Areas.Bbs", LocationIn(node, "echo", 'J') + " NEWS\n");
    };
    c.bases = [](const std::string& node) {
        return std::vector<std::string>{"F" + node + "/bad", IdIn(node, "echo", 'J')};
    };
    c.check = [](const std::string& node, const Outcome&, const std::string& what) {
        std::multiset<std::string> seen =
            SubjectsIn({"F" + node + "/bad", IdIn(node, "echo", 'J')});
        for (const TestMsg& m : Messages())
            EXPECT_GE(seen.count(m.subject), 1u) << m.subject << " lost, " << what;
    };
    c.complete = [](const std::string& node) {
        return ReadMessages("F" + node + "/bad").empty() &&
               SubjectsIn({IdIn(node, "echo", 'J')}).size() == Messages().size();
    };
    return c;
}

// The areas scanned keep every message.
JobCase PersonalScan() {
    JobCase c;
    c.name = "PersonalScan";
    c.args = {"/M"};
    c.layOut = [](const std::string& node) {
        WriteMessages(IdIn(node, "echo", 'J'), Messages());
        WriteBytes(node + "/Areas.Bbs", LocationIn(node, "echo", 'J') + " NEWS\n");
    };
    c.bases = [](const std::string& node) {
        return std::vector<std::string>{IdIn(node, "echo", 'J'), "F" + node + "/personal"};
    };
    c.check = [](const std::string& node, const Outcome&, const std::string& what) {
        EXPECT_EQ(SubjectsIn({IdIn(node, "echo", 'J')}).size(), Messages().size())
            << "the scanned area lost a message, " << what;
    };
    c.complete = [](const std::string& node) {
        return ReadMessages("F" + node + "/personal").size() == 1;
    };
    return c;
}

// Whether the request went to the uplink (the request is sent upper case).
bool Forwarded(const std::string& node) {
    for (const TestMsg& m : ReadMessages("F" + node + "/netmail", kNetmailArea))
        if (m.subject == "uplinkpassword" && m.text.find("+ECHO") != std::string::npos) return true;
    return false;
}

// A request is still to be sent, or it was sent.
JobCase AreaFix() {
    JobCase c;
    c.name = "AreaFix";
    c.args = {"/U"};
    c.layOut = [](const std::string& node) { WriteBytes(node + "/areas.new", "2:5/7 +echo\n"); };
    c.bases = [](const std::string& node) {
        return std::vector<std::string>{"F" + node + "/netmail"};
    };
    c.check = [](const std::string& node, const Outcome&, const std::string& what) {
        bool pending = ReadText(node + "/areas.new").find("+echo") != std::string::npos;
        bool sent = Forwarded(node);
        EXPECT_TRUE(pending || sent) << "the request was neither kept nor sent, " << what;
    };
    c.complete = Forwarded;
    return c;
}

std::vector<JobCase> Table() {
    std::vector<JobCase> jobs;
    for (char format : std::string("FHJS")) jobs.push_back(Post(format));
    for (char from : std::string("FHJS"))
        for (char to : std::string("FHJS")) jobs.push_back(Conversion(from, to));
    jobs.push_back(PersonalScan());
    jobs.push_back(BadImport());
    jobs.push_back(AreaFix());
    return jobs;
}

void LayOutNode(const std::string& node, const JobCase& job) {
    std::filesystem::create_directories(node + "/netmail");
    std::filesystem::create_directories(node + "/hudson");
    WriteBytes(node + "/Kestrel.Cfg",
               "ADDRESS 2:280/5555\nSYSOP John Smith\nSYSTEM Test Node\nAREASBBS " + node +
                   "/Areas.Bbs\nHUDSON " + node + "/hudson/\nNETMAIL F" + node +
                   "/netmail\nPERSONALAREAID F" + node + "/personal\nBADAREAID F" + node +
                   "/bad\nNEWAREATXT " + node + "/areas.new\nUPLINK 2:280/1 uplinkpassword\n");
    if (!std::filesystem::exists(node + "/Areas.Bbs")) WriteBytes(node + "/Areas.Bbs", "");
    // The fixture is written with this process's own counts, which the plan
    // of a child starts again from.
    AreaPtr none;
    SetHudsonBasePath(node + "/hudson/");
    job.layOut(node);
    SetHudsonBasePath("");
}

// Runs the program's run sequence in a child with plan installed (none when
// occurrence is 0), in node; how it ended, and the operations it counted.
Outcome RunWithPlan(const std::string& node, const JobCase& job, const fault::Plan& plan,
                    std::map<fault::Op, uint64_t>* counts = nullptr) {
    const std::string out = node + "/.out", err = node + "/.err", report = node + "/.report";
    int code = testing::RunInChild([&] {
        if (::chdir(node.c_str()) != 0) return 126;
        ::setenv("KESTREL_HOME", node.c_str(), 1);
        std::freopen(out.c_str(), "w", stdout);
        std::freopen(err.c_str(), "w", stderr);
        static std::string reportName;
        reportName = report;
        // A fatal I/O error leaves through exit: the report is written then too.
        std::atexit([] {
            std::ofstream r(reportName);
            r << (fault::Fired() ? 1 : 0);
            for (std::size_t op = 0; op < fault::kOpCount; ++op)
                r << " " << fault::Count(static_cast<fault::Op>(op));
            r << "\n";
        });
        if (plan.occurrence == 0) {
            fault::Clear();
            fault::ResetCounts();
        } else {
            fault::Install(plan);
        }
        std::vector<std::string> args = {KESTREL_BINARY};
        args.insert(args.end(), job.args.begin(), job.args.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        StdoutConsole console;
        int exitCode = RunKestrel(static_cast<int>(args.size()), argv.data(), console);
        std::fflush(stdout);
        std::exit(exitCode);
    });
    Outcome o;
    o.exitCode = code;
    o.said = ReadText(out) + ReadText(err);
    std::istringstream r(ReadText(report));
    int fired = 0;
    r >> fired;
    o.fired = fired != 0;
    for (std::size_t op = 0; op < fault::kOpCount; ++op) {
        uint64_t n = 0;
        r >> n;
        if (counts != nullptr) (*counts)[static_cast<fault::Op>(op)] = n;
    }
    return o;
}

class FaultTableTest : public ::testing::TestWithParam<JobCase> {};

TEST_P(FaultTableTest, EachFailingOperationLosesNothingAndIsReported) {
    const JobCase& job = GetParam();
    std::map<fault::Op, uint64_t> counts;
    {
        TempDir node;
        LayOutNode(node.path(), job);
        Outcome whole =
            RunWithPlan(node.path(), job, fault::Plan{fault::Op::kWrite, 0, 0}, &counts);
        ASSERT_EQ(whole.exitCode, 0) << whole.said;
    }
    uint64_t points = 0;
    for (fault::Op op : kFailingOps) {
        for (uint64_t n = 1; n <= counts[op]; ++n) {
            ++points;
            fault::Plan plan;
            plan.op = op;
            plan.occurrence = n;
            plan.error = n % 2 == 1 ? ENOSPC : EIO;
            plan.shortWrite = op == fault::Op::kWrite && n % 3 == 0;
            const std::string what = std::string(fault::OpName(op)) + " " + std::to_string(n) +
                                     " of " + std::to_string(counts[op]) + " failing with " +
                                     std::strerror(plan.error) +
                                     (plan.shortWrite ? " after a short write" : "");
            TempDir node;
            LayOutNode(node.path(), job);
            Outcome o = RunWithPlan(node.path(), job, plan);
            SetHudsonBasePath(node.path() + "/hudson/");
            SetAreasBbsPath(node.path() + "/Areas.Bbs");
            for (const std::string& id : job.bases(node.path()))
                EXPECT_EQ(ReadsWhole(id), "") << what << "\n" << o.said;
            job.check(node.path(), o, what + "\n" + o.said);
            // A failed write or flush the job did not get round ends the run
            // non-zero; a failed write is said with the OS error.
            const bool reported = op == fault::Op::kWrite || op == fault::Op::kSync;
            if (reported && o.fired && !job.complete(node.path())) {
                EXPECT_NE(o.exitCode, 0) << what << "\n" << o.said;
                if (op == fault::Op::kWrite) {
                    EXPECT_NE(o.said.find(std::strerror(plan.error)), std::string::npos)
                        << what << "\n"
                        << o.said;
                }
            }
            SetHudsonBasePath("");
            SetAreasBbsPath("Areas.Bbs");
        }
    }
    std::printf("%s: %llu fault points\n", job.name.c_str(),
                static_cast<unsigned long long>(points));
}

INSTANTIATE_TEST_SUITE_P(EachJob, FaultTableTest, ::testing::ValuesIn(Table()),
                         [](const ::testing::TestParamInfo<JobCase>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace kestrel
