#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "app/Console.h"
#include "app/CopyMessage.h"
#include "app/Kludges.h"
#include "app/Reasons.h"
#include "app/Settings.h"
#include "area/AreaFactory.h"
#include "common/DateTime.h"
#include "common/FileShare.h"
#include "common/Strings.h"

namespace kestrel {

namespace {

// One netmail message of the job.
struct Netmail {
    std::string to;
    std::string subject;
    FidoAddress dest;
    std::string body;
};

// Writes the message and makes it durable; the failure, explained, if not.
Status WriteNetmail(const Settings& s, MsgArea& area, const Netmail& mail) {
    std::string text = mail.body + kLineEnd + "---" + kLineEnd;
    Status st =
        area.WriteRecord(OwnMessage(s, true, s.SysopName, mail.to, mail.subject, mail.dest, text));
    if (st.ok()) st = area.Commit();
    return ExplainAreaFailure(s.NetmailAreaId, area, st, true);
}

// A failure of the job said once: each request line would meet the same one.
void SayOnce(Console& console, const std::string& text, std::string& said) {
    if (text == said) return;
    console.Line(text);
    said = text;
}

bool ReadLines(const std::string& name, uint16_t retries, std::vector<std::string>& lines) {
    TextFile file;
    if (!OpenTextShared(file, name, retries)) return false;
    std::string line;
    // Whole lines: a request file rewritten with what is kept must not cut them.
    while (file.ReadWholeLine(line)) lines.push_back(line);
    file.Close();
    return true;
}

// What this job has written for the request lines still in the request file,
// kept in a file beside it: "F line" once the forward to the uplink is on
// disk, "D line" once the answer to the requester is too. A run whose answer
// failed, or one cut short before it rewrote the request file, is followed by
// one that neither forwards a request again nor loses its answer. Identical
// request lines are one request.
class ForwardJournal {
  public:
    ForwardJournal(std::string name, uint16_t retries)
        : name_(std::move(name)), retries_(retries) {}

    void Load() {
        std::vector<std::string> lines;
        if (!ReadLines(name_, retries_, lines)) return;
        for (const std::string& line : lines)
            if (line.size() >= 2 && (line[0] == 'F' || line[0] == 'D') && line[1] == ' ')
                Mark(line.substr(2), line[0]);
    }
    const std::string& Name() const { return name_; }
    bool Forwarded(const std::string& request) const { return StateOf(request) != 0; }
    bool Answered(const std::string& request) const { return StateOf(request) == 'D'; }

    // Records a state durably; not OK when the file could not be written.
    Status Record(const std::string& request, char state) {
        Mark(request, state);
        return Save();
    }

    // Forgets every request the request file no longer holds; the file goes
    // once nothing is left. Not OK when it could not be rewritten or erased.
    Status KeepOnly(const std::vector<std::string>& requests) {
        std::vector<std::pair<std::string, char>> kept;
        for (const auto& entry : entries_)
            if (std::find(requests.begin(), requests.end(), entry.first) != requests.end())
                kept.push_back(entry);
        entries_ = kept;
        if (!entries_.empty()) return Save();
        if (EraseFile(name_) || !FileExists(name_)) return Status::OK();
        if (const int e = LastOsError(); e != 0) return Status::FromErrno(e, "erase", name_);
        return Status::Error(ErrorCode::kIoError, "erase", name_, "not erased");
    }

  private:
    char StateOf(const std::string& request) const {
        for (const auto& entry : entries_)
            if (entry.first == request) return entry.second;
        return 0;
    }
    void Mark(const std::string& request, char state) {
        for (auto& entry : entries_) {
            if (entry.first == request) {
                entry.second = state;
                return;
            }
        }
        entries_.emplace_back(request, state);
    }
    Status Save() const {
        std::vector<std::string> lines;
        for (const auto& entry : entries_)
            lines.push_back(std::string(1, entry.second) + " " + entry.first);
        return ReplaceTextFile(name_, lines, retries_);
    }

    std::string name_;
    uint16_t retries_;
    std::vector<std::pair<std::string, char>> entries_;
};

// One request line: the requesting node, a space, the request.
struct Request {
    FidoAddress requester;
    std::string text;  // in upper case
};

// Reads a request line, completing its address from the previous request's;
// false for a line that is no request (no space, or an address that does not
// parse: answering it would reach the previous line's node).
bool ParseRequestLine(const std::string& line, FidoAddress& previous, Request& request) {
    std::size_t space = line.find(' ');
    if (space == std::string::npos || space == 0) return false;
    if (!ParseAddress(line.substr(0, space), previous, request.requester)) return false;
    request.text = UpperStr(line.substr(space + 1));
    previous = request.requester;
    return true;
}

// Records a request's state in the journal. A journal that could not be
// written is said, and the run ends as failed; the job goes on as when it
// was, since what it would guard against (a second forward after a crash) is
// less harm than stopping.
bool RecordInJournal(ForwardJournal& journal, const std::string& line, char state, Console& console,
                     std::string& said, Status& failure) {
    if (Status st = journal.Record(line, state); !st.ok()) {
        SayOnce(console, WithReason(" * Unable to write " + journal.Name(), st), said);
        if (failure.ok()) failure = st;
    }
    return true;
}

// Writes what is still due for one request line: the forward to the uplink's
// AreaFix (unless the journal says it went already), recorded before the
// answer to the requester is written. True when both are done.
bool ForwardRequest(const Settings& s, const std::string& line, const Request& request,
                    ForwardJournal& journal, Console& console, std::string& said, Status& failure) {
    AreaPtr netmail;
    bool created = false;
    if (Status st = OpenArea(s.NetmailAreaId, AreaAccess::kCreateMissing, netmail, &created);
        !st.ok()) {
        SayOnce(console, WithReason(" * Unable to open msg base: " + s.NetmailAreaId, st), said);
        return false;
    }
    if (created) console.Line(" * Created new area " + s.NetmailAreaId);
    bool done = false;
    if (netmail->LockArea()) {
        // Netmail kind: the formats add what routing needs from the addresses.
        netmail->SetAreaKind(kNetmailArea);
        bool forwarded = journal.Forwarded(line);
        Status st;
        if (!forwarded) {
            st = WriteNetmail(s, *netmail,
                              {"AreaFix", s.UplinkSubject, s.UplinkAddress, request.text});
            if (st.ok()) forwarded = RecordInJournal(journal, line, 'F', console, said, failure);
        }
        if (forwarded) {
            st = WriteNetmail(s, *netmail,
                              {"Sysop", "Your areafix request", request.requester,
                               "Your request for " + request.text + " was forwarded to uplink"});
            if (st.ok()) done = RecordInJournal(journal, line, 'D', console, said, failure);
        }
        if (!st.ok()) SayOnce(console, WithReason(" * Error saving message", st), said);
        netmail->UnlockArea();
    } else {
        Status st = LockFailure(*netmail, s.NetmailAreaId);
        SayOnce(console, WithReason(" * Can't lock msg base: " + s.NetmailAreaId, st), said);
    }
    CloseMsgArea(netmail);
    return done;
}

// Keeps lines in the file of rejected requests beside the request file,
// after what it holds already; not OK when they could not be written.
Status KeepRejected(const std::string& name, uint16_t retries,
                    const std::vector<std::string>& rejected) {
    if (rejected.empty()) return Status::OK();
    std::vector<std::string> lines;
    ReadLines(name, retries, lines);
    lines.insert(lines.end(), rejected.begin(), rejected.end());
    return ReplaceTextFile(name, lines, retries);
}

// Keeps in the request file what is still to be forwarded, and what was added
// to it while the job ran; erases it once nothing is left. The lines kept.
std::vector<std::string> UpdateRequestFile(const std::string& name, uint16_t retries,
                                           std::size_t linesRead, std::vector<std::string> kept,
                                           Status* failure) {
    std::vector<std::string> now;
    if (ReadLines(name, retries, now))
        for (std::size_t i = linesRead; i < now.size(); ++i) kept.push_back(now[i]);
    if (kept.empty()) {
        if (EraseFile(name)) return kept;
        const int e = LastOsError();
        *failure = e != 0 ? Status::FromErrno(e, "erase", name)
                          : Status::Error(ErrorCode::kIoError, "erase", name, "not erased");
    } else {
        *failure = ReplaceTextFile(name, kept, retries);
        if (failure->ok()) return kept;
    }
    // The file keeps what it held: its requests are all in the journal, and
    // the next run settles them without a second forward.
    return now.empty() ? kept : now;
}

}  // namespace

std::string RejectedRequestsFile(const std::string& requestFile) {
    return requestFile + ".rejected";
}

std::string ForwardJournalFile(const std::string& requestFile) {
    return requestFile + ".sent";
}

Status ForwardAreaFixRequests(const Settings& s, Console& console) {
    std::vector<std::string> lines;
    if (!ReadLines(s.NewAreaFile, s.RetryCount, lines)) {
        // No request file: no requests to forward. One that is there but
        // cannot be read holds requests that were not forwarded.
        if (!FileExists(s.NewAreaFile)) return Status::OK();
        Status why = Status::FromErrno(errno, "open", s.NewAreaFile);
        console.Line(WithReason(" * Unable to read " + s.NewAreaFile, why));
        return why;
    }
    ForwardJournal journal(ForwardJournalFile(s.NewAreaFile), s.RetryCount);
    journal.Load();
    // Our own address completes a first request address that omits parts.
    FidoAddress previous = s.OrigAddress;
    std::vector<std::string> kept, rejected;
    std::size_t settled = 0;  // lines the request file no longer needs
    std::string said;         // the last failure said
    Status failure;           // the first failure of the journal or the rejected lines' file
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        Request request;
        if (TrimChar(line, ' ').empty()) {
            ++settled;
        } else if (!ParseRequestLine(line, previous, request)) {
            // Kept for the sysop apart from the requests, so that it neither
            // stays in the request file for good nor is lost.
            console.Line(" * " + s.NewAreaFile + " line " + std::to_string(i + 1) +
                         ": not a request (address, space, request): " + line);
            rejected.push_back(line);
        } else if (journal.Answered(line) ||
                   ForwardRequest(s, line, request, journal, console, said, failure)) {
            ++settled;
        } else {
            kept.push_back(line);
        }
    }
    if (Status st = KeepRejected(RejectedRequestsFile(s.NewAreaFile), s.RetryCount, rejected);
        !st.ok()) {
        console.Line(WithReason(" * Unable to write " + RejectedRequestsFile(s.NewAreaFile), st));
        if (failure.ok()) failure = st;
        // Rejected lines leave the request file only once they are kept elsewhere.
        kept.insert(kept.end(), rejected.begin(), rejected.end());
        rejected.clear();
    }
    settled += rejected.size();
    // A run that settled nothing leaves the file exactly as it was.
    Status updated;
    if (settled > 0 || kept.empty())
        kept = UpdateRequestFile(s.NewAreaFile, s.RetryCount, lines.size(), kept, &updated);
    if (Status st = journal.KeepOnly(kept); !st.ok()) {
        console.Line(WithReason(" * Unable to update " + journal.Name(), st));
        if (failure.ok()) failure = st;
    }
    if (!updated.ok()) {
        console.Line(WithReason(" * Unable to update " + s.NewAreaFile, updated));
        return updated;
    }
    if (!failure.ok()) return failure;
    if (!kept.empty())
        return Status::Error(ErrorCode::kInvalid, "forward", s.NewAreaFile,
                             std::to_string(kept.size()) + " requests stay in the file");
    if (!rejected.empty())
        return Status::Error(ErrorCode::kInvalid, "forward", s.NewAreaFile,
                             std::to_string(rejected.size()) + " lines are no requests");
    return Status::OK();
}

}  // namespace kestrel
