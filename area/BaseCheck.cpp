/*
 * Holds what the checks and repairs of the formats share: the wording of findings, the one state
 * they add up to, and the file steps a repair is built from. BaseRepair carries the dry-run flag,
 * the retry count and the list of actions through those steps. OpenForRepair and LockForRepair
 * heed dryRun themselves, while BackUpFile and MoveAside write whatever it says, so the caller
 * must not reach them in a dry run. Both write through WriteNewBeside and note their action only
 * when it returns OK.
 */
#include "area/BaseCheck.h"

#include "common/FileShare.h"

namespace kestrel {

std::string BaseFinding::Line() const {
    if (offset < 0) return file + ": " + problem;
    return file + ", offset " + std::to_string(offset) + ": " + problem;
}

const char* BaseStateName(BaseState state) {
    switch (state) {
        case BaseState::kSound:
            return "sound";
        case BaseState::kDamaged:
            return "damaged";
        case BaseState::kAbsent:
            return "absent";
        case BaseState::kLocked:
            return "locked";
    }
    return "damaged";
}

// The order ranks the states: a base that is both damaged and locked reports damaged. Sound() does
// not look at locked, so it can be true while the state is kLocked.
BaseState BaseCheck::State() const {
    if (absent) return BaseState::kAbsent;
    if (!findings.empty()) return BaseState::kDamaged;
    if (locked) return BaseState::kLocked;
    return BaseState::kSound;
}

Status OpenForRepair(const std::string& file, const BaseRepair& repair, File& f) {
    const OpenOptions options{repair.dryRun ? kModeReadDenyNone : kModeReadWriteDenyNone,
                              repair.retries};
    return OpenExisting(f, file, options).ToStatus("open", file);
}

Status LockForRepair(File& f, uint32_t offset, uint32_t length, const BaseRepair& repair) {
    // A dry run returns before LockRegion is called; otherwise 0 from LockRegion means the lock is
    // held.
    if (repair.dryRun || LockRegion(f, offset, length, repair.retries) == 0) return Status::OK();
    return Status::Error(ErrorCode::kLocked, "lock", f.Name(), "another program holds the base");
}

Status UnreadableBase(const std::string& file, const BaseCheck& underLock) {
    return Status::Error(
        ErrorCode::kDamaged, "repair", file,
        underLock.findings.empty() ? "cannot be read" : underLock.findings.front().Line());
}

std::string FreeNameBeside(const std::string& file, const std::string& suffix) {
    std::string name = file + suffix;
    // With x.sqd.bak and x.sqd.bak1 present the result is x.sqd.bak2. A directory of that name
    // takes it too. The name is only free at the moment of the look, which is why WriteNewBeside
    // still creates it exclusively.
    for (unsigned n = 1; FileExists(name) || DirExists(name); ++n)
        name = file + suffix + std::to_string(n);
    return name;
}

namespace {

// Creates a new file beside base under the first free name with suffix and
// writes bytes into it, flushed; never replaces an earlier one.
Status WriteNewBeside(const std::string& base, const std::string& suffix, const uint8_t* bytes,
                      std::size_t length, uint16_t retries, std::string& name) {
    File f;
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = FreeNameBeside(base, suffix);
        const IoResult r = CreateExclusive(f, name, retries);
        if (r) break;
        // Another program took the name between the look and the create, so the next round picks a
        // new one. A failure that leaves no file there is a real error and ends the search at
        // once.
        if (FileExists(name)) continue;
        return r.ToStatus("create", name);
    }
    if (!f.IsOpen()) return Status::Error(ErrorCode::kExists, "create", name, "no free name");
    if (length > 0) f.Write(bytes, length);
    f.Sync();
    f.Close();
    // For "base/net.sqd.bak" the directory is "base/"; a name without a slash lies in the current
    // one.
    const std::size_t slash = name.rfind('/');
    // The new name must survive a crash as much as its bytes.
    const std::string dir =
        slash == std::string::npos ? std::string(".") : name.substr(0, slash + 1);
    if (const uint16_t e = SyncDirectory(dir); e != 0)
        return Status::Error(ErrorCode::kIoError, "sync", dir, "result " + std::to_string(e));
    return Status::OK();
}

}  // namespace

Status BackUpFile(const std::string& file, BaseRepair& repair) {
    std::vector<uint8_t> bytes;
    File f;
    if (const IoResult r = OpenExisting(f, file, OpenOptions{kModeReadDenyNone, repair.retries});
        !r)
        return r.ToStatus("open", file);
    bytes.resize(static_cast<std::size_t>(f.Size()));
    if (!bytes.empty()) bytes.resize(f.ReadAt(0, bytes.data(), bytes.size()));
    f.Close();
    std::string name;
    Status st = WriteNewBeside(file, ".bak", bytes.data(), bytes.size(), repair.retries, name);
    if (st) repair.Did("backed up " + file + " to " + name);
    return st;
}

Status MoveAside(const std::string& base, const std::vector<uint8_t>& bytes, BaseRepair& repair) {
    std::string name;
    Status st = WriteNewBeside(base, ".lost", bytes.data(), bytes.size(), repair.retries, name);
    if (st) repair.Did("kept " + std::to_string(bytes.size()) + " unreadable bytes in " + name);
    return st;
}

int64_t SizeOnDisk(const std::string& file) {
    const int32_t size = FileSizeByName(file);
    return size < 0 ? 0 : size;
}

bool ReadWholeFile(const std::string& file, uint16_t retries, std::vector<uint8_t>& bytes) {
    File f;
    if (!OpenExisting(f, file, OpenOptions{kModeReadDenyNone, retries})) return false;
    bytes.resize(static_cast<std::size_t>(f.Size()));
    // The vector is cut to the bytes really read. An empty file skips the read and still counts as
    // success, with no bytes.
    const std::size_t got = bytes.empty() ? 0 : f.ReadAt(0, bytes.data(), bytes.size());
    bytes.resize(got);
    f.Close();
    return true;
}

}  // namespace kestrel
