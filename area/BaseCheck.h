// What a check of one base found, and what a repair of it did: the common
// results of the formats' checks (formats/*/…Check.h). A check opens the
// files for reading only and changes nothing; a repair works under the
// base's lock, copies every file it will change to a backup beside it first,
// and moves what cannot be read aside into a file beside the base instead of
// deleting it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/FileShare.h"
#include "common/Status.h"

namespace kestrel {

// One inconsistency: the file, the byte offset in it (-1 for the file as a
// whole) and what is wrong there.
struct BaseFinding {
    std::string file;
    int64_t offset = -1;
    std::string problem;
    // "file, offset N: problem" (without the offset for the whole file).
    std::string Line() const;
};

enum class BaseState : uint8_t { kSound, kDamaged, kAbsent, kLocked };

// "sound", "damaged", "absent", "locked".
const char* BaseStateName(BaseState state);

struct BaseCheck {
    uint16_t retries = kDefaultRetryCount;  // attempts on a file another program holds
    bool absent = false;                    // none of the base's files are there
    bool locked = false;    // another program holds the base's lock (set by a survey)
    uint32_t messages = 0;  // messages a reader finds
    uint32_t highest = 0;   // the highest message number in use
    int64_t bytes = 0;      // the base's files on disk together
    std::vector<BaseFinding> findings;

    void Add(const std::string& file, int64_t offset, const std::string& problem) {
        findings.push_back(BaseFinding{file, offset, problem});
    }
    bool Sound() const { return !absent && findings.empty(); }
    BaseState State() const;
};

// What one repair did, or would do (a dry run): one line per change.
struct BaseRepair {
    bool dryRun = false;
    uint16_t retries = kDefaultRetryCount;  // attempts, and the lock wait in 55 ms pauses
    std::vector<std::string> actions;
    void Did(const std::string& action) { actions.push_back(action); }
};

// Opens file of a base for a repair: for writing, or for reading only in a
// dry run.
Status OpenForRepair(const std::string& file, const BaseRepair& repair, File& f);
// Takes the lock the base's writers honour (length bytes at offset of f),
// except in a dry run, which changes nothing and keeps nobody waiting.
Status LockForRepair(File& f, uint32_t offset, uint32_t length, const BaseRepair& repair);
// The refusal of a repair whose base cannot be read under the lock.
Status UnreadableBase(const std::string& file, const BaseCheck& underLock);

// A name beside file for its backup that no earlier backup holds:
// "<file>.bak", else "<file>.bak1", "<file>.bak2", ...
std::string FreeNameBeside(const std::string& file, const std::string& suffix);
// Copies file byte for byte to FreeNameBeside(file, ".bak") and flushes the
// copy. Noted in repair.
Status BackUpFile(const std::string& file, BaseRepair& repair);
// Writes bytes that no reader of the base can use into
// FreeNameBeside(base, ".lost"), flushed, before the base gives them up.
Status MoveAside(const std::string& base, const std::vector<uint8_t>& bytes, BaseRepair& repair);

// The size of a file, 0 when it is not there.
int64_t SizeOnDisk(const std::string& file);
// The whole file, read for reading only; false when it cannot be opened.
bool ReadWholeFile(const std::string& file, uint16_t retries, std::vector<uint8_t>& bytes);

}  // namespace kestrel
