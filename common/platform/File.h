// An open file, and the one way a failed transfer on it ends the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/ExitCodes.h"

namespace kestrel {

// An open file. Transfers are in bytes at the file position (or at an explicit
// position); a failed transfer is fatal. Closing happens in Close or in the
// destructor.
class File {
  public:
    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;

    bool IsOpen() const { return fd_ >= 0; }
    const std::string& Name() const { return name_; }

    int64_t Size();
    int64_t Tell() const { return pos_; }
    void Seek(int64_t pos);
    // Reads up to n bytes; fewer only at the end of the file.
    std::size_t Read(void* buf, std::size_t n);
    std::size_t ReadAt(int64_t pos, void* buf, std::size_t n);
    void Write(const void* buf, std::size_t n);
    void WriteAt(int64_t pos, const void* buf, std::size_t n);
    void Truncate(int64_t size);
    // Forces written data and metadata to the disk (fsync).
    void Sync();
    // Forces written data to the disk, and the metadata needed to read it
    // back (fdatasync): what a commit needs before sources are deleted.
    void SyncData();
    void Close();

    int Descriptor() const { return fd_; }        // for the platform layer and tests only
    void Adopt(int fd, const std::string& name);  // platform layer only
    // The same for the file name in directory dir, named in the room the
    // last name left (a file object reused for many files allocates nothing).
    void Adopt(int fd, const std::string& dir, const std::string& name);

  private:
    int fd_ = -1;
    std::string name_;
    int64_t pos_ = 0;
};

// Prints the failed operation, the file and the operating system's reason (of
// errno as it is on the call) on stderr and exits with kFatalIoExitCode
// (common/ExitCodes.h).
[[noreturn]] void FatalIoError(const std::string& operation, const std::string& file);
// The same with the errno value given.
[[noreturn]] void FatalIoError(const std::string& operation, const std::string& file, int osError);

}  // namespace kestrel
