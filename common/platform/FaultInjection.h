// Failing chosen system calls on purpose, for tests. Every open, write, sync,
// truncate, rename, erase, directory creation and byte-range lock the program
// makes passes through one counting point in the platform layer. A test can
// count the operations of each kind a job makes, and then run the job again
// (in a forked child) with a plan that makes the Nth operation of one kind
// fail with an errno of its choice, or write only part of its bytes first.
//
// Without a plan or a hook the points only count: one increment and one test
// of a flag per system call. The state is the process's own: a forked child inherits
// the plan and the counts its parent had at the fork.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel::fault {

enum class Op : uint8_t {
    kOpen,      // opening or creating a file (also a directory opened to sync it)
    kWrite,     // one write system call on an open file
    kSync,      // fsync, fdatasync or syncfs
    kTruncate,  // changing a file's length
    kRename,    // a rename, or the hard link that stands in for one
    kUnlink,    // erasing a file
    kMkdir,     // creating a directory
    kLock,      // taking a byte-range lock (one per LockRegion, whatever it waits)
};
constexpr std::size_t kOpCount = 8;

// "open", "write", ... for messages.
const char* OpName(Op op);

struct Plan {
    Op op = Op::kWrite;
    // Which operation of kind op fails, counted from 1 since Install.
    uint64_t occurrence = 1;
    // The errno it fails with (ENOSPC, EIO, ...).
    int error = 0;
    // kWrite only: the write first puts half of its bytes (at least one when
    // it has two or more) on the file, then the next write fails with error,
    // as a disk that fills up in the middle of a write does.
    bool shortWrite = false;
    // How many operations of kind op in a row fail, from occurrence on: a
    // system that refuses one way of doing something and then the next.
    uint64_t times = 1;
};

// Sets the plan and starts counting from zero.
void Install(const Plan& plan);
// No plan from here on; the counts go on.
void Clear();
// Starts counting from zero, keeping the plan.
void ResetCounts();
// Operations of kind op since the last Install or ResetCounts.
uint64_t Count(Op op);
// Whether the planned failure has happened.
bool Fired();

// Called at each operation of kind op, before the system call, whatever the
// plan: a test slows an operation down (a flush that waits for the disk) or
// watches when it happens. nullptr takes it away.
using Hook = void (*)();
void SetHook(Op op, Hook hook);

}  // namespace kestrel::fault
