// Linux errno values mapped onto the results the program tests.
#include <cerrno>

#include "common/platform/Internal.h"

namespace kestrel::platform {

namespace {
// Keeps one errno value per thread and translates errno values into result codes, and codes into
// Status values. ResultOf and MissingResult note the errno as they choose a code; ResultStatus
// later pairs a code with the noted value, so it must run on the same thread before another
// operation notes a new one.
thread_local int lastOsError = 0;
}  // namespace

void NoteOsError(int err) {
    lastOsError = err;
}

uint16_t MissingResult(const std::string& resolved) {
    NoteOsError(ENOENT);
    // ENOENT does not tell which part of the path is missing: for "/msg/3.msg" the answer is 2
    // when "/msg" is a directory and 3 when it is not.
    return IsDirectory(ParentOf(resolved)) ? kErrFileNotFound : kErrPathNotFound;
}

uint16_t ResultOf(int err, const std::string& resolved) {
    NoteOsError(err);
    switch (err) {
        case 0:
            return 0;
        case ENOENT:
            return MissingResult(resolved);
        case ENOTDIR:
            return kErrPathNotFound;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS:
        case ETXTBSY:
        case ENOTEMPTY:
            return kErrAccessDenied;
        case EEXIST:
            return kErrFileExists;
        case EWOULDBLOCK:
            return kErrSharingViolation;
        case EMFILE:
        case ENFILE:
            return kErrTooManyOpenFiles;
        case ENAMETOOLONG:
            return kErrFilenameTooLong;
        case ENOSPC:
        case EDQUOT:
            return kErrDiskFull;
        case EXDEV:
            return kErrNotSameDevice;
        case EBADF:
            return kErrInvalidHandle;
        case EINVAL:
            return kErrInvalidParameter;
        default:
            return kErrGeneralFailure;
    }
}

}  // namespace kestrel::platform

namespace kestrel {

int LastOsError() {
    return platform::lastOsError;
}

Status ResultStatus(uint16_t code, std::string operation, std::string file) {
    // Success carries errno 0, so a value left by an earlier failure is not attached to it.
    return IoResult{code, code == 0 ? 0 : LastOsError()}.ToStatus(std::move(operation),
                                                                  std::move(file));
}

Status IoResult::ToStatus(std::string operation, std::string file) const {
    if (ok()) return Status::OK();
    // A known errno decides the Status; the code is consulted below only when no system call
    // failed, and codes not listed there stay kIoError.
    if (osError != 0) return Status::FromErrno(osError, std::move(operation), std::move(file));
    ErrorCode code = ErrorCode::kIoError;
    if (this->code == kErrSharingViolation || this->code == kErrLockViolation) {
        code = ErrorCode::kLocked;
    } else if (this->code == kErrFileNotFound || this->code == kErrPathNotFound) {
        code = ErrorCode::kNotFound;
    } else if (this->code == kErrAccessDenied) {
        code = ErrorCode::kAccessDenied;
    } else if (this->code == kErrFileExists) {
        code = ErrorCode::kExists;
    }
    return Status::Error(code, std::move(operation), std::move(file));
}

}  // namespace kestrel
