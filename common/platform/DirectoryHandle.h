// A directory held open for a run of work on the files in it: each file is
// opened, created, renamed or erased by its name relative to the open
// directory, so the directory's path is not resolved again for every file,
// and one listing serves a whole run instead of a look-up per file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/platform/Open.h"

struct dirent;

namespace kestrel {

// What tells a file's bytes unchanged since it was read: its identity, its
// size and the times of its last change, taken by the read's own fstat
// before any byte of it was read. Trusted only when those times lie clearly
// before the read: a change made within the same tick of the file system's
// clock as the one before it would leave the times as they were.
// The files compared are named in one directory, so its file system's inode
// number tells them apart.
struct FileStamp {
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;  // of the inode: a rename, a link or a write
    bool trusted = false;

    bool SameFile(const FileStamp& other) const {
        return inode == other.inode && size == other.size && modifiedNs == other.modifiedNs &&
               changedNs == other.changedNs;
    }
};

// The stamp of the open file f, taken before reading it.
IoResult TakeFileStamp(File& f, FileStamp& stamp);

// Whether another program may still be writing the file f, which this one
// holds open for reading and writing: another open for writing is asked of
// the kernel, by taking a write lease on f and giving it back at once (it is
// refused while anybody else holds the file open). Where no lease can be had
// (a file of another user, a file system that keeps none), a file changed
// within the last two seconds counts as still being written. On file
// systems elsewhere (local false) only the time tells.
bool MayStillBeWritten(File& f, const FileStamp& stamp, bool local);

// What the kernel tells of the entries of one directory as they are added,
// removed or renamed, by any program: a listing kept up to date with this
// program's own changes holds as long as nothing but those was heard of.
// Exact where the kernel sees every change (this machine's own file
// systems); elsewhere it is not started.
class EntryWatch {
  public:
    EntryWatch() = default;
    ~EntryWatch();
    EntryWatch(const EntryWatch&) = delete;
    EntryWatch& operator=(const EntryWatch&) = delete;

    // Watches the open directory dirFd; false when no watch can be had.
    bool Start(int dirFd);
    void Stop();
    bool Active() const { return fd_ >= 0; }
    // Forgets everything heard so far: a listing of the directory begins.
    void Forget();
    // This program just added, removed or renamed an entry by this name:
    // the change it is about to be told of is its own.
    void ExpectCreated(const std::string& name);
    void ExpectErased(const std::string& name);
    void ExpectRenamed(const std::string& from, const std::string& to);
    // A change of its own this program cannot tell the kernel's word for: the
    // listing no longer holds.
    void Disturbed() { disturbed_ = true; }
    // Whether every change heard of since Forget was one expected, in the
    // order made; once false, false until the next Forget.
    bool OnlyExpected();

  private:
    // A change of ours by its kind and a hash of the name: one the kernel
    // tells of that is another program's and only hashes alike takes the
    // place of ours, and ours then comes unexpected all the same.
    struct Expected {
        uint32_t mask;
        uint64_t name;
    };
    void Expect(uint32_t mask, const std::string& name);
    void ClearExpected();
    // Reads what the kernel queued; false when the watch ended.
    bool ReadEvents();

    int fd_ = -1;
    std::vector<Expected> expected_;  // in the order the changes were made
    std::size_t told_ = 0;            // of them, those the kernel told of so far
    bool disturbed_ = false;
};

class DirectoryHandle {
  public:
    DirectoryHandle() = default;
    ~DirectoryHandle();
    DirectoryHandle(const DirectoryHandle&) = delete;
    DirectoryHandle& operator=(const DirectoryHandle&) = delete;

    // Opens the directory at the program path dir (drive letter, either
    // separator, any letter case).
    IoResult Open(const std::string& dir);
    bool IsOpen() const { return fd_ >= 0; }
    void Close();
    // The program path it was opened with, ending in a separator: the names
    // in messages are this followed by a file's name.
    const std::string& Path() const { return path_; }

    // Calls each with the name of every plain file in the directory (a link
    // to one included); false when the directory cannot be read.
    bool ListFiles(const std::function<void(const std::string&)>& each);
    // At least the number of plain files ListFiles would find now (every
    // entry that may be one), for sizing what a listing fills; false when
    // the directory cannot be read.
    bool CountFiles(std::size_t& count);

    // When the directory's entries last changed, taken just before a
    // listing: Unchanged tells later whether the listing still holds.
    struct Stamp {
        int64_t changedNs = 0;
        // Taken clearly after that change: a change made in the same tick
        // of the file system's clock as the last one would leave the time as
        // it was, so only a stamp taken well after it can tell.
        bool trusted = false;
    };
    Stamp TakeStamp();
    // No entry was added, removed or renamed since stamp was taken.
    bool Unchanged(const Stamp& stamp);
    // Whether name is a plain file in the directory.
    bool HasFile(const std::string& name);
    // The file name is, by one look at it, the very file stamp was taken of
    // and unchanged since; false for an untrusted stamp, and on a network
    // file system, whose client may answer a look from what it cached
    // before another machine changed the file.
    bool FileUnchanged(const std::string& name, const FileStamp& stamp);

    // Opens the file name with options, retrying sharing conflicts as
    // OpenExisting does. A directory of that name opens too, and fails to read.
    IoResult OpenFile(File& f, const std::string& name, const OpenOptions& options);

    // A new file with no name yet, open for writing: no reader can see it
    // until Publish names it, and a writer killed before that leaves nothing
    // behind. Fails with kErrNotSupported where the file system cannot make
    // such a file (then CreateTemp is the way).
    IoResult CreateUnnamed(File& f);
    // Gives the file CreateUnnamed made the name name in the directory.
    // kErrAccessDenied when name exists (it is never replaced), and
    // kErrNotSupported when the system cannot name such a file.
    IoResult Publish(File& f, const std::string& name);
    // A new temporary file named as CreateTempFile names them, its byte 0
    // locked while f has it open; name is its name in the directory.
    IoResult CreateTemp(File& f, std::string& name, uint16_t retries);
    // Renames from to to, failing with kErrAccessDenied when to exists
    // instead of replacing it.
    IoResult RenameNoReplace(const std::string& from, const std::string& to);
    IoResult Erase(const std::string& name);
    // Forces the directory's entries to the disk.
    IoResult Sync();
    // Forces everything written to the directory's file system to the disk.
    IoResult SyncFileSystem();
    // Whether that file system keeps its files on this machine. A network or
    // user-space one may flush for the whole file system less than it
    // flushes a single file for, and its client may answer from its cache.
    bool IsLocal() const { return local_; }

    // Starts hearing of every entry added, removed or renamed in the
    // directory from now on, or forgets what was heard so far when already
    // watching: a listing begins. False where that cannot be told exactly
    // (a network, user-space or union file system, or no watch to be had).
    bool WatchEntries();
    bool Watching() const { return watch_.Active(); }
    // Whether the entries changed since WatchEntries by nothing but this
    // handle's own CreateTemp, Publish, RenameNoReplace and Erase; false
    // when not watching.
    bool OnlyOwnChanges();

  private:
    // Calls each with every entry but the directories; fd is the stream's
    // own descriptor of the directory.
    bool EachEntry(const std::function<void(int fd, const struct dirent&)>& each);

    int fd_ = -1;
    std::string path_;      // as the program names it
    std::string shown_;     // the same without the closing separator
    std::string resolved_;  // on the Linux file system
    bool unnamedWorks_ = true;
    // How Publish names a file without a name: by its descriptor, else by
    // its entry in /proc; the first way the system refuses is not tried again.
    enum class LinkWay : uint8_t { kDescriptor, kProcEntry };
    LinkWay linkWay_ = LinkWay::kDescriptor;
    bool local_ = false;      // on a file system of this machine (FileUnchanged holds)
    bool watchable_ = false;  // and one whose every change the kernel hears of
    std::string selfLink_;    // a file's entry in /proc, for Publish; its room is kept
    EntryWatch watch_;
};

// Reads the open file f from its start to its end into buffer, which grows
// as needed and never shrinks; size is the number of bytes read. A read that
// returns fewer bytes than asked for has met the end of the (plain) file, so
// a file that fits the buffer takes one read; expected, the size the file is
// known to have, makes the buffer large enough for it at once. A read the
// system refuses (a directory, an I/O error) is a failure, not the end.
IoResult ReadToEnd(File& f, std::vector<uint8_t>& buffer, std::size_t& size,
                   std::size_t expected = 0);

// Whether name is shaped like the temporary files CreateTempFile makes.
bool IsTempFileName(const std::string& name);

}  // namespace kestrel
