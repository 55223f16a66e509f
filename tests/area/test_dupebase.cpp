// The duplicate base against its file "MsgDupes.dat": bytes on disk after
// cutting back, creating and appending; the key order and the tree's shape;
// MSGID lines from the network; and a file held by another running process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "area/DupeBase.h"
#include "common/FileShare.h"
#include "support/Addresses.h"
#include "support/LockHolder.h"
#include "support/RecordBytes.h"

namespace kestrel {
namespace {

using testing::Addr;

// The default address is 2:5/7.0, so keys made with a value alone differ in that value and nothing
// else.
DupeKey Key(int32_t value, FidoAddress address = Addr(2, 5, 7, 0)) {
    DupeKey k;
    k.address = address;
    k.value = value;
    return k;
}

// The 12 bytes of a key laid out by hand: four little-endian words, then the value.
std::vector<uint8_t> KeyBytes(const DupeKey& k) {
    // EncodeDupeKey is deliberately not called here: file contents are compared with these bytes,
    // and a mistake in the encoder would otherwise cancel itself out. The order is zone, net,
    // node, point, value.
    testing::Bytes b;
    b.u16(k.address.zone).u16(k.address.net).u16(k.address.node).u16(k.address.point);
    return b.u32(static_cast<uint32_t>(k.value)).b;
}

// A file that cannot be opened reads as an empty vector, the same as an empty file. A size of 0
// therefore does not prove that the file exists; Exists answers that.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held. The stream is closed on return, so the bytes are in the file
// before a following OpenDupeBase looks at it.
void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// True for a directory as well as for a regular file.
bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A key for the n-th message of a fixture file: values and addresses both vary.
DupeKey FixtureKey(int n) {
    // The value grows by 7 with each n, so no two fixture keys are equal, and it is negative up to
    // n = 714. For n = 17 the key is value -4881 at 3:17/1.2. With n below 3000 the values stay
    // under 16000, which leaves 123456789 and 987654321 free as keys that no fixture file holds.
    return Key(n * 7 - 5000, Addr(static_cast<uint16_t>(1 + n % 3), static_cast<uint16_t>(n), 1,
                                  static_cast<uint16_t>(n % 5)));
}

// Gives each test a fresh directory and a path in it where no file exists yet, so a test decides
// itself whether the base starts from a prepared file or from nothing. TearDown removes the
// directory with all that was made in it.
class DupeBaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kestrel-dupe-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so tmpl has to be a writable array and is
        // copied to dir_ only afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/MsgDupes.dat";
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    std::string dir_;
    std::string path_;
};

// 3000 keys take 36000 bytes, and the capacity of 2048 keys takes 24576. Opening must drop the
// first 952 keys, numbers 0 to 951, and keep 952 to 2999 in their old order.
TEST_F(DupeBaseTest, CutsALongFileToItsNewestKeys) {
    std::vector<uint8_t> file;
    for (int n = 0; n < 3000; ++n) {
        auto b = KeyBytes(FixtureKey(n));
        file.insert(file.end(), b.begin(), b.end());
    }
    WriteAll(path_, file);

    auto base = OpenDupeBase(path_, kDupeCapacity, kDefaultRetryCount);
    ASSERT_TRUE(base);
    const std::vector<uint8_t> newest(file.end() - 24576, file.end());
    EXPECT_EQ(ReadAll(path_), newest);
    EXPECT_EQ(base->Count(), 2048u);
    // Both sides of the cut are asked about: 951 is the last key dropped and 952 the first one
    // kept.
    EXPECT_FALSE(base->Contains(FixtureKey(0)));
    EXPECT_FALSE(base->Contains(FixtureKey(951)));
    EXPECT_TRUE(base->Contains(FixtureKey(952)));
    EXPECT_TRUE(base->Contains(FixtureKey(2999)));

    // A new key goes after the kept ones.
    EXPECT_FALSE(base->IsDupe(Key(123456789)));
    // Closing also empties the caller's pointer, which the next line checks; the same variable is
    // used again for the reopening below.
    CloseDupeBase(base);
    EXPECT_FALSE(base);
    auto after = ReadAll(path_);
    // The file now holds 2049 keys, one over capacity. Cutting back belongs to opening, and an
    // append leaves the older keys where they are.
    ASSERT_EQ(after.size(), 24576u + 12u);
    EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 24576), newest);
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + 24576, after.end()), KeyBytes(Key(123456789)));

    // Reopening cuts again: the oldest kept key goes, the new one stays.
    base = OpenDupeBase(path_, kDupeCapacity, kDefaultRetryCount);
    ASSERT_TRUE(base);
    EXPECT_EQ(ReadAll(path_).size(), 24576u);
    EXPECT_FALSE(base->Contains(FixtureKey(952)));
    EXPECT_TRUE(base->Contains(FixtureKey(953)));
    EXPECT_TRUE(base->Contains(Key(123456789)));
}

// Two files that need no cutting: a short one with a repeated key, and one of exactly 2048 keys,
// where a limit that is off by one would lose the oldest.
TEST_F(DupeBaseTest, AFileWithinCapacityIsLeftAsItIs) {
    std::vector<uint8_t> file;
    for (int n = 0; n < 2048; ++n) {
        auto b = KeyBytes(FixtureKey(n));
        file.insert(file.end(), b.begin(), b.end());
    }
    // The same key twice in the file goes into the tree once.
    auto again = KeyBytes(FixtureKey(5));
    // 120 bytes are keys 0 to 9, and key 5 follows once more. The file has 11 records, the tree
    // counts 10, and the repeat stays on disk.
    std::vector<uint8_t> small(file.begin(), file.begin() + 120);
    small.insert(small.end(), again.begin(), again.end());
    WriteAll(path_, small);
    auto base = OpenDupeBase(path_, kDupeCapacity, kDefaultRetryCount);
    ASSERT_TRUE(base);
    EXPECT_EQ(base->Count(), 10u);
    EXPECT_EQ(ReadAll(path_), small);
    CloseDupeBase(base);

    WriteAll(path_, file);
    base = OpenDupeBase(path_, kDupeCapacity, kDefaultRetryCount);
    ASSERT_TRUE(base);
    EXPECT_EQ(base->Count(), 2048u);
    EXPECT_EQ(ReadAll(path_), file);
}

TEST_F(DupeBaseTest, ATornKeyAtTheEndIsDropped) {
    // A crash in the middle of an append leaves a piece of a key; later keys
    // must still start on a 12-byte boundary.
    std::vector<uint8_t> file;
    for (int n = 0; n < 5; ++n) {
        auto b = KeyBytes(FixtureKey(n));
        file.insert(file.end(), b.begin(), b.end());
    }
    std::vector<uint8_t> torn = file;
    // The five whole keys end at byte 60 and the torn piece runs to byte 65. The key inserted
    // below must start at 60; written at 65 it would shift itself and all later keys off the
    // 12-byte grid.
    torn.insert(torn.end(), {1, 2, 3, 4, 5});
    WriteAll(path_, torn);
    auto base = OpenDupeBase(path_, kDupeCapacity, kDefaultRetryCount);
    ASSERT_TRUE(base);
    EXPECT_EQ(base->Count(), 5u);
    EXPECT_TRUE(base->Insert(Key(42)));
    CloseDupeBase(base);
    auto want = file;
    auto k = KeyBytes(Key(42));
    want.insert(want.end(), k.begin(), k.end());
    EXPECT_EQ(ReadAll(path_), want);

    // Also when the file is cut back: the window ends at the last whole key.
    std::vector<uint8_t> big;
    for (int n = 0; n < 3000; ++n) {
        auto b = KeyBytes(FixtureKey(n));
        big.insert(big.end(), b.begin(), b.end());
    }
    std::vector<uint8_t> big_torn = big;
    // The file is 36007 bytes long. The kept window must be bytes 11424 to 36000; counting 24576
    // back from the real end would start it 7 bytes into a key and garble all that is read from
    // there.
    big_torn.insert(big_torn.end(), {9, 9, 9, 9, 9, 9, 9});
    WriteAll(path_, big_torn);
    base = OpenDupeBase(path_, kDupeCapacity, kDefaultRetryCount);
    ASSERT_TRUE(base);
    EXPECT_EQ(ReadAll(path_), std::vector<uint8_t>(big.end() - 24576, big.end()));
    EXPECT_TRUE(base->Contains(FixtureKey(2999)));
    EXPECT_TRUE(base->Contains(FixtureKey(952)));
}

TEST_F(DupeBaseTest, TheFirstQuestionAfterOpeningSeesEveryKeyOfTheFile) {
    // The keys of the file are put into the tree only when a key is first
    // asked about: whichever question comes first must see all of them.
    std::vector<uint8_t> file;
    for (int n = 0; n < 2048; ++n) {
        auto b = KeyBytes(FixtureKey(n));
        file.insert(file.end(), b.begin(), b.end());
    }
    // One question to ask right after opening: the method called first, its key, and whether the
    // file already holds that key.
    struct Case {
        const char* first;
        DupeKey key;
        bool known;
    };
    const Case cases[] = {
        {"Insert", FixtureKey(0), true},     {"Insert", FixtureKey(2047), true},
        {"Insert", Key(987654321), false},   {"Contains", FixtureKey(1000), true},
        {"Contains", Key(987654321), false}, {"IsDupe", FixtureKey(17), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " " + std::to_string(c.key.value));
        // The file is written anew for each case, because the case with a new key inserts it and
        // leaves the file one key longer.
        WriteAll(path_, file);
        auto base = OpenDupeBase(path_, kDupeCapacity, kDefaultRetryCount);
        ASSERT_TRUE(base);
        const std::string first = c.first;
        std::vector<uint8_t> want = file;
        if (first == "Contains") {
            EXPECT_EQ(base->Contains(c.key), c.known);
        } else {
            // The two methods answer in opposite senses: Insert returns true for a new key, IsDupe
            // returns true for a known one. Both record a new key, so the expected file below is
            // the same for either.
            const bool isNew = first == "Insert" ? base->Insert(c.key) : !base->IsDupe(c.key);
            EXPECT_EQ(isNew, !c.known);
            if (!c.known) {
                auto b = KeyBytes(c.key);
                want.insert(want.end(), b.begin(), b.end());
            }
        }
        // Only a new key is appended; the file's own keys are not written again.
        EXPECT_EQ(ReadAll(path_), want);
        // Inserting the unknown key gives 2049, one more than the capacity: the tree is not
        // trimmed while the base is open. Contains leaves the count at 2048 even for an unknown
        // key.
        EXPECT_EQ(base->Count(), first != "Contains" && !c.known ? 2049u : 2048u);
        EXPECT_TRUE(base->Contains(FixtureKey(0)));
        EXPECT_TRUE(base->Contains(FixtureKey(2047)));
        EXPECT_TRUE(base->CheckInvariants());
        CloseDupeBase(base);
    }
}

TEST_F(DupeBaseTest, AMissingFileIsCreatedAndEveryNewKeyAppended) {
    ASSERT_FALSE(Exists(path_));
    auto base = OpenDupeBase(path_, kDupeCapacity, kDefaultRetryCount);
    ASSERT_TRUE(base);
    EXPECT_TRUE(Exists(path_));
    EXPECT_EQ(ReadAll(path_).size(), 0u);
    EXPECT_EQ(base->Count(), 0u);

    // The values 3, -1, 1 are out of order on purpose: the file must keep the order of arrival,
    // not the sorted order of the tree. The second key is twelve 0xFF bytes, the extreme of every
    // field when read unsigned.
    const DupeKey keys[] = {Key(3), Key(-1, Addr(65535, 65535, 65535, 65535)), Key(1)};
    std::vector<uint8_t> want;
    for (const DupeKey& k : keys) {
        EXPECT_FALSE(base->IsDupe(k));
        auto b = KeyBytes(k);
        want.insert(want.end(), b.begin(), b.end());
        EXPECT_EQ(ReadAll(path_), want);  // on disk at once, not only at close
    }
    CloseDupeBase(base);

    // The second opening has nothing but the file to go by, so finding the keys shows that they
    // can be read back and not just written.
    base = OpenDupeBase(path_, kDupeCapacity, kDefaultRetryCount);
    ASSERT_TRUE(base);
    for (const DupeKey& k : keys) EXPECT_TRUE(base->Contains(k));
    EXPECT_EQ(ReadAll(path_), want);
}

// A key already present must leave the file at 12 bytes whether it comes through IsDupe or Insert.
// Otherwise repeated messages would fill the file and push older keys out at the next opening.
TEST_F(DupeBaseTest, AKnownKeyIsNotWrittenAgain) {
    auto base = OpenDupeBase(path_, kDupeCapacity, kDefaultRetryCount);
    ASSERT_TRUE(base);
    EXPECT_FALSE(base->IsDupe(Key(77)));
    EXPECT_EQ(ReadAll(path_).size(), 12u);
    EXPECT_TRUE(base->IsDupe(Key(77)));
    EXPECT_EQ(ReadAll(path_).size(), 12u);
    EXPECT_FALSE(base->Insert(Key(77)));
    EXPECT_EQ(ReadAll(path_).size(), 12u);
}

TEST_F(DupeBaseTest, LookingUpRecordsNothing) {
    // The scan looks a key up, writes its copy, and only then inserts: a copy
    // that failed to be written is not remembered.
    auto base = OpenDupeBase(path_, kDupeCapacity, kDefaultRetryCount);
    ASSERT_TRUE(base);
    EXPECT_FALSE(base->Contains(Key(5)));
    // The same question again: had the first one recorded the key, this would come back true.
    EXPECT_FALSE(base->Contains(Key(5)));
    EXPECT_EQ(ReadAll(path_).size(), 0u);
    EXPECT_EQ(base->Count(), 0u);
    EXPECT_TRUE(base->Insert(Key(5)));
    EXPECT_TRUE(base->Contains(Key(5)));
    EXPECT_EQ(ReadAll(path_), KeyBytes(Key(5)));
}

TEST_F(DupeBaseTest, EqualValuesWithDifferentAddressesAreDifferentKeys) {
    auto base = OpenDupeBase(path_, kDupeCapacity, kDefaultRetryCount);
    ASSERT_TRUE(base);
    // The second to fifth addresses each differ from the first in a single part: point, node, net,
    // then zone. A comparison that skipped one part would take two of these keys for one, and the
    // count of 6 and the 72 bytes would not be reached.
    const FidoAddress addresses[] = {Addr(2, 5, 7, 0), Addr(2, 5, 7, 1), Addr(2, 5, 8, 0),
                                     Addr(2, 6, 7, 0), Addr(3, 5, 7, 0), Addr(1, 65535, 1, 0)};
    for (const FidoAddress& a : addresses) EXPECT_FALSE(base->IsDupe(Key(1000, a)));
    for (const FidoAddress& a : addresses) EXPECT_TRUE(base->Contains(Key(1000, a)));
    EXPECT_FALSE(base->Contains(Key(1001, addresses[0])));
    EXPECT_FALSE(base->Contains(Key(1000, Addr(2, 5, 7, 2))));
    EXPECT_EQ(base->Count(), 6u);
    EXPECT_EQ(ReadAll(path_).size(), 72u);
    EXPECT_TRUE(base->CheckInvariants());
}

TEST(DupeKeyOrder, ValueSignedThenAddressUnsigned) {
    // Compared as unsigned numbers, -1 would be the largest value and sort after 0. The next pair
    // would go wrong in a comparison by subtraction, since INT32_MIN - INT32_MAX does not fit in
    // 32 bits.
    EXPECT_TRUE(DupeKeyLess(Key(-1), Key(0)));
    EXPECT_TRUE(DupeKeyLess(Key(INT32_MIN), Key(INT32_MAX)));
    // The value decides first: 5 sorts before 6 although its address is the greater one in every
    // part.
    EXPECT_TRUE(DupeKeyLess(Key(5, Addr(9, 9, 9, 9)), Key(6, Addr(0, 0, 0, 0))));
    // Taken as a signed 16-bit number, 40000 would be -25536 and sort before 1.
    EXPECT_TRUE(DupeKeyLess(Key(5, Addr(1, 1, 1, 1)), Key(5, Addr(1, 1, 1, 40000))));
    // A key is not less than itself. Lookup relies on a strict order, in which two keys are equal
    // when neither is less than the other.
    EXPECT_FALSE(DupeKeyLess(Key(5), Key(5)));
}

TEST(DupeKeyLayout, TwelveLittleEndianBytes) {
    // All twelve bytes are different, so any swapped byte or field shows. The value has its top
    // bit set and is negative as int32_t, which checks that the sign survives the way out and
    // back.
    const DupeKey k = Key(static_cast<int32_t>(0x89ABCDEFu), Addr(0x0102, 0x0304, 0x0506, 0x0708));
    uint8_t bytes[kDupeKeySize];
    EncodeDupeKey(k, bytes);
    const uint8_t want[12] = {0x02, 0x01, 0x04, 0x03, 0x06, 0x05,
                              0x08, 0x07, 0xEF, 0xCD, 0xAB, 0x89};
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 12), std::vector<uint8_t>(want, want + 12));
    const DupeKey back = DecodeDupeKey(want);
    EXPECT_TRUE(SameAddress(back.address, k.address));
    EXPECT_EQ(back.value, k.value);
}

// The height an AVL tree of n nodes can reach at most.
double AvlHeightBound(std::size_t n) {
    // For 100000 keys this gives about 23.9, so a height of 23 passes and 24 fails.
    return 1.4405 * std::log2(static_cast<double>(n) + 2);
}

TEST_F(DupeBaseTest, AscendingKeysKeepTheTreeLogarithmic) {
    auto base = OpenDupeBase(path_, kDupeCapacity, kDefaultRetryCount);
    ASSERT_TRUE(base);
    const int n = 100000;
    // Ascending keys are the worst case for a tree that does not rebalance: it would become a
    // chain 100000 levels deep.
    for (int i = 1; i <= n; ++i) ASSERT_TRUE(base->Insert(Key(i)));
    EXPECT_EQ(base->Count(), static_cast<std::size_t>(n));
    EXPECT_LE(base->Height(), AvlHeightBound(n));
    EXPECT_GE(base->Height(), 17);  // 2^17 > 100000: no tree of these keys is flatter
    EXPECT_TRUE(base->CheckInvariants());
    // Steps of 997 sample 101 keys across the range; the two lines after it ask for the nearest
    // values outside it.
    for (int i = 1; i <= n; i += 997) EXPECT_TRUE(base->Contains(Key(i)));
    EXPECT_FALSE(base->Contains(Key(0)));
    EXPECT_FALSE(base->Contains(Key(n + 1)));
    // The tree and the file grow far past the capacity here, to 1200000 bytes, because nothing is
    // cut back until the next opening.
    EXPECT_EQ(ReadAll(path_).size(), static_cast<std::size_t>(n) * 12);
}

TEST_F(DupeBaseTest, MixedOrdersStayBalanced) {
    // Descending runs, zig-zags and a scrambled order take every kind of
    // rotation, single and double, on both sides.
    auto base = OpenDupeBase(path_, kDupeCapacity, kDefaultRetryCount);
    ASSERT_TRUE(base);
    std::vector<DupeKey> keys;
    // The three groups use zones 1, 2 and 3, so none of their keys coincide although the values
    // overlap. The second group runs 0, 1, -2, 3, -4 and so on, growing outwards at both ends in
    // turn.
    for (int i = 5000; i > 0; --i) keys.push_back(Key(i, Addr(1, 1, 1, 0)));
    for (int i = 0; i < 5000; ++i) keys.push_back(Key(i % 2 ? i : -i, Addr(2, 1, 1, 0)));
    uint32_t x = 12345;
    for (int i = 0; i < 20000; ++i) {
        // Unsigned arithmetic wraps by definition and the seed is fixed, so each run gets the same
        // sequence. Values from 0 to 2999 with 7 nets allow at most 21000 different keys for 20000
        // draws; repeats are to be expected, which is why the new keys are counted instead of
        // assumed.
        x = x * 1103515245u + 12345u;
        keys.push_back(
            Key(static_cast<int32_t>(x >> 8) % 3000, Addr(3, static_cast<uint16_t>(x % 7), 1, 0)));
    }
    std::size_t fresh = 0;
    for (const DupeKey& k : keys) {
        bool was_known = base->Contains(k);
        bool inserted = base->Insert(k);
        // Exactly one of the two must be true: a key is either known beforehand or inserted now.
        ASSERT_NE(was_known, inserted);
        if (inserted) ++fresh;
    }
    EXPECT_EQ(base->Count(), fresh);
    EXPECT_TRUE(base->CheckInvariants());
    EXPECT_LE(base->Height(), AvlHeightBound(fresh));
    for (const DupeKey& k : keys) ASSERT_TRUE(base->Contains(k));
    EXPECT_EQ(ReadAll(path_).size(), fresh * 12);
}

TEST(KeyFromMsgId, Lines) {
    const FidoAddress before = Addr(1, 2, 3, 4);
    // The key is input as well as output. A false result does not mean it is unchanged: a bad
    // address leaves it alone, but once the address is read it is stored, and a bad serial leaves
    // a partial value. Each hex digit shifts the value left by 4 bits, so 123456789 loses its
    // first digit. In 12G4 the G still causes a shift before reading stops, turning 0x12 into
    // 0x120. A NUL byte inside the line counts as such a bad character and does not end the line.
    const struct {
        std::string line;
        bool ok;
        FidoAddress address;  // afterwards
        uint32_t value;       // afterwards
    } cases[] = {
        {"\x01MSGID: 2:5/7 1234abcd", true, Addr(2, 5, 7, 0), 0x1234ABCDu},
        {"\x01MSGID: 2:5/7 DEADBEEF", true, Addr(2, 5, 7, 0), 0xDEADBEEFu},
        {"\x01MSGID: 2:5/7.3 00000001", true, Addr(2, 5, 7, 3), 1},
        {"\x01MSGID: 2:5/7@fidonet 0000abcd", true, Addr(2, 5, 7, 0), 0xABCD},
        {"\x01MSGID: 2:5/7 123456789", true, Addr(2, 5, 7, 0), 0x23456789u},  // last 8 digits
        {"\x01MSGID: 2:5/7 12G4", false, Addr(2, 5, 7, 0), 0x120},            // shifted once more
        {"\x01MSGID: 2:5/7 1234abcd extra", false, Addr(2, 5, 7, 0), 0x234ABCD0u},
        {"\x01MSGID: 2:5/7 $1234", false, Addr(2, 5, 7, 0), 0},
        {"\x01MSGID: 9 00000010", true, Addr(1, 2, 9, 0), 0x10},  // completed from the old key
        {"\x01MSGID: 2:5/7", false, Addr(2, 5, 7, 0), 0},         // no serial
        {"\x01MSGID: 2:5/7 ", false, Addr(2, 5, 7, 0), 0},        // empty serial
        {"\x01MSGID: abc 12345678", false, before, 0x55},         // bad address: unchanged
        {"\x01MSGID: 2:5/7.x 12345678", false, before, 0x55},
        {"\x01MSGID:", false, before, 0x55},
        {"\x01MSGID: " + std::string(10000, '9') + " 1", false, before, 0x55},
        {"\x01MSGID: " + std::string(3000, ':') + " 1", false, before, 0x55},
        {"\x01MSGID: 2:5/7." + std::string(5000, '0') + "1 ff", true, Addr(2, 5, 7, 1), 0xFF},
        {"\x01MSGID: 2:5/7 " + std::string(100000, 'f'), true, Addr(2, 5, 7, 0), 0xFFFFFFFFu},
        {"\x01MSGID: 2:5/7 " + std::string(5000, 'z'), false, Addr(2, 5, 7, 0), 0},
        {std::string("\x01MSGID: 2:5/7 12") + std::string(1, '\0') + "34", false, Addr(2, 5, 7, 0),
         0x120},
    };
    for (const auto& c : cases) {
        // Each line starts from the same old key, 1:2/3.4 with value 0x55. This makes an untouched
        // key recognisable, and it supplies zone 1 and net 2 to the line that gives just node 9.
        DupeKey key = Key(0x55, before);
        // Some lines are up to 100000 characters long, so messages show the first 40.
        const std::string shown = c.line.substr(0, 40);
        EXPECT_EQ(KeyFromMsgId(c.line, key), c.ok) << shown;
        EXPECT_TRUE(SameAddress(key.address, c.address))
            << shown << " gave " << FormatAddress(key.address);
        EXPECT_EQ(static_cast<uint32_t>(key.value), c.value) << shown;
    }
}

// A second process holds the file the way another running scan would.
testing::LockHolder HeldByChild(const std::string& path) {
    // The lambda's result tells the holder whether the file was really opened, which the test
    // checks through Locked() before it relies on the file being held.
    return testing::LockHolder([&] {
        static File f;  // stays open until the child exits
        return OpenExisting(f, path, OpenOptions{}).ok();
    });
}

// The file is longer than the capacity, so an opening that got as far as cutting back would
// visibly shorten it.
TEST_F(DupeBaseTest, AFileHeldByAnotherRunIsNotTouched) {
    std::vector<uint8_t> file;
    for (int n = 0; n < 3000; ++n) {
        auto b = KeyBytes(FixtureKey(n));
        file.insert(file.end(), b.begin(), b.end());
    }
    WriteAll(path_, file);

    {
        testing::LockHolder holder = HeldByChild(path_);
        ASSERT_TRUE(holder.Locked());
        IoResult why;
        // A retry count of 3 replaces the default, since the file stays held throughout and
        // waiting longer could not succeed. The last argument receives the reason, which tells a
        // held file from other failures.
        auto base = OpenDupeBase(path_, kDupeCapacity, 3, &why);
        EXPECT_FALSE(base);
        EXPECT_EQ(why.code, kErrSharingViolation);
        EXPECT_EQ(ReadAll(path_), file);  // neither emptied nor cut back
    }

    // Once the other run is gone, every remembered key is still there.
    auto base = OpenDupeBase(path_, kDupeCapacity, kDefaultRetryCount);
    ASSERT_TRUE(base);
    // The same file now opens and is cut to its newest 2048 keys, so the refused attempt had no
    // lasting effect.
    EXPECT_EQ(base->Count(), 2048u);
    EXPECT_TRUE(base->Contains(FixtureKey(2999)));
}

TEST_F(DupeBaseTest, ASecondOpenInTheSameRunIsRefused) {
    auto first = OpenDupeBase(path_, kDupeCapacity, kDefaultRetryCount);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->Insert(Key(1)));
    // The first base is still open here. The refusal must also leave its key on disk, as the
    // comparison below shows.
    auto second = OpenDupeBase(path_, kDupeCapacity, 2);
    EXPECT_FALSE(second);
    EXPECT_EQ(ReadAll(path_), KeyBytes(Key(1)));
}

TEST_F(DupeBaseTest, AFileThatCannotBeCreatedGivesNoBase) {
    // Missing parent directories are not created; the caller gets an empty pointer.
    auto base = OpenDupeBase(dir_ + "/no/such/dir/MsgDupes.dat", kDupeCapacity, kDefaultRetryCount);
    EXPECT_FALSE(base);
    // A directory where the file should be is not replaced either.
    ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
    base = OpenDupeBase(path_, kDupeCapacity, kDefaultRetryCount);
    EXPECT_FALSE(base);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
}  // namespace kestrel
