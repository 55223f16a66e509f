// Names and directory entries: the mapping of program paths onto the Linux
// file system, existence and size by name, erasing, renaming, listing,
// directory creation, temporary files, and the operations that open a named
// file for one transfer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/Open.h"

namespace kestrel {

// The Linux path for a program path: drive letter mapped through
// KESTREL_DRIVE_X, backslashes made slashes, and each component that does not
// exist as typed looked up without regard to letter case. A component that
// does not exist in any case is kept as typed. False for an unmapped drive.
bool ResolvePath(const std::string& path, std::string& resolved);
// Canonical absolute path of an existing file or directory (for telling
// whether two names are one file); empty when it does not exist.
std::string CanonicalPath(const std::string& path);

bool FileExists(const std::string& name);  // a plain file, not a directory
bool DirExists(const std::string& name);   // a directory
// A directory under exactly the name typed, without the letter-case lookup:
// what a Linux shell would find there.
bool DirExistsAsTyped(const std::string& name);
int32_t FileSizeByName(const std::string& name);  // -1 when not found
// Why name cannot be used as a directory (wantDir) or a file, for reading, or
// for writing too: the errno value the system gives (ENOENT, ENOTDIR, EISDIR,
// EACCES, EROFS...), 0 when nothing stands in the way.
int PathProblem(const std::string& name, bool wantDir, bool forWriting);

bool EraseFile(const std::string& name);
[[nodiscard]] bool MakeDirPath(const std::string& path);
// Forces the entries of a directory (a file created, renamed or erased in it)
// to the disk. 0 on success, otherwise a result code.
[[nodiscard]] uint16_t SyncDirectory(const std::string& dir);
// Forces everything written to the file system that holds dir to the disk:
// one call instead of one per file when many new files must be flushed.
// 0 on success.
[[nodiscard]] uint16_t SyncFileSystemOf(const std::string& dir);

// Renames from to to, failing with kErrAccessDenied when to exists (in any
// letter case) instead of replacing it. 0 on success.
[[nodiscard]] uint16_t RenameNoReplace(const std::string& from, const std::string& to);
// Renames from to to, replacing an existing to. 0 on success.
[[nodiscard]] uint16_t RenameReplace(const std::string& from, const std::string& to);

struct DirEntry {
    std::string name;  // as the file system spells it
    bool is_file = false;
    int64_t size = 0;
};
// The entries of a directory (not . and ..); false when it cannot be listed.
bool ListDirectory(const std::string& dir, std::vector<DirEntry>& entries);

// Open name with options, do one transfer, close. 0, or the open result.
// ReadBlockAt reads up to count bytes (fewer at the end of the file);
// WriteBlockAt creates a missing file, and ZeroExtendFile one that cannot be
// opened for any reason but access denied, and appends zeros up to size.
// Neither ever empties a file.
[[nodiscard]] uint16_t ReadBlockAt(const std::string& name, const OpenOptions& options, void* buf,
                                   uint16_t count, int32_t pos = 0);
[[nodiscard]] uint16_t WriteBlockAt(const std::string& name, const OpenOptions& options,
                                    const void* buf, uint16_t count, int32_t pos = 0);
[[nodiscard]] uint16_t ZeroExtendFile(const std::string& name, const OpenOptions& options,
                                      int32_t size);

// dir (with a separator appended) followed by 8 characters from 0-9 and A-E.
std::string RandomFileName(const std::string& dir);
// Creates a new file of that shape in dir, exclusively: a name that exists is
// never reused, another one is drawn. The chosen name is returned in name.
// Byte 0 of the file stays locked while f has it open, so that a file whose
// writer is gone can be told from one that is still being written.
IoResult CreateTempFile(File& f, const std::string& dir, std::string& name, uint16_t retries);
// Erases the files of dir named like temporary files that no open File
// holds: left behind by a writer that was killed. The count erased.
int RemoveAbandonedTempFiles(const std::string& dir);

// Directory of the running program (or KESTREL_HOME), ending in a separator.
std::string ProgramDirectory();

}  // namespace kestrel
