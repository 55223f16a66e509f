/*
 * Turns an error code or an errno into a value that callers can return, test and print. A failure
 * keeps its code, errno and texts in one constant state block behind a shared pointer, while
 * success has no block. The accessors therefore check for a missing block, and the two formatters
 * read through them, using the code's name when there is no detail.
 */
#include "common/Status.h"

#include <cerrno>
#include <cstring>

namespace kestrel {

const char* ErrorCodeName(ErrorCode code) {
    switch (code) {
        case ErrorCode::kOk:
            return "ok";
        case ErrorCode::kNotFound:
            return "not found";
        case ErrorCode::kAccessDenied:
            return "access denied";
        case ErrorCode::kExists:
            return "already exists";
        case ErrorCode::kNotADirectory:
            return "not a directory";
        case ErrorCode::kLocked:
            return "locked";
        case ErrorCode::kIoError:
            return "I/O error";
        case ErrorCode::kNoSpace:
            return "disk full";
        case ErrorCode::kDamaged:
            return "damaged";
        case ErrorCode::kFull:
            return "full";
        case ErrorCode::kTooLarge:
            return "too large";
        case ErrorCode::kInvalid:
            return "invalid";
        case ErrorCode::kNotReady:
            return "not ready";
        case ErrorCode::kInterrupted:
            return "interrupted";
    }
    // Reached by a value outside the cases above; with no default label, compilers can warn when a
    // new enumerator lacks a name.
    return "unknown error";
}

Status Status::Error(ErrorCode code, std::string operation, std::string file, std::string detail,
                     int osError) {
    Status s;
    // A kOk code drops the texts and osError, so a state block never stands for success.
    if (code == ErrorCode::kOk) return s;
    s.state_ = std::make_shared<const State>(
        State{code, osError, std::move(operation), std::move(file), std::move(detail)});
    return s;
}

// Anything unlisted, even 0, becomes kIoError, so FromErrno never returns success.
static ErrorCode CodeForErrno(int e) {
    switch (e) {
        case ENOENT:
            return ErrorCode::kNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return ErrorCode::kAccessDenied;
        case EEXIST:
            return ErrorCode::kExists;
        case ENOTDIR:
            return ErrorCode::kNotADirectory;
        case EAGAIN:
        case EDEADLK:
            return ErrorCode::kLocked;
        case ENOSPC:
        case EDQUOT:
            return ErrorCode::kNoSpace;
        case EFBIG:
            return ErrorCode::kTooLarge;
        case EINTR:
            return ErrorCode::kInterrupted;
        case EINVAL:
        case ENAMETOOLONG:
            return ErrorCode::kInvalid;
        default:
            return ErrorCode::kIoError;
    }
}

Status Status::FromErrno(int osError, std::string operation, std::string file) {
    // The errno is kept as well because the mapping loses it: EPERM and EROFS both give
    // kAccessDenied.
    return Error(CodeForErrno(osError), std::move(operation), std::move(file),
                 std::strerror(osError), osError);
}

static const std::string& Empty() {
    // Static, because the accessors return references and a local string would dangle.
    static const std::string empty;
    return empty;
}

const std::string& Status::operation() const {
    return state_ ? state_->operation : Empty();
}
const std::string& Status::file() const {
    return state_ ? state_->file : Empty();
}
const std::string& Status::detail() const {
    return state_ ? state_->detail : Empty();
}

std::string Status::Reason() const {
    if (ok()) return "OK";
    std::string what = detail().empty() ? ErrorCodeName(code()) : detail();
    return file().empty() ? what : file() + ": " + what;
}

// ENOENT with "open" and "a.cfg" gives "open a.cfg: No such file or directory (not found)";
// without a detail it is "open a.cfg: not found".
std::string Status::ToString() const {
    if (ok()) return "OK";
    std::string s = operation();
    if (!file().empty()) s += (s.empty() ? "" : " ") + file();
    // With neither operation nor file, no stray colon leads the text.
    s += s.empty() ? "" : ": ";
    s += detail().empty() ? ErrorCodeName(code()) : detail();
    if (!detail().empty()) s += std::string(" (") + ErrorCodeName(code()) + ")";
    return s;
}

}  // namespace kestrel
