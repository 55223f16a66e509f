/*
 * Remembers message keys in a height-balanced search tree and mirrors them in a file. OpenDupeBase
 * takes the file exclusively, trims it and keeps its bytes undecoded; the first question or
 * insertion turns them into nodes, and a key that is new after that goes both into the tree and
 * onto the end of the file. The recursive insertion reports through the shared members grown_ and
 * inserted_, so they are valid only right after it. KeyFromMsgId makes keys from message lines.
 */
#include "area/DupeBase.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/Coding.h"

namespace kestrel {

// p must have room for kDupeKeySize bytes. The signed value is stored as its bit pattern: -1
// becomes FF FF FF FF, and DecodeDupeKey casts it back to -1.
void EncodeDupeKey(const DupeKey& key, uint8_t* p) {
    EncodeFixed16(p + kDupeKeyZoneOffset, key.address.zone);
    EncodeFixed16(p + kDupeKeyNetOffset, key.address.net);
    EncodeFixed16(p + kDupeKeyNodeOffset, key.address.node);
    EncodeFixed16(p + kDupeKeyPointOffset, key.address.point);
    EncodeFixed32(p + kDupeKeyValueOffset, static_cast<uint32_t>(key.value));
}

DupeKey DecodeDupeKey(const uint8_t* p) {
    DupeKey key;
    key.address.zone = DecodeFixed16(p + kDupeKeyZoneOffset);
    key.address.net = DecodeFixed16(p + kDupeKeyNetOffset);
    key.address.node = DecodeFixed16(p + kDupeKeyNodeOffset);
    key.address.point = DecodeFixed16(p + kDupeKeyPointOffset);
    key.value = static_cast<int32_t>(DecodeFixed32(p + kDupeKeyValueOffset));
    return key;
}

// CheckNode tests the tree with this order while InsertKey builds it with CompareKeys, so the two
// must agree, or CheckInvariants rejects a well-formed tree.
bool DupeKeyLess(const DupeKey& a, const DupeKey& b) {
    if (a.value != b.value) return a.value < b.value;
    return AddressLess(a.address, b.address);
}

namespace {

// Below 0, 0 or above 0 as a comes before b in key order, is b, or comes
// after it: one comparison per node of the tree, which the opening of the
// base makes for every key its file holds.
int CompareKeys(const DupeKey& a, const DupeKey& b) {
    if (a.value != b.value) return a.value < b.value ? -1 : 1;
    if (a.address.zone != b.address.zone) return a.address.zone < b.address.zone ? -1 : 1;
    if (a.address.net != b.address.net) return a.address.net < b.address.net ? -1 : 1;
    if (a.address.node != b.address.node) return a.address.node < b.address.node ? -1 : 1;
    if (a.address.point != b.address.point) return a.address.point < b.address.point ? -1 : 1;
    return 0;
}

}  // namespace

void DupeBase::Build() {
    if (unbuilt_.empty()) return;
    // Keys already in the file are not appended to it again.
    const bool recording = recording_;
    recording_ = false;
    for (std::size_t off = 0; off + kDupeKeySize <= unbuilt_.size(); off += kDupeKeySize)
        InsertKey(DecodeDupeKey(unbuilt_.data() + off), root_);
    recording_ = recording;
    unbuilt_ = {};
}

std::size_t DupeBase::Count() {
    Build();
    return nodes_.size();
}

bool DupeBase::Contains(const DupeKey& key) {
    Build();
    const Node* n = root_;
    while (n != nullptr) {
        const int order = CompareKeys(key, n->key);
        if (order == 0) return true;
        n = order < 0 ? n->left : n->right;
    }
    return false;
}

bool DupeBase::Insert(const DupeKey& key) {
    // The file's keys must be in the tree first; otherwise a key already stored would look new and
    // be appended a second time.
    Build();
    InsertKey(key, root_);
    return inserted_;
}

// link is the parent's own pointer to this subtree (root_ at the top), so adding a node or
// rotating changes the tree in place. On return grown_ says whether the subtree became taller, and
// the levels above adjust their balance only while it is set.
void DupeBase::InsertKey(const DupeKey& key, Node*& link) {
    if (link == nullptr) {
        nodes_.push_back(Node{key, 0, nullptr, nullptr});
        link = &nodes_.back();
        grown_ = true;
        inserted_ = true;
        if (recording_) Append(key);
        return;
    }
    const int order = CompareKeys(key, link->key);
    if (order == 0) {
        inserted_ = false;
        grown_ = false;
    } else if (order < 0) {
        InsertKey(key, link->left);
        if (grown_) LeftGrown(link);
    } else {
        InsertKey(key, link->right);
        if (grown_) RightGrown(link);
    }
}

// Called when the left subtree has become one level taller. A node that leaned right is now even
// and no taller; one that already leaned left would reach -2 and must be rotated.
void DupeBase::LeftGrown(Node*& link) {
    if (link->balance == 1) {
        link->balance = 0;
        grown_ = false;
        return;
    }
    if (link->balance == 0) {
        link->balance = -1;  // grown_ stays set: this subtree is taller too
        return;
    }
    Node* left = link->left;
    if (left->balance == -1) {
        // Values 30, 20, 10 inserted in that order come here at 30: one rotation puts 20 above 10
        // and 30, all three even.
        RotateRight(link);
        link->right->balance = 0;
    } else {
        // Values 30, 10, 20 come here: two rotations lift the middle node 20 above the others. Its
        // balance is read before they move it. Its left subtree goes to the left node and its
        // right one to the right node, so with -1 the right node gets the shorter subtree and ends
        // at +1.
        const int8_t top_balance = left->right->balance;
        RotateLeft(link->left);
        RotateRight(link);
        link->right->balance = top_balance == -1 ? 1 : 0;
        link->left->balance = top_balance == 1 ? -1 : 0;
    }
    link->balance = 0;
    grown_ = false;
}

void DupeBase::RightGrown(Node*& link) {
    if (link->balance == -1) {
        link->balance = 0;
        grown_ = false;
        return;
    }
    if (link->balance == 0) {
        link->balance = 1;
        return;
    }
    Node* right = link->right;
    if (right->balance == 1) {
        RotateLeft(link);
        link->left->balance = 0;
    } else {
        const int8_t top_balance = right->left->balance;
        RotateRight(link->right);
        RotateLeft(link);
        link->right->balance = top_balance == -1 ? 1 : 0;
        link->left->balance = top_balance == 1 ? -1 : 0;
    }
    link->balance = 0;
    grown_ = false;
}

// The left child must exist. Its right subtree holds keys between the two nodes, so it can move
// under p without upsetting the order. The balances are left for the caller to set.
void DupeBase::RotateRight(Node*& link) {
    Node* p = link;
    Node* l = p->left;
    p->left = l->right;
    l->right = p;
    link = l;
}

void DupeBase::RotateLeft(Node*& link) {
    Node* p = link;
    Node* r = p->right;
    p->right = r->left;
    r->left = p;
    link = r;
}

int DupeBase::HeightOf(const Node* n) {
    if (n == nullptr) return 0;
    return 1 + std::max(HeightOf(n->left), HeightOf(n->right));
}

int DupeBase::Height() {
    Build();
    return HeightOf(root_);
}

// low and high are exclusive bounds, null for none. Passing them down catches a key that fits its
// parent but lies on the wrong side of a node further up.
bool DupeBase::CheckNode(const Node* n, const DupeKey* low, const DupeKey* high, int& height) {
    if (n == nullptr) {
        height = 0;
        return true;
    }
    if (low != nullptr && !DupeKeyLess(*low, n->key)) return false;
    if (high != nullptr && !DupeKeyLess(n->key, *high)) return false;
    int lh = 0;
    int rh = 0;
    if (!CheckNode(n->left, low, &n->key, lh) || !CheckNode(n->right, &n->key, high, rh)) {
        return false;
    }
    height = 1 + std::max(lh, rh);
    return n->balance == rh - lh && n->balance >= -1 && n->balance <= 1;
}

bool DupeBase::CheckInvariants() {
    Build();
    int height = 0;
    return CheckNode(root_, nullptr, nullptr, height);
}

void DupeBase::Append(const DupeKey& key) {
    uint8_t record[kDupeKeySize];
    EncodeDupeKey(key, record);
    file_.WriteAt(file_end_, record, sizeof record);
    file_end_ += static_cast<int64_t>(sizeof record);
}

std::unique_ptr<DupeBase> OpenDupeBase(const std::string& name, uint32_t capacity, uint16_t retries,
                                       IoResult* result) {
    IoResult ignored;
    IoResult& r = result ? *result : ignored;
    // Always exclusive: a second run scanning at the same time must be kept
    // out, not share the keys.
    const OpenOptions exclusive{kModeReadWriteExclusive, retries};
    auto base = std::make_unique<DupeBase>();
    r = OpenExisting(base->file_, name, exclusive);
    if (!r) {
        // A file that exists but cannot be opened is held by another run (or
        // is unreadable): creating it anew would wipe every remembered key.
        if (FileExists(name)) return nullptr;
        File created;
        r = CreateExclusive(created, name, retries);
        if (!r) return nullptr;
        created.Close();
        r = OpenExisting(base->file_, name, exclusive);
        if (!r) return nullptr;
    }

    const int64_t limit = static_cast<int64_t>(capacity) * static_cast<int64_t>(kDupeKeySize);
    const int64_t size = base->file_.Size();
    // A key torn by a crash mid-append is dropped: left in place it would shift
    // every later key off its 12-byte boundary.
    const int64_t whole = size - size % static_cast<int64_t>(kDupeKeySize);
    int64_t kept = whole;
    std::vector<uint8_t> buffer;
    // With capacity 2048 the limit is 24576 bytes. A file of 24605 bytes has a torn tail of 5, so
    // whole is 24600; reading starts at 24600 - 24576 = 24, which drops the two oldest keys.
    if (whole > limit) {
        buffer.resize(static_cast<std::size_t>(limit));
        base->file_.ReadAt(whole - limit, buffer.data(), buffer.size());
        base->file_.WriteAt(0, buffer.data(), buffer.size());
        base->file_.Truncate(limit);
        kept = limit;
    } else {
        buffer.resize(static_cast<std::size_t>(whole));
        if (!buffer.empty()) base->file_.ReadAt(0, buffer.data(), buffer.size());
        if (size != whole) base->file_.Truncate(whole);
    }

    base->unbuilt_ = std::move(buffer);
    base->recording_ = true;
    base->file_end_ = kept;
    return base;
}

void CloseDupeBase(std::unique_ptr<DupeBase>& base) {
    if (!base) return;
    if (base->file_.IsOpen()) base->file_.Close();
    base.reset();
}

bool KeyFromMsgId(const std::string& line, DupeKey& key) {
    std::string rest = line;
    std::size_t space = rest.find(' ');
    if (space != std::string::npos) rest.erase(0, space + 1);

    space = rest.find(' ');
    const std::string address = rest.substr(0, space);
    if (!ParseAddress(address, key.address, key.address)) return false;

    // No serial at all cannot tell this message from the next one of the same
    // node: report it, with value 0, so the caller knows the key is weak.
    if (space == std::string::npos) {
        key.value = 0;
        return false;
    }
    rest.erase(0, space + 1);

    uint32_t value = 0;
    bool all_hex = !rest.empty();
    // Shifting before adding pushes the oldest digits out at the top, so of a longer serial the
    // last eight remain. "1G" stops with 0x10: the shift for G is done before G is refused.
    // "ffffffff" becomes -1 once cast to the signed value.
    for (char c : rest) {
        value <<= 4;
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (digit < 0) {
            all_hex = false;
            break;
        }
        value += static_cast<uint32_t>(digit);
    }
    key.value = static_cast<int32_t>(value);
    return all_hex;
}

}  // namespace kestrel
