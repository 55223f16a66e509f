// The one error value of the program. Every operation that can fail for a
// reason the sysop must see answers a Status: what kind of failure it was, the
// operation and the file it concerned, the operating-system error when there
// was one, and a few words of detail ("index entry 12 points past the end").
// The console line a job prints is made from it (ToString), so the reason
// reaches the log in the same words wherever it arose.
//
// A Status is cheap to return when it is OK (no allocation) and must be
// looked at: the class is [[nodiscard]], so dropping one is a warning.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kestrel {

enum class ErrorCode : uint8_t {
    kOk = 0,
    kNotFound,       // a file, directory or message that is not there
    kAccessDenied,   // the file system refused (permissions, read-only)
    kExists,         // a file that must be new is there already
    kNotADirectory,  // a path that must be a directory is something else
    kLocked,         // another program holds the file or its lock
    kIoError,        // a read, write, sync or rename that failed
    kNoSpace,        // the disk or quota is full
    kDamaged,        // a base's files disagree with each other or their layout
    kFull,           // a base reached a limit of its format
    kTooLarge,       // a message the format cannot hold
    kInvalid,        // an argument, setting or id that does not make sense
    kNotReady,       // an operation called out of order (no area, no message)
    kInterrupted,    // a signal asked the job to stop
};

// Short lower-case words for a code ("damaged", "locked").
const char* ErrorCodeName(ErrorCode code);

class [[nodiscard]] Status {
  public:
    Status() = default;  // OK
    static Status OK() { return Status(); }

    // A failure of operation on file, with the detail text and errno value
    // (0 when the failure did not come from the operating system).
    static Status Error(ErrorCode code, std::string operation, std::string file,
                        std::string detail = {}, int osError = 0);
    // The code that fits an errno value (ENOENT: kNotFound, ENOSPC: kNoSpace,
    // EACCES/EPERM/EROFS: kAccessDenied, ...), with strerror as detail.
    static Status FromErrno(int osError, std::string operation, std::string file);

    bool ok() const { return state_ == nullptr; }
    explicit operator bool() const { return ok(); }
    ErrorCode code() const { return state_ ? state_->code : ErrorCode::kOk; }
    bool Is(ErrorCode c) const { return code() == c; }
    int osError() const { return state_ ? state_->osError : 0; }
    const std::string& operation() const;
    const std::string& file() const;
    const std::string& detail() const;

    // "file: detail" for the console line after its defined text, e.g.
    // "netmail/2.msg: Permission denied"; "OK" when ok.
    std::string Reason() const;
    // "write netmail/2.msg: Permission denied (access denied)".
    std::string ToString() const;

    // Marks the value as looked at where a failure is really of no interest
    // (say why at the call).
    void IgnoreError() const {}

  private:
    struct State {
        ErrorCode code;
        int osError;
        std::string operation;
        std::string file;
        std::string detail;
    };
    std::shared_ptr<const State> state_;
};

}  // namespace kestrel
