// File access shared with the node's other programs, and the one seam between
// the program and the operating system. Everything that touches POSIX lives
// behind this interface (FileShare.cpp); formats and jobs see only these
// operations and the OS/2-style results they report.
//
// Paths are kept the way sysops write them for the node: an optional drive
// letter, backslash or slash separators, names in any letter case. Every
// operation below maps such a path onto the Linux file system (ResolvePath).
//
// Failures of opens, creates, renames, erases and locks are reported through
// results and LastIoError. A read, write, seek, truncate or close that fails on
// a file that opened successfully ends the program through FatalIoError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/ExitCodes.h"

namespace kestrel {

// Operating-system results the program tests.
constexpr uint16_t kErrFileNotFound = 2;
constexpr uint16_t kErrPathNotFound = 3;
constexpr uint16_t kErrAccessDenied = 5;
constexpr uint16_t kErrInvalidDrive = 15;
constexpr uint16_t kErrSharingViolation = 32;
constexpr uint16_t kErrLockViolation = 33;
constexpr uint16_t kErrFileExists = 80;

// Open-mode bytes: access in the low bits, sharing in bits 4-6.
constexpr uint8_t kModeReadWriteExclusive = 0x12;
constexpr uint8_t kModeReadWriteDenyNone = 0x42;
constexpr uint8_t kModeReadDenyNone = 0x40;
constexpr uint8_t kModeReadDenyWrite = 0x20;

// Process-wide settings.
extern uint8_t OpenMode;      // mode of OpenExisting; starts exclusive read-write
extern uint16_t RetryCount;   // attempts on a sharing conflict; lock wait in 55 ms units
extern uint16_t LastIoError;  // result of the last OpenExisting or CreateNew

// Sets OpenMode for a scope and restores the previous value.
class ScopedOpenMode {
  public:
    explicit ScopedOpenMode(uint8_t mode) : saved_(OpenMode) { OpenMode = mode; }
    ~ScopedOpenMode() { OpenMode = saved_; }
    ScopedOpenMode(const ScopedOpenMode&) = delete;
    ScopedOpenMode& operator=(const ScopedOpenMode&) = delete;

  private:
    uint8_t saved_;
};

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
    // Forces written data to the disk (used before a rename publishes a file).
    void Sync();
    void Close();

    int Descriptor() const { return fd_; }        // for the platform layer and tests only
    void Adopt(int fd, const std::string& name);  // platform layer only

  private:
    int fd_ = -1;
    std::string name_;
    int64_t pos_ = 0;
};

// Waits the 55 ms between two attempts.
void RetryPause();
void SleepMilliseconds(unsigned ms);

// Opens an existing file with OpenMode, retrying sharing conflicts.
bool OpenExisting(File& f, const std::string& name);
// Creates a file, or truncates an existing one, read-write and deny none.
bool CreateNew(File& f, const std::string& name);
// Creates a file that must not exist yet (result kErrFileExists when it does).
bool CreateExclusive(File& f, const std::string& name);

// Exclusive byte-range lock with a wait bounded by RetryCount x 55 ms.
// 0 = locked (released), otherwise an operating-system result.
uint16_t LockRegion(File& f, uint32_t offset, uint32_t length);
uint16_t UnlockRegion(File& f, uint32_t offset, uint32_t length);

bool FileExists(const std::string& name);  // a plain file, not a directory
bool DirExists(const std::string& name);   // a directory
// A directory under exactly the name typed, without the letter-case lookup:
// what a Linux shell would find there.
bool DirExistsAsTyped(const std::string& name);
int32_t FileSizeByName(const std::string& name);  // -1 when not found

uint16_t ReadBlockAt(const std::string& name, void* buf, uint16_t count, int32_t pos = 0);
uint16_t WriteBlockAt(const std::string& name, const void* buf, uint16_t count, int32_t pos = 0);
uint16_t ZeroExtendFile(const std::string& name, int32_t size);

// dir (with a separator appended) followed by 8 characters from 0-9 and A-E.
std::string RandomFileName(const std::string& dir);
// Creates a new file of that shape in dir, exclusively: a name that exists is
// never reused, another one is drawn. The chosen name is returned in name.
// Byte 0 of the file stays locked while f has it open, so that a file whose
// writer is gone can be told from one that is still being written.
bool CreateTempFile(File& f, const std::string& dir, std::string& name);
// Erases the files of dir named like temporary files that no open File
// holds: left behind by a writer that was killed. The count erased.
int RemoveAbandonedTempFiles(const std::string& dir);

bool EraseFile(const std::string& name);
bool MakeDirPath(const std::string& path);

// Renames from to to, failing with kErrAccessDenied when to exists (in any
// letter case) instead of replacing it. 0 on success.
uint16_t RenameNoReplace(const std::string& from, const std::string& to);
// Renames from to to, replacing an existing to. 0 on success.
uint16_t RenameReplace(const std::string& from, const std::string& to);
// Forces the entries of a directory (names created, renamed or erased in it)
// to the disk. 0 on success.
uint16_t SyncDirectory(const std::string& dir);
// Forces everything written to the file system that holds dir to the disk:
// one call instead of one per file when many new files must be flushed.
// 0 on success.
uint16_t SyncFileSystemOf(const std::string& dir);

struct DirEntry {
    std::string name;  // as the file system spells it
    bool is_file = false;
    int64_t size = 0;
};
// The entries of a directory (not . and ..); false when it cannot be listed.
bool ListDirectory(const std::string& dir, std::vector<DirEntry>& entries);

// The Linux path for a program path: drive letter mapped through
// KESTREL_DRIVE_X, backslashes made slashes, and each component that does not
// exist as typed looked up without regard to letter case. A component that
// does not exist in any case is kept as typed. False for an unmapped drive.
bool ResolvePath(const std::string& path, std::string& resolved);
// Canonical absolute path of an existing file or directory (for telling
// whether two names are one file); empty when it does not exist.
std::string CanonicalPath(const std::string& path);

// A text file read line by line: LF or CR LF ends a line; a line is cut to
// 255 characters and the rest of it skipped.
class TextFile {
  public:
    bool Open(const std::string& name);  // shared read; sets LastIoError
    bool ReadLine(std::string& line);    // false at the end of the file
    // Like ReadLine, but a line longer than 255 characters arrives whole.
    bool ReadWholeLine(std::string& line);
    void Close();
    bool IsOpen() const { return file_.IsOpen(); }

  private:
    bool Fill();
    bool ReadLineUpTo(std::string& line, std::size_t limit);
    File file_;
    std::vector<char> buf_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
};
// Opens a text file for reading without denying others any access, retrying
// sharing conflicts like OpenExisting.
bool OpenTextShared(TextFile& f, const std::string& name);

// Directory of the running program (or KESTREL_HOME), ending in a separator.
std::string ProgramDirectory();

// Prints the failed operation and the file on stderr and exits non-zero.
[[noreturn]] void FatalIoError(const std::string& operation, const std::string& file);

}  // namespace kestrel
