#include "app/Reasons.h"

#include "app/Console.h"
#include "app/RunSequence.h"
#include "app/Settings.h"
#include "area/AreaFactory.h"
#include "area/MsgArea.h"
#include "common/FileShare.h"

namespace kestrel {

std::string WithReason(const std::string& line, const Status& why) {
    if (why.ok()) return line;
    // A line that names the file already is followed by the detail alone.
    const std::string& file = why.file();
    bool named = !file.empty() && line.size() >= file.size() &&
                 line.compare(line.size() - file.size(), file.size(), file) == 0;
    // The reason may quote text from other systems (an echo tag).
    std::string text =
        line + ": " + Shown(named && !why.detail().empty() ? why.detail() : why.Reason());
    if (why.Is(ErrorCode::kLocked))
        text += " (given up after " + std::to_string(GetFileRetries() * 55) + " ms)";
    return text;
}

Status TextFileProblem(const std::string& name, const IoResult& opened) {
    if (opened.osError != 0) return Status::FromErrno(opened.osError, "open", name);
    if (int e = PathProblem(name, false, false); e != 0) return Status::FromErrno(e, "open", name);
    return Status::Error(ErrorCode::kIoError, "open", name, "cannot be read");
}

Status LockFailure(MsgArea& area, const std::string& id) {
    Status st = area.LastStatus();
    if (st.ok()) return Status::Error(ErrorCode::kLocked, "lock", id, "another program holds it");
    // Whose lock it is, when the system tells: the sysop can look the
    // process up.
    if (st.Is(ErrorCode::kLocked) && !st.file().empty())
        if (int holder = FileLockHolder(st.file()); holder > 0)
            return Status::Error(ErrorCode::kLocked, st.operation(), st.file(),
                                 st.detail() + ", process " + std::to_string(holder));
    return st;
}

Status AreasBbsProblem(const Settings& s, const IoResult& opened) {
    if (s.AreasBbsPath.empty())
        return Status::Error(ErrorCode::kNotFound, "read", s.ProgramDir + kConfigFileName,
                             "AREASBBS is not set");
    return TextFileProblem(s.AreasBbsPath, opened);
}

}  // namespace kestrel
