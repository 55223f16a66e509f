// The results the file operations report: a small number the program tests
// (the codes below, 0 = success) and the errno value behind it.
#pragma once

#include <cstdint>
#include <string>

#include "common/Status.h"

namespace kestrel {

// Operating-system results the program tests.
constexpr uint16_t kErrFileNotFound = 2;
constexpr uint16_t kErrPathNotFound = 3;
constexpr uint16_t kErrAccessDenied = 5;
constexpr uint16_t kErrInvalidDrive = 15;
constexpr uint16_t kErrSharingViolation = 32;
constexpr uint16_t kErrLockViolation = 33;
constexpr uint16_t kErrNotSupported = 50;  // the file system cannot do what was asked
constexpr uint16_t kErrFileExists = 80;

// The outcome of an open or create: code 0 on success, otherwise one of the
// results above (or a rarer one), with the errno that caused it (0 when the
// failure did not come from a system call, such as retries running out).
struct [[nodiscard]] IoResult {
    uint16_t code = 0;
    int osError = 0;

    bool ok() const { return code == 0; }
    explicit operator bool() const { return ok(); }
    // The same failure as the program's error value.
    Status ToStatus(std::string operation, std::string file) const;
};

// The errno value behind the last failure of a file operation of this thread
// that answers a result code or false (erase, rename, directory creation and
// sync, byte-range lock, the one-transfer operations); 0 when that failure
// came from no system call (an unmapped drive, say). Read it right after the
// failed call.
int LastOsError();
// A failed result code of such an operation as the program's error value,
// with the errno behind it.
Status ResultStatus(uint16_t code, std::string operation, std::string file);

}  // namespace kestrel
