// The message numbers a *.MSG directory holds, from one listing of it, kept
// up to date with this program's own writes and deletions: a walk through
// the area needs no look-up per number. Four bytes per message, so a large
// area costs little memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestrel {

class MsgNumbers {
  public:
    void Clear();
    // Room for a listing of up to n names, taken at once: a large area's
    // listing then never holds twice its size while it grows.
    void Reserve(std::size_t n);
    // A file of the listing; names that are not messages are passed over
    // (false). Call Sorted once the listing is done.
    bool AddListed(const std::string& name);
    void Sorted();

    // A message this program stored under its usual name.
    void Add(int32_t n);
    void Remove(int32_t n);
    bool Has(int32_t n) const;
    // The first number above n, the last below n, or 0 when there is none.
    int32_t After(int32_t n) const;
    int32_t Before(int32_t n) const;
    // The highest message number in use, counting names that spell it
    // differently (007.msg): a new message never takes one of them.
    int32_t Highest() const;
    std::size_t Count() const { return live_; }
    // The numbers room is taken for: Clear keeps it for the next listing.
    std::size_t Capacity() const { return numbers_.capacity(); }
    // The file name of message n in the letter case the directory has it,
    // or the usual one (n.msg) for a number not listed. Valid until the next
    // call of a member of this object.
    const std::string& NameOf(int32_t n) const;

  private:
    // Sorts a listing that holds names in another letter case (marked
    // negative): a number with a name in the usual letter case too is that one.
    void SortedWithSpellings();
    // The position of n in numbers_ (numbers_.size() when absent).
    std::size_t Find(int32_t n) const;
    // Whether n stands at near_.
    bool AtNear(int32_t n) const;

    std::vector<int32_t> numbers_;  // ascending, unique
    std::vector<bool> gone_;        // erased since the listing, by position
    std::size_t live_ = 0;
    std::map<int32_t, std::string> spelled_;  // names not in the usual letter case
    int32_t otherHighest_ = 0;                // of names with leading zeros
    // A walk asks of the number it stands at, then of the one after it: the
    // position last found is looked at before any search.
    mutable std::size_t near_ = 0;
    mutable int32_t namedNum_ = 0;  // whose usual name usualName_ is
    mutable std::string usualName_;
};

}  // namespace kestrel
