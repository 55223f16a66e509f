// The memory of which messages the personal-mail scan has already copied: a
// 12-byte key per message, kept in a balanced search tree for lookups and in
// "MsgDupes.dat" so that it lasts from run to run. The file is a plain
// sequence of keys, oldest first; it grows by one key for each new message and
// is cut back to the newest keys whenever it is opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/Address.h"
#include "common/FileShare.h"

namespace kestrel {

// One remembered message: its origin address and the MSGID serial (or a
// CRC-32 when the message has no MSGID).
struct DupeKey {
    FidoAddress address;
    int32_t value = 0;
};

// Record layout of a key in "MsgDupes.dat", all little-endian.
constexpr std::size_t kDupeKeySize = 12;
constexpr std::size_t kDupeKeyZoneOffset = 0;
constexpr std::size_t kDupeKeyNetOffset = 2;
constexpr std::size_t kDupeKeyNodeOffset = 4;
constexpr std::size_t kDupeKeyPointOffset = 6;
constexpr std::size_t kDupeKeyValueOffset = 8;

void EncodeDupeKey(const DupeKey& key, uint8_t* p);
DupeKey DecodeDupeKey(const uint8_t* p);

// How many keys the file keeps across runs, and its name in the program directory.
constexpr uint32_t kDupeCapacity = 2048;
constexpr const char* kDupeFileName = "MsgDupes.dat";

// Key order: value (signed), then address; equal value and address is a duplicate.
bool DupeKeyLess(const DupeKey& a, const DupeKey& b);

class DupeBase {
  public:
    DupeBase() = default;
    DupeBase(const DupeBase&) = delete;
    DupeBase& operator=(const DupeBase&) = delete;

    // True when the key is known; records nothing.
    bool Contains(const DupeKey& key);
    // Remembers the key: into the tree and, when it is new, appended to the
    // file. True when it was new. The scan calls this only once its copy of
    // the message is written, so a failed write is tried again next run.
    bool Insert(const DupeKey& key);
    // Insert, answering whether the key was already known.
    bool IsDupe(const DupeKey& key) { return !Insert(key); }

    std::size_t Count();
    // Levels of the tree (0 when empty).
    int Height();
    // Every node's balance matches its subtrees, differs by at most one level,
    // and the keys are in order. For tests.
    bool CheckInvariants();

  private:
    friend std::unique_ptr<DupeBase> OpenDupeBase(const std::string& name, uint32_t capacity,
                                                  uint16_t retries, IoResult* result);
    friend void CloseDupeBase(std::unique_ptr<DupeBase>& base);

    struct Node {
        DupeKey key;
        int8_t balance = 0;  // height(right) - height(left): -1, 0 or +1
        Node* left = nullptr;
        Node* right = nullptr;
    };

    void InsertKey(const DupeKey& key, Node*& link);
    void LeftGrown(Node*& link);
    void RightGrown(Node*& link);
    static void RotateLeft(Node*& link);
    static void RotateRight(Node*& link);
    static int HeightOf(const Node* n);
    static bool CheckNode(const Node* n, const DupeKey* low, const DupeKey* high, int& height);
    void Append(const DupeKey& key);
    // Puts the keys read from the file into the tree, at the first question
    // asked: a scan that finds nothing personal never needs them.
    void Build();

    // A deque keeps node addresses stable as it grows; nodes are never removed.
    std::deque<Node> nodes_;
    Node* root_ = nullptr;
    bool grown_ = false;
    bool inserted_ = false;
    bool recording_ = false;
    std::vector<uint8_t> unbuilt_;  // the file's keys, until Build
    File file_;
    int64_t file_end_ = 0;
};

// Opens the duplicate base in name, creating the file empty only when no file
// of that name exists; cuts it back to the newest capacity keys (and drops a
// torn key at its end) and loads it. Null when the file exists but cannot be
// opened (another run holds it, for retries attempts) or cannot be created;
// result, when given, then tells why. The caller must then copy nothing
// rather than forget what was copied.
std::unique_ptr<DupeBase> OpenDupeBase(const std::string& name, uint32_t capacity, uint16_t retries,
                                       IoResult* result = nullptr);
void CloseDupeBase(std::unique_ptr<DupeBase>& base);

// Fills key from a MSGID kludge line (^A "MSGID: " address " " serial). A bad
// address leaves the key as it was and gives false; otherwise the address is
// stored (omitted parts taken from the key's old address) and the serial's
// last eight hexadecimal digits become the value. False also when the serial
// is missing or holds a character that is not a hexadecimal digit: the value
// then stops at the digits before it, shifted once more.
bool KeyFromMsgId(const std::string& line, DupeKey& key);

}  // namespace kestrel
