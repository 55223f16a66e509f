// Linux errno values mapped onto the results the program tests.
#include <cerrno>

#include "common/platform/Internal.h"

namespace kestrel::platform {

uint16_t MissingResult(const std::string& resolved) {
    return IsDirectory(ParentOf(resolved)) ? kErrFileNotFound : kErrPathNotFound;
}

uint16_t ResultOf(int err, const std::string& resolved) {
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
