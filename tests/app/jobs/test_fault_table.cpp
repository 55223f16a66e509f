// Every job that writes, run once per failing system call: a clean run counts
// the opens, writes, syncs, truncations, renames, erasures, directory
// creations and locks the job makes, and then the job runs again in a forked
// child for each of them, with that one call failing (a full disk for writes,
// also one cut short halfway; an I/O error for the rest). After each faulted
// run, in the parent: no message is lost (each is in its source or its target,
// twice at worst), a posted text file is gone only when its message is stored,
// every base the job touched opens, locks and reads whole, and the run either
// did all its work or said what failed (the file, the operation, the system's
// reason) and exited non-zero. A second run without faults then finishes the
// work, and nothing is lost or left behind. The independent peers read every
// base too, after each run (see ExpectPeersRead): what our reader sees, they
// see.
//
// Every point of every kind is tried, for every job (the cases are three to
// five messages, so the whole table takes seconds). Each case prints the
// points it tried per kind, the exit codes they ended with, how often the
// peers read, and the points whose failure was not said in full where the
// case allows that yet.
// FAULT_TABLE_POINT="<text of a point's trace>" runs only the points whose
// trace holds that text and prints both runs' output and the peers' listings;
// FAULT_TABLE_ALL=1 goes on past the first point that fails; FAULT_TABLE_KEEP
// (see Keep) keeps copies of the node.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Interrupted.h"
#include "JobFixture.h"
#include "PeerReaders.h"
#include "app/Console.h"
#include "app/RunSequence.h"
#include "common/ExitCodes.h"
#include "common/platform/FaultInjection.h"
#include "support/ChildProcess.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using fault::Op;
using testing::CrashmailReader;
using testing::FormatName;
using testing::MsgIdCount;
using testing::PeerReading;
using testing::ReadText;
using testing::SqDumpReader;
using testing::TempDir;
using testing::TestMsg;
using testing::WriteBytes;

// How many of each key the areas hold.
using Census = std::map<std::string, int>;

// What a run in a child left behind.
struct RunOutcome {
    int exitCode = -1;
    bool fired = false;
    std::string output;  // standard output and standard error, in that order
};

// One job of the table: the node it starts from, its command line, and what
// must hold of the node after a faulted run and after a complete one.
struct JobCase {
    std::string name;
    std::vector<std::string> args;
    // Lays out the node's bases and files (Kestrel.Cfg is written apart).
    std::function<void(const TempDir&)> prepare;
    // Every area the job reads or writes.
    std::function<std::vector<std::string>(const TempDir&)> areas;
    // What a message counts as (its subject, by default).
    std::function<std::string(const TestMsg&)> key;
    // Checks what must hold after any run, faulted or not.
    std::function<void(const TempDir&, const Census&)> safe;
    // Checks that all the work is done.
    std::function<void(const TempDir&, const Census&)> done;
    // Whether the run after a faulted one has work to do (a post whose text
    // file went with its message has none: its file is gone).
    std::function<bool(const TempDir&)> rerun;
    // Whether the messages the job makes itself (MSGIDs of this node) are
    // made again by the next run, a faulted run having left them short.
    std::function<bool(const TempDir&)> remade;
    // Kinds of failure the job does not yet always say with the system's
    // reason, the file and the operation, or end with the right exit code
    // (an open or create inside a format loses the reason; a lock error
    // reads as another program's lock): their points are counted and shown
    // instead of failing. Every other kind must be said in full.
    std::set<Op> unsaidKinds;
    // Every k-th fault point of a kind is tried (1: all of them).
    uint64_t sampleEvery = 1;
};

// The kinds of call failed in turn, with the errno each fails with.
struct FaultKind {
    Op op;
    int error;
    bool shortWrite;
};
const FaultKind kKinds[] = {
    {Op::kOpen, EIO, false},   {Op::kWrite, ENOSPC, false}, {Op::kWrite, ENOSPC, true},
    {Op::kSync, EIO, false},   {Op::kTruncate, EIO, false}, {Op::kRename, EIO, false},
    {Op::kUnlink, EIO, false}, {Op::kMkdir, ENOSPC, false}, {Op::kLock, ENOLCK, false},
};
const Op kCountedOps[] = {Op::kOpen,   Op::kWrite,  Op::kSync,  Op::kTruncate,
                          Op::kRename, Op::kUnlink, Op::kMkdir, Op::kLock};

std::string KindName(const FaultKind& k) {
    return std::string(fault::OpName(k.op)) + (k.shortWrite ? " (short)" : "");
}

std::string SubjectKey(const TestMsg& m) {
    return m.subject;
}

// The first line of a text that is no kludge.
std::string FirstTextLine(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\r', at);
        if (end == std::string::npos) end = text.size();
        if (text[at] != '\x01') return text.substr(at, end - at);
        at = end + 1;
    }
    return {};
}

TestMsg Message(const std::string& subject, const std::string& to = "All",
                const std::string& area = "") {
    TestMsg m;
    m.to = to;
    m.subject = subject;
    m.kludges = {"\x01MSGID: 2:280/1 " +
                 std::to_string(std::hash<std::string>{}(subject) % 90000000 + 10000000)};
    m.text = (area.empty() ? "" : "AREA:" + area + "\r") + "Body of " + subject + "\r";
    return m;
}

std::vector<TestMsg> Numbered(const std::string& what, int count) {
    std::vector<TestMsg> msgs;
    for (int n = 1; n <= count; ++n) msgs.push_back(Message(what + " " + std::to_string(n)));
    return msgs;
}

// The id of an area of the given format (F, J, S or H) under the node.
std::string AreaOf(const TempDir& node, char format, const std::string& name) {
    switch (format) {
        case 'F':
            return "F" + node / name;
        case 'J':
            return "J" + node / name + "/base";
        case 'S':
            return "S" + node / name + "/base";
        default:
            return "H001" + node / name + "/";
    }
}

int CountOf(const Census& census, const std::string& key) {
    auto it = census.find(key);
    return it == census.end() ? 0 : it->second;
}

// The node's address, which begins the MSGIDs of the messages its jobs make.
const std::string kOwnAddress = "2:280/5555";

std::string Config(const TempDir& node, const std::string& netmail) {
    return "ADDRESS " + kOwnAddress + "\nSYSOP John Smith\nSYSTEM Test Node\nAREASBBS " +
           node / "Areas.Bbs" + "\nNETMAIL " + netmail + "\nPERSONALAREAID " +
           AreaOf(node, 'S', "personal") + "\nBADAREAID " + AreaOf(node, 'J', "bad") +
           "\nNEWAREATXT " + node / "areas.new" + "\nUPLINK 2:280/1 uplinkpassword\n";
}

// The kinds the jobs do not yet always say in full (see unsaidKinds), and
// what is said instead:
// - a failed open of Areas.Bbs is said as "Areas.Bbs not found", and a
//   failed open of a *.MSG directory as the area's lock failing;
// - a failed directory creation is said as ENOENT, not as what failed;
// - a *.MSG message that could not be linked into place, and a failed
//   flush of a *.MSG directory, are said with the file and the reason on
//   the area's totals line ("Moved: 0 Kept: 4: <dir>: <reason>"), which
//   does not say what failed;
// - a failed rename while a JAM or Squish base is created is said as an
//   open; a failed erase of the AreaFix file as an update.
const std::set<Op> kAreasBbsOpen = {Op::kOpen};
const std::set<Op> kIntoMsg = {Op::kOpen, Op::kMkdir, Op::kRename, Op::kSync};

class FaultTableTest : public testing::JobTest {
  protected:
    // Reads every area the case names, failing on one that exists and does
    // not open, lock or read whole; how many of each key they hold.
    Census ReadAll(const JobCase& c, const std::string& when) {
        Census census;
        for (const std::string& id : c.areas(node)) {
            AreaPtr probe;
            if (!CreateAreaObject(id, probe)) {
                ADD_FAILURE() << id << ": no such area kind";
                continue;
            }
            bool exists = probe->AreaExists();
            DisposeMsgArea(probe);
            if (!exists) continue;
            AreaPtr area;
            if (!OpenMsgArea(id, area)) {
                ADD_FAILURE() << id << " does not open " << when;
                continue;
            }
            if (!area->LockArea()) {
                ADD_FAILURE() << id << " does not lock " << when;
                CloseMsgArea(area);
                continue;
            }
            area->SeekFirst(1);
            while (area->SeekFound()) {
                area->ReadHeader();
                EXPECT_TRUE(area->IsReadComplete())
                    << id << " message " << area->GetMsgNum() << " not whole " << when;
                TestMsg m;
                m.subject = area->GetSubject();
                m.text = testing::RawText(*area);
                ++census[c.key ? c.key(m) : SubjectKey(m)];
                area->SeekNext();
            }
            area->UnlockArea();
            CloseMsgArea(area);
        }
        return census;
    }

    // The peers' reading of the bases the case names. Each peer that reads
    // a format reads a copy of the base as it lies now, and our reader reads
    // the same copy for reading only (a writer's lock could mend what the
    // peers are to find); Hudson has no peer. Every base must read without
    // an error. When whole (a run that ended by itself), each peer sees in
    // each base the messages our reader sees, by MSGID, and no other. After
    // a faulted run a base may be one step short of what its counters say
    // (a count not written, a deletion not finished), so there it is enough
    // that no message our reader sees anywhere is lost to a peer: each peer
    // sees it in one of the bases, unless the job made it itself and the
    // next run makes it again (its text file or request is still there).
    void ExpectPeersRead(const JobCase& c, const std::string& when, bool whole) {
        const auto start = std::chrono::steady_clock::now();
        struct Elapsed {
            std::chrono::steady_clock::time_point start;
            std::chrono::steady_clock::duration& total;
            ~Elapsed() { total += std::chrono::steady_clock::now() - start; }
        } elapsed{start, peerTime};
        MsgIdCount oursEverywhere;
        std::map<std::string, MsgIdCount> peerEverywhere;  // by peer, ours where it has no say
        std::vector<std::pair<std::string, MsgIdCount>> unread;  // bases a peer does not read
        std::set<std::string> readAny;  // the peers that read one of the bases
        int copies = 0;
        for (const std::string& id : c.areas(node)) {
            const char format = id[0];
            AreaPtr probe;
            if (!CreateAreaObject(id, probe)) continue;
            const bool exists = probe->AreaExists();
            DisposeMsgArea(probe);
            if (!exists) continue;
            // Hudson has no peer: our reader reads the base itself, which
            // reading only leaves as it was.
            const bool peered = format == 'F' || format == 'J' || format == 'S';
            const fs::path place = id.substr(1);
            const std::string copyDir = scratch / ("peer" + std::to_string(++copies));
            if (peered) testing::CopyFilesOf(format == 'F' ? place : place.parent_path(), copyDir);
            const std::string copy =
                format == 'F' ? copyDir : copyDir + "/" + place.filename().string();
            const MsgIdCount ours =
                ReadForReading(peered ? std::string(1, format) + copy : id, id, when);
            for (const auto& [msgId, n] : ours) oursEverywhere[msgId] += n;
            // Every message of the table carries a MSGID, so that the
            // readers are compared message by message.
            EXPECT_EQ(ours.count(""), 0u) << "messages without a MSGID in " << id << " " << when;
            std::set<std::string> readBy;
            auto agree = [&](const std::string& peerName, const PeerReading& peer) {
                ++peerReads[peerName];
                readBy.insert(peerName);
                readAny.insert(peerName);
                EXPECT_TRUE(peer.read)
                    << peerName << " does not read " << id << " " << when << ": " << peer.error;
                if (!peer.read) return;
                for (const auto& [msgId, n] : peer.msgIds) peerEverywhere[peerName][msgId] += n;
                if (!whole) return;
                const std::string missed = testing::MoreOftenIn(ours, peer.msgIds);
                const std::string extra = testing::MoreOftenIn(peer.msgIds, ours);
                EXPECT_TRUE(missed.empty() && extra.empty())
                    << peerName << " reads " << id << " " << when
                    << " otherwise than we do: it misses [" << missed << " ] and sees more ["
                    << extra << " ]"
                    << (std::getenv("FAULT_TABLE_POINT") ? "\n" + peer.listing : "");
            };
            if (peered) {
                if (SqDumpReader::Available())
                    agree("sq-dump", SqDumpReader::Read(format == 'F'   ? "msg"
                                                        : format == 'J' ? "jam"
                                                                        : "squish",
                                                        copy));
                else
                    peerMissing.insert("sq-dump (not at " + SqDumpReader::Program() + ")");
            }
            if (format == 'F') {
                if (CrashmailReader::Available())
                    agree("crashmail", crashmail.Read(copy));
                else
                    peerMissing.insert("crashmail (not installed)");
            }
            for (const char* peerName : {"sq-dump", "crashmail"})
                if (readBy.count(peerName) == 0)
                    for (const auto& [msgId, n] : ours) peerEverywhere[peerName][msgId] += n;
        }
        if (whole) return;
        const bool remade = c.remade && c.remade(node);
        for (const auto& [peerName, seen] : peerEverywhere) {
            if (readAny.count(peerName) == 0) continue;
            for (const auto& [msgId, n] : oursEverywhere) {
                if (seen.count(msgId) != 0) continue;
                if (remade && msgId.rfind(kOwnAddress, 0) == 0) continue;
                ADD_FAILURE() << peerName << " finds \"" << msgId << "\" in no base " << when
                              << ", where we read it";
            }
        }
    }

    // The MSGIDs of a copy of the base id, read for reading only.
    MsgIdCount ReadForReading(const std::string& copy, const std::string& id,
                              const std::string& when) {
        MsgIdCount ids;
        AreaPtr area;
        if (!OpenMsgAreaForReading(copy, area)) {
            ADD_FAILURE() << id << " does not open for reading " << when;
            return ids;
        }
        if (!area->LockArea()) {
            ADD_FAILURE() << id << " does not lock for reading " << when;
            CloseMsgArea(area);
            return ids;
        }
        for (area->SeekFirst(1); area->SeekFound(); area->SeekNext()) {
            area->ReadHeader();
            ++ids[testing::MsgIdInText(testing::RawText(*area))];
        }
        area->UnlockArea();
        CloseMsgArea(area);
        return ids;
    }

    // Runs the case's command line as the program does, in a forked child
    // with plan installed (none when plan is null); counts, when asked, are
    // the child's fault points per kind at its end.
    RunOutcome RunInChild(const JobCase& c, const fault::Plan* plan,
                          std::map<Op, uint64_t>* counts = nullptr) {
        const std::string out = scratch / "out";
        const std::string report = scratch / "report";
        fs::remove(out);
        fs::remove(report);
        int code = testing::RunInChild([&] {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
            static std::string reportFile;
            reportFile = report;
            // Written however the run ends (a fatal I/O error exits).
            std::atexit([] {
                std::string line = fault::Fired() ? "fired" : "quiet";
                for (Op op : kCountedOps) line += " " + std::to_string(fault::Count(op));
                if (FILE* f = std::fopen(reportFile.c_str(), "w")) {
                    std::fputs(line.c_str(), f);
                    std::fclose(f);
                }
            });
            if (plan != nullptr) {
                fault::Install(*plan);
            } else {
                fault::Clear();
                fault::ResetCounts();
            }
            std::exit(testing::RunKestrelInProcess(node.path(), c.args));
        });
        RunOutcome r;
        r.exitCode = code;
        r.output = fs::exists(out) ? ReadText(out) : "";
        std::string line = fs::exists(report) ? ReadText(report) : "";
        r.fired = line.rfind("fired", 0) == 0;
        if (counts != nullptr) {
            std::size_t at = line.find(' ');
            for (Op op : kCountedOps) {
                if (at == std::string::npos) break;
                (*counts)[op] = std::strtoull(line.c_str() + at + 1, nullptr, 10);
                at = line.find(' ', at + 1);
            }
        }
        return r;
    }

    // With FAULT_TABLE_KEEP=<dir>, a copy of the node as it lies now goes to
    // <dir>/<stage>, for a look at the bytes of the points FAULT_TABLE_POINT
    // picks (the last one picked stays).
    void Keep(const std::string& stage) {
        const char* keep = std::getenv("FAULT_TABLE_KEEP");
        if (keep == nullptr) return;
        const fs::path to = fs::path(keep) / stage;
        fs::remove_all(to);
        fs::create_directories(to);
        fs::copy(node.path(), to, fs::copy_options::recursive);
    }

    // Back to the case's starting node.
    void Reset(const JobCase& c) {
        for (const auto& entry : fs::directory_iterator(node.path())) fs::remove_all(entry.path());
        c.prepare(node);
    }

    // The clean run's fault points per kind; checks that it does the work.
    std::map<Op, uint64_t> CountPoints(const JobCase& c) {
        Reset(c);
        std::map<Op, uint64_t> counts;
        RunOutcome clean = RunInChild(c, nullptr, &counts);
        EXPECT_EQ(clean.exitCode, kExitOk) << c.name << " clean run:\n" << clean.output;
        ExpectPeersRead(c, "after a clean run", true);
        Census census = ReadAll(c, "after a clean run");
        c.safe(node, census);
        c.done(node, census);
        return counts;
    }

    // The words a failure of this kind is said with.
    static std::vector<std::string> OperationWords(Op op) {
        switch (op) {
            case Op::kOpen:
                return {"open", "creat", "read"};
            case Op::kWrite:
                return {"write", "flush", "sav", "stor", "copy", "append", "creat"};
            case Op::kSync:
                return {"sync", "flush", "commit"};
            case Op::kTruncate:
                return {"truncat", "creat", "write", "size"};
            case Op::kRename:
                return {"rename", "replac", "link", "creat", "write", "stor"};
            case Op::kUnlink:
                return {"erase", "unlink", "delet", "remov"};
            case Op::kMkdir:
                return {"mkdir", "director", "creat"};
            case Op::kLock:
                return {"lock"};
        }
        return {};
    }

    // The exit codes a run that failed this way ends with: a write, sync or
    // truncation that failed on an open file is a fatal I/O error; a file or
    // area that could not be opened, locked, created, renamed or erased
    // fails its job, or is a fatal I/O error where the job cannot go on
    // without it; a configuration that could not be read refuses the run.
    static std::set<int> RightExits(const FaultKind& kind, const RunOutcome& r) {
        if (r.output.find(" * Configuration cannot be read") != std::string::npos)
            return {kExitUsage};
        switch (kind.op) {
            case Op::kWrite:
            case Op::kSync:
            case Op::kTruncate:
                return {kFatalIoExitCode};
            default:
                return {kFatalIoExitCode, kExitJobFailed};
        }
    }

    // What a failed run did not say of its failure on one line: the
    // system's reason, the file, the operation. Empty when a line says all
    // three.
    std::string Unsaid(const RunOutcome& r, const FaultKind& kind,
                       std::string* bestLine = nullptr) const {
        // What one line leaves out; the line that says the most counts.
        const std::vector<std::string> words = OperationWords(kind.op);
        auto leftOut = [&](const std::string& line) {
            std::string missing;
            if (line.find(std::strerror(kind.error)) == std::string::npos) missing += " reason";
            if (line.find(node.path()) == std::string::npos) missing += " file";
            std::string lower = line;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char ch) { return std::tolower(ch); });
            if (std::none_of(words.begin(), words.end(), [&](const std::string& w) {
                    return lower.find(w) != std::string::npos;
                }))
                missing += " operation";
            return missing;
        };
        std::string best = " reason file operation";
        std::size_t at = 0;
        while (at < r.output.size()) {
            std::size_t end = r.output.find('\n', at);
            if (end == std::string::npos) end = r.output.size();
            const std::string line = r.output.substr(at, end - at);
            std::string missing = leftOut(line);
            // The line that leaves out least wins, a line with the reason
            // over one without.
            const auto weight = [](const std::string& w) {
                return std::count(w.begin(), w.end(), ' ') +
                       (w.find("reason") != std::string::npos ? 1 : 0);
            };
            if (weight(missing) < weight(best) ||
                (bestLine && bestLine->empty() && !line.empty() && line[0] == ' ' &&
                 weight(missing) == weight(best))) {
                best = missing;
                if (bestLine) *bestLine = line;
            }
            at = end + 1;
        }
        return best.empty() ? best : "not said:" + best;
    }

    void RunTable(const JobCase& c) {
        const std::map<Op, uint64_t> counts = CountPoints(c);
        if (HasFailure()) return;
        std::map<std::string, uint64_t> tried;
        std::map<std::string, uint64_t> unsaidPoints;
        std::map<std::string, std::set<std::string>> unsaidWhat;  // reason, file, operation
        std::map<std::string, std::string> unsaidExample;         // the first one's best line
        std::map<std::string, std::map<int, uint64_t>> exits;
        for (const FaultKind& kind : kKinds) {
            const uint64_t points = counts.count(kind.op) ? counts.at(kind.op) : 0;
            for (uint64_t n = 1; n <= points; n += c.sampleEvery) {
                const std::string what = c.name + ", " + KindName(kind) + " " + std::to_string(n) +
                                         " of " + std::to_string(points) + " failing";
                SCOPED_TRACE(what);
                if (const char* only = std::getenv("FAULT_TABLE_POINT");
                    only != nullptr && what.find(only) == std::string::npos)
                    continue;
                Reset(c);
                fault::Plan plan{kind.op, n, kind.error, kind.shortWrite};
                RunOutcome faulted = RunInChild(c, &plan);
                ++tried[KindName(kind)];
                ++exits[KindName(kind)][faulted.exitCode];
                Keep("faulted");
                ExpectPeersRead(c, "after the faulted run", false);
                Census after = ReadAll(c, "after the faulted run");
                c.safe(node, after);
                if (faulted.exitCode == kExitOk) {
                    // Said nothing: then the work must be all done.
                    c.done(node, after);
                } else {
                    EXPECT_TRUE(faulted.fired) << faulted.output;
                    std::string said;
                    std::string unsaid = Unsaid(faulted, kind, &said);
                    const std::set<int> right = RightExits(kind, faulted);
                    if (right.count(faulted.exitCode) == 0) unsaid += " exit";
                    if (c.unsaidKinds.count(kind.op) == 0) {
                        EXPECT_EQ(unsaid, "") << "exit " << faulted.exitCode << ":\n"
                                              << faulted.output;
                    } else if (!unsaid.empty()) {
                        ++unsaidPoints[KindName(kind)];
                        unsaidExample.emplace(KindName(kind), said);
                        for (const char* w : {"reason", "file", "operation", "exit"})
                            if (unsaid.find(w) != std::string::npos)
                                unsaidWhat[KindName(kind)].insert(w);
                    }
                }
                if (std::getenv("FAULT_TABLE_POINT") != nullptr)
                    std::cout << "faulted exit " << faulted.exitCode << ":\n" << faulted.output;
                if (!c.rerun || c.rerun(node)) {
                    RunOutcome again = RunInChild(c, nullptr);
                    if (std::getenv("FAULT_TABLE_POINT") != nullptr)
                        std::cout << "again exit " << again.exitCode << ":\n" << again.output;
                    EXPECT_EQ(again.exitCode, kExitOk) << "the run after:\n" << again.output;
                }
                Keep("after");
                ExpectPeersRead(c, "after the run that followed", true);
                Census final = ReadAll(c, "after the run that followed");
                c.safe(node, final);
                c.done(node, final);
                if (HasFailure() && std::getenv("FAULT_TABLE_ALL") == nullptr) return;
            }
        }
        std::string summary;
        for (const auto& [k, n] : tried) summary += " " + k + ":" + std::to_string(n);
        std::cout << "[ points   ] " << c.name << summary << "\n";
        std::string codes;
        for (const auto& [k, byCode] : exits) {
            codes += " " + k + ":";
            for (const auto& [code, n] : byCode)
                codes += " " + std::to_string(code) + "x" + std::to_string(n);
        }
        std::cout << "[ exits    ] " << c.name << codes << "\n";
        std::string peers;
        for (const auto& [p, n] : peerReads) peers += " " + p + ":" + std::to_string(n);
        for (const std::string& p : peerMissing) peers += " skipped " + p;
        if (!peers.empty())
            peers += ", in " +
                     std::to_string(
                         std::chrono::duration_cast<std::chrono::milliseconds>(peerTime).count()) +
                     " ms";
        if (!peers.empty()) std::cout << "[ peers    ] " << c.name << peers << "\n";
        if (!unsaidPoints.empty()) {
            std::string unsaid;
            for (const auto& [k, n] : unsaidPoints) {
                unsaid += " " + k + ":" + std::to_string(n) + " (no";
                for (const std::string& w : unsaidWhat[k]) unsaid += " " + w;
                unsaid += ")";
            }
            std::cout << "[ unsaid   ] " << c.name << unsaid << "\n";
            for (const auto& [k, line] : unsaidExample)
                std::cout << "[ unsaid   ]   " << k << ", first: " << line << "\n";
        }
        // Kinds still listed as unsaid whose every point was said: the
        // list can lose them.
        std::string saidNow;
        for (const FaultKind& kind : kKinds)
            if (c.unsaidKinds.count(kind.op) != 0 && tried.count(KindName(kind)) != 0 &&
                unsaidPoints.count(KindName(kind)) == 0)
                saidNow += " " + KindName(kind);
        if (!saidNow.empty()) std::cout << "[ said now ] " << c.name << saidNow << "\n";
    }

    void SetUp() override {
        JobTest::SetUp();
        SetHudsonBasePath(node / "hudson/");
        SetAreasBbsPath(node / "Areas.Bbs");
    }

    TempDir scratch;
    testing::CrashmailReader crashmail{scratch / "crashmail"};
    // How often each peer read a base, and the peers that were missing.
    std::map<std::string, uint64_t> peerReads;
    std::chrono::steady_clock::duration peerTime{};  // spent reading with them, shown
    std::set<std::string> peerMissing;
};

// ---- The cases.

// Each key of wanted is held at least once, none more than twice.
void ExpectAllThere(const Census& census, const std::vector<std::string>& wanted,
                    const std::string& where) {
    for (const std::string& key : wanted) {
        int n = CountOf(census, key);
        EXPECT_GE(n, 1) << key << " lost " << where;
        EXPECT_LE(n, 2) << key << " copied more than once " << where;
    }
}

std::vector<std::string> SubjectsOf(const std::vector<TestMsg>& msgs) {
    std::vector<std::string> s;
    for (const TestMsg& m : msgs) s.push_back(m.subject);
    return s;
}

// A post with /E of a text file into the netmail area of the given format,
// which holds three messages already.
JobCase PostCase(char format) {
    JobCase c;
    c.name = "post /E into " + FormatName(format);
    const std::vector<TestMsg> old = Numbered("Old", 3);
    c.args = {"@NODE/notice.txt", "/E", "/SPosted notice", "/TAll"};
    c.prepare = [format, old](const TempDir& node) {
        WriteBytes(node / "Kestrel.Cfg", Config(node, AreaOf(node, format, "net")));
        WriteBytes(node / "Areas.Bbs", node / "echo" + " ECHO\n");
        testing::WriteMessages(AreaOf(node, format, "net"), old, kNetmailArea);
        WriteBytes(node / "notice.txt", "Line one of the notice.\nLine two.\n");
    };
    c.areas = [format](const TempDir& node) {
        return std::vector<std::string>{AreaOf(node, format, "net")};
    };
    c.safe = [old](const TempDir& node, const Census& census) {
        ExpectAllThere(census, SubjectsOf(old), "from the netmail area");
        // A post that failed after its message was stored keeps the text
        // file, and the next run posts it again: a duplicate, never a loss.
        EXPECT_LE(CountOf(census, "Posted notice"), 2);
        if (!fs::exists(node / "notice.txt")) {
            EXPECT_GE(CountOf(census, "Posted notice"), 1)
                << "the text file is gone, its message is not there";
        }
    };
    c.rerun = [](const TempDir& node) { return fs::exists(node / "notice.txt"); };
    c.remade = c.rerun;
    // A post into Hudson says a failed open of one of its files as a failed
    // save; one into *.MSG says a failed open or link of its message file
    // without the operation.
    if (format == 'H') c.unsaidKinds = {Op::kOpen};
    if (format == 'F') c.unsaidKinds = {Op::kOpen, Op::kRename};
    c.done = [](const TempDir& node, const Census& census) {
        EXPECT_GE(CountOf(census, "Posted notice"), 1);
        EXPECT_FALSE(fs::exists(node / "notice.txt"));
    };
    return c;
}

// /C of four messages from an area of one format into a new one of another.
JobCase ConvertCase(char from, char to, uint64_t sampleEvery) {
    JobCase c;
    c.name = "/C " + FormatName(from) + " to " + FormatName(to);
    const std::vector<TestMsg> msgs = Numbered("Moved", 4);
    c.args = {"/C"};
    c.sampleEvery = sampleEvery;
    c.unsaidKinds = to == 'F' ? kIntoMsg : kAreasBbsOpen;
    if (from == 'F') c.unsaidKinds.insert(Op::kSync);
    c.prepare = [from, to, msgs](const TempDir& node) {
        WriteBytes(node / "Kestrel.Cfg", Config(node, "F" + node / "netmail"));
        WriteBytes(node / "Areas.Bbs", node / "echo" + " ECHO\n");
        WriteBytes(node / "MsgCvt.Cfg",
                   "CVT " + AreaOf(node, from, "src") + " " + AreaOf(node, to, "dst") + "\n");
        testing::WriteMessages(AreaOf(node, from, "src"), msgs, kEchomailArea);
    };
    c.areas = [from, to](const TempDir& node) {
        return std::vector<std::string>{AreaOf(node, from, "src"), AreaOf(node, to, "dst")};
    };
    c.safe = [msgs](const TempDir&, const Census& census) {
        ExpectAllThere(census, SubjectsOf(msgs), "from source and target");
    };
    c.done = [from, to, msgs](const TempDir& node, const Census&) {
        std::vector<TestMsg> left = testing::ReadMessages(AreaOf(node, from, "src"));
        EXPECT_TRUE(left.empty()) << left.size() << " messages stayed in the source";
        std::vector<TestMsg> arrived = testing::ReadMessages(AreaOf(node, to, "dst"));
        Census there;
        for (const TestMsg& m : arrived) ++there[m.subject];
        ExpectAllThere(there, SubjectsOf(msgs), "in the target");
    };
    return c;
}

// /M: mail to the sysop in the netmail area (*.MSG) and in an echo (JAM) is
// copied into the personal area (Squish); the sources keep everything.
JobCase PersonalCase() {
    JobCase c;
    c.name = "/M";
    c.args = {"/M"};
    c.unsaidKinds = {Op::kOpen, Op::kMkdir, Op::kRename};
    const std::vector<TestMsg> net = {Message("Net for John", "John Smith"),
                                      Message("Net for Ann", "Ann")};
    const std::vector<TestMsg> echo = {Message("Echo for John", "JOHN SMITH"),
                                       Message("Echo for all"), Message("Echo to sysop", "Sysop")};
    const std::vector<std::string> personal = {"Net for John", "Echo for John", "Echo to sysop"};
    c.prepare = [net, echo](const TempDir& node) {
        WriteBytes(node / "Kestrel.Cfg", Config(node, "F" + node / "netmail"));
        WriteBytes(node / "Areas.Bbs", "J" + node / "echo/base" + " ECHO\n");
        testing::WriteMessages("F" + node / "netmail", net, kNetmailArea);
        testing::WriteMessages("J" + node / "echo/base", echo, kEchomailArea);
    };
    c.areas = [](const TempDir& node) {
        return std::vector<std::string>{"F" + node / "netmail", "J" + node / "echo/base",
                                        AreaOf(node, 'S', "personal")};
    };
    c.safe = [net, echo](const TempDir& node, const Census&) {
        // The sources only give copies: they keep every message, once.
        Census sources;
        for (const TestMsg& m : testing::ReadMessages("F" + node / "netmail")) ++sources[m.subject];
        for (const TestMsg& m : testing::ReadMessages("J" + node / "echo/base"))
            ++sources[m.subject];
        for (const auto& group : {net, echo})
            for (const TestMsg& m : group) EXPECT_EQ(CountOf(sources, m.subject), 1) << m.subject;
    };
    c.done = [personal](const TempDir& node, const Census&) {
        Census there;
        for (const TestMsg& m : testing::ReadMessages(AreaOf(node, 'S', "personal")))
            ++there[m.subject];
        ExpectAllThere(there, personal, "in the personal area");
    };
    return c;
}

// /B: messages of the bad area (JAM) go to their echoes by their AREA line:
// one *.MSG echo and one Squish echo.
JobCase BadImportCase() {
    JobCase c;
    c.name = "/B";
    c.args = {"/B"};
    c.unsaidKinds = kIntoMsg;
    const std::vector<TestMsg> bad = {
        Message("Bad one 1", "All", "ONE"), Message("Bad two 1", "All", "TWO"),
        Message("Bad one 2", "All", "ONE"), Message("Bad two 2", "All", "TWO")};
    c.prepare = [bad](const TempDir& node) {
        WriteBytes(node / "Kestrel.Cfg", Config(node, "F" + node / "netmail"));
        WriteBytes(node / "Areas.Bbs", node / "one" + " ONE\n$" + node / "two/base" + " TWO\n");
        testing::WriteMessages(AreaOf(node, 'J', "bad"), bad, kEchomailArea);
    };
    c.areas = [](const TempDir& node) {
        return std::vector<std::string>{AreaOf(node, 'J', "bad"), "F" + node / "one",
                                        "S" + node / "two/base"};
    };
    c.safe = [bad](const TempDir&, const Census& census) {
        ExpectAllThere(census, SubjectsOf(bad), "from the bad area and the echoes");
    };
    c.done = [](const TempDir& node, const Census&) {
        EXPECT_TRUE(testing::ReadMessages(AreaOf(node, 'J', "bad")).empty());
        // Each in its echo; a message that failed goes after the next one.
        for (const auto& [id, wanted] :
             {std::pair{"F" + node / "one", std::vector<std::string>{"Bad one 1", "Bad one 2"}},
              std::pair{"S" + node / "two/base",
                        std::vector<std::string>{"Bad two 1", "Bad two 2"}}}) {
            Census there;
            for (const TestMsg& m : testing::ReadMessages(id)) ++there[m.subject];
            ExpectAllThere(there, wanted, "in " + id);
            EXPECT_EQ(there.size(), wanted.size()) << id;
        }
    };
    return c;
}

// /U: three AreaFix requests become a forward to the uplink and an answer to
// the requester each, in the netmail area (JAM).
JobCase AreaFixCase() {
    JobCase c;
    c.name = "/U";
    c.args = {"/U"};
    c.unsaidKinds = {Op::kMkdir, Op::kRename, Op::kUnlink};
    const std::vector<std::string> requests = {"+ECHO1", "-ECHO2", "+ECHO3"};
    c.prepare = [](const TempDir& node) {
        WriteBytes(node / "Kestrel.Cfg", Config(node, AreaOf(node, 'J', "net")));
        WriteBytes(node / "Areas.Bbs", node / "echo" + " ECHO\n");
        WriteBytes(node / "areas.new", "2:5/7 +echo1\n2:5/8 -echo2\n2:5/9 +echo3\n");
    };
    c.areas = [](const TempDir& node) {
        return std::vector<std::string>{AreaOf(node, 'J', "net")};
    };
    c.key = [](const TestMsg& m) { return m.subject + "|" + FirstTextLine(m.text); };
    c.remade = [](const TempDir& node) { return fs::exists(node / "areas.new"); };
    auto forward = [](const std::string& r) { return "uplinkpassword|" + r; };
    auto answer = [](const std::string& r) {
        return "Your areafix request|Your request for " + r + " was forwarded to uplink";
    };
    c.safe = [=](const TempDir& node, const Census& census) {
        std::string file = fs::exists(node / "areas.new") ? ReadText(node / "areas.new") : "";
        std::transform(file.begin(), file.end(), file.begin(),
                       [](unsigned char ch) { return std::toupper(ch); });
        for (const std::string& r : requests) {
            bool pending = file.find(r + "\n") != std::string::npos ||
                           file.find(r + "\r") != std::string::npos;
            if (!pending) {
                EXPECT_GE(CountOf(census, forward(r)), 1) << r << " left the file unforwarded";
                EXPECT_GE(CountOf(census, answer(r)), 1) << r << " left the file unanswered";
            }
            EXPECT_LE(CountOf(census, forward(r)), 2) << r;
            EXPECT_LE(CountOf(census, answer(r)), 2) << r;
        }
    };
    c.done = [=](const TempDir& node, const Census& census) {
        EXPECT_FALSE(fs::exists(node / "areas.new"));
        for (const std::string& r : requests) {
            EXPECT_GE(CountOf(census, forward(r)), 1) << r;
            EXPECT_GE(CountOf(census, answer(r)), 1) << r;
        }
    };
    return c;
}

TEST_F(FaultTableTest, PostIntoMsg) {
    RunTable(PostCase('F'));
}
TEST_F(FaultTableTest, PostIntoJam) {
    RunTable(PostCase('J'));
}
TEST_F(FaultTableTest, PostIntoSquish) {
    RunTable(PostCase('S'));
}
TEST_F(FaultTableTest, PostIntoHudson) {
    RunTable(PostCase('H'));
}

// Every ordered pair of the four formats, and each format into another area
// of its own.
class FaultTableConvertTest : public FaultTableTest,
                              public ::testing::WithParamInterface<std::pair<char, char>> {};

TEST_P(FaultTableConvertTest, Convert) {
    RunTable(ConvertCase(GetParam().first, GetParam().second, 1));
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, FaultTableConvertTest,
    ::testing::Values(std::pair{'F', 'F'}, std::pair{'J', 'J'}, std::pair{'S', 'S'},
                      std::pair{'H', 'H'}, std::pair{'F', 'J'}, std::pair{'J', 'F'},
                      std::pair{'F', 'S'}, std::pair{'S', 'F'}, std::pair{'F', 'H'},
                      std::pair{'H', 'F'}, std::pair{'J', 'S'}, std::pair{'S', 'J'},
                      std::pair{'J', 'H'}, std::pair{'H', 'J'}, std::pair{'S', 'H'},
                      std::pair{'H', 'S'}),
    [](const ::testing::TestParamInfo<std::pair<char, char>>& info) {
        return FormatName(info.param.first) + "To" + FormatName(info.param.second);
    });

TEST_F(FaultTableTest, ScanPersonal) {
    RunTable(PersonalCase());
}
TEST_F(FaultTableTest, ImportBad) {
    RunTable(BadImportCase());
}
TEST_F(FaultTableTest, ForwardAreaFix) {
    RunTable(AreaFixCase());
}

}  // namespace
}  // namespace kestrel
