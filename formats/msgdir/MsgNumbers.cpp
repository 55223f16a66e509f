#include "formats/msgdir/MsgNumbers.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace kestrel {

namespace {

// A call of its own: NameOf, asked several times of each message, sets up
// none of its work when the name is the one made last.
[[gnu::noinline]] void UsualName(int32_t n, std::string& out) {
    char name[16];
    char* end = std::to_chars(name, name + 11, n).ptr;
    std::memcpy(end, ".msg", 4);
    out.assign(name, static_cast<std::size_t>(end + 4 - name));
}

enum class Spelling { kNone, kUsual, kOtherCase, kLeadingZeros };

// What the name of a file in the listing is: no message, the usual name of
// message n (n.msg), one in another letter case (N.MSG), or one with leading
// zeros (007.msg), which names no message but whose number is taken. As
// MsgNumberOfName, without building a string for each of many names.
Spelling SpellingOf(const std::string& name, int32_t& n) {
    // One to ten digits, a dot and three letters: the dot is the fourth
    // character from the end, and no other one comes before it.
    const std::size_t size = name.size();
    if (size < 5 || size > 14 || name[size - 4] != '.') return Spelling::kNone;
    const std::size_t dot = size - 4;
    int64_t value = 0;
    for (std::size_t i = 0; i < dot; ++i) {
        const char c = name[i];
        if (c < '0' || c > '9') return Spelling::kNone;
        value = value * 10 + (c - '0');
    }
    bool lower = true;
    for (std::size_t i = 0; i < 3; ++i) {
        const char c = name[dot + 1 + i];
        if (c != "msg"[i] && c != "MSG"[i]) return Spelling::kNone;
        lower = lower && c == "msg"[i];
    }
    if (value <= 0 || value > INT32_MAX) return Spelling::kNone;
    n = static_cast<int32_t>(value);
    if (name[0] == '0') return Spelling::kLeadingZeros;
    return lower ? Spelling::kUsual : Spelling::kOtherCase;
}

}  // namespace

void MsgNumbers::Clear() {
    numbers_.clear();
    gone_.clear();
    live_ = 0;
    spelled_.clear();
    otherHighest_ = 0;
}

void MsgNumbers::Reserve(std::size_t n) {
    numbers_.reserve(n);
}

bool MsgNumbers::AddListed(const std::string& name) {
    int32_t n = 0;
    switch (SpellingOf(name, n)) {
        case Spelling::kNone:
            return false;
        case Spelling::kLeadingZeros:
            // No name of message n: only its number is kept from being given again.
            otherHighest_ = std::max(otherHighest_, n);
            return true;
        case Spelling::kUsual:
            numbers_.push_back(n);
            return true;
        case Spelling::kOtherCase:
            // Marked until the listing is sorted: a number with a name in the
            // usual letter case too is that one.
            numbers_.push_back(-n);
            if (auto [at, fresh] = spelled_.emplace(n, name); !fresh)
                at->second = std::min(at->second, name);  // the same one every time
            return true;
    }
    return false;
}

void MsgNumbers::Sorted() {
    if (spelled_.empty()) {
        // Every name in the usual letter case: one sort, or none for a
        // directory that lists its names in order or in reverse order (as
        // some file systems keep them, by the time they were made).
        if (std::is_sorted(numbers_.rbegin(), numbers_.rend()))
            std::reverse(numbers_.begin(), numbers_.end());
        else if (!std::is_sorted(numbers_.begin(), numbers_.end()))
            std::sort(numbers_.begin(), numbers_.end());
    } else {
        SortedWithSpellings();
    }
    numbers_.erase(std::unique(numbers_.begin(), numbers_.end()), numbers_.end());
    gone_.assign(numbers_.size(), false);
    live_ = numbers_.size();
}

void MsgNumbers::SortedWithSpellings() {
    std::sort(numbers_.begin(), numbers_.end());
    const auto positive = std::upper_bound(numbers_.begin(), numbers_.end(), 0);
    for (auto it = numbers_.begin(); it != positive; ++it) {
        if (std::binary_search(positive, numbers_.end(), -*it)) spelled_.erase(-*it);
        *it = -*it;
    }
    std::sort(numbers_.begin(), numbers_.end());
}

bool MsgNumbers::AtNear(int32_t n) const {
    return near_ < numbers_.size() && numbers_[near_] == n;
}

std::size_t MsgNumbers::Find(int32_t n) const {
    if (AtNear(n)) return near_;
    const auto at = std::lower_bound(numbers_.begin(), numbers_.end(), n);
    if (at == numbers_.end() || *at != n) return numbers_.size();
    near_ = static_cast<std::size_t>(at - numbers_.begin());
    return near_;
}

void MsgNumbers::Add(int32_t n) {
    if (!spelled_.empty()) spelled_.erase(n);
    // A new message gets the number above the highest.
    if (numbers_.empty() || n > numbers_.back()) {
        numbers_.push_back(n);
        gone_.push_back(false);
        ++live_;
        return;
    }
    const auto at = std::lower_bound(numbers_.begin(), numbers_.end(), n);
    const std::size_t i = static_cast<std::size_t>(at - numbers_.begin());
    if (at != numbers_.end() && *at == n) {
        if (gone_[i]) ++live_;
        gone_[i] = false;
        return;
    }
    numbers_.insert(at, n);
    gone_.insert(gone_.begin() + static_cast<std::ptrdiff_t>(i), false);
    ++live_;
}

void MsgNumbers::Remove(int32_t n) {
    const std::size_t i = Find(n);
    if (i == numbers_.size() || gone_[i]) return;
    gone_[i] = true;
    --live_;
}

bool MsgNumbers::Has(int32_t n) const {
    // A new message's number lies above every one listed.
    if (numbers_.empty() || n > numbers_.back()) return false;
    const std::size_t i = Find(n);
    return i != numbers_.size() && !gone_[i];
}

int32_t MsgNumbers::After(int32_t n) const {
    // The numbers are unique: the one after a number found is the next.
    auto i = AtNear(n)
                 ? near_ + 1
                 : static_cast<std::size_t>(std::upper_bound(numbers_.begin(), numbers_.end(), n) -
                                            numbers_.begin());
    while (i < numbers_.size() && gone_[i]) ++i;
    if (i == numbers_.size()) return 0;
    near_ = i;
    return numbers_[i];
}

int32_t MsgNumbers::Before(int32_t n) const {
    auto i = static_cast<std::size_t>(std::lower_bound(numbers_.begin(), numbers_.end(), n) -
                                      numbers_.begin());
    while (i > 0 && gone_[i - 1]) --i;
    return i > 0 ? numbers_[i - 1] : 0;
}

int32_t MsgNumbers::Highest() const {
    std::size_t i = numbers_.size();
    while (i > 0 && gone_[i - 1]) --i;
    return std::max(i > 0 ? numbers_[i - 1] : 0, otherHighest_);
}

const std::string& MsgNumbers::NameOf(int32_t n) const {
    if (!spelled_.empty()) {
        const auto at = spelled_.find(n);
        if (at != spelled_.end()) return at->second;
    }
    // The usual name depends on the number alone.
    if (n != namedNum_ || usualName_.empty()) {
        UsualName(n, usualName_);
        namedNum_ = n;
    }
    return usualName_;
}

}  // namespace kestrel
