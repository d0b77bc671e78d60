// The byte FIFO against a plain model (std::deque), plus its set-up rules, the
// allocation line and the record prefix limits.
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zel_fifo.h"
#include "zel_test.h"

namespace {

// Storage with a deliberately odd address, so that any typed load of an element
// would be unaligned (UBSan reports it).
class OddStorage {
public:
    // One byte more than asked for is allocated, so that the area from get() on is exactly `bytes`
    // long and ends where the block ends; a write one byte past it leaves the block, where ASan
    // can see it.
    explicit OddStorage(size_t bytes) : block_(static_cast<uint8_t *>(std::malloc(bytes + 1))) {}
    ~OddStorage() { std::free(block_); }
    // The destructor frees block_, so a copied object would free the same block twice.
    OddStorage(const OddStorage &) = delete;
    OddStorage &operator=(const OddStorage &) = delete;
    // malloc returns memory aligned for the basic types, so the address one byte on is odd. free
    // still needs block_ itself, which is why the shifted pointer is not the one stored.
    uint8_t *get() const { return block_ + 1; }

private:
    uint8_t *block_;
};

// Draws from the caller's generator, so the payload bytes and the choice of operations come from
// one sequence. Adding or removing a draw changes every later step of a run.
std::vector<uint8_t> RandomBytes(std::mt19937 &rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// ---- element FIFO against the model ------------------------------------------

struct ElementCase {
    uint32_t esize;
    // Only zero or non-zero reaches the case's name, not the value itself.
    uint32_t start;  // counter value both counters start from
    bool onCallerStorage;
};

// gtest needs a distinct name of letters, digits and underscores for each case. {4, 0xFFFFFFF3,
// true} becomes esize4_wrapping_init; a second case that differs from it only in another non-zero
// start would get the same name and clash.
std::string ElementCaseName(const ::testing::TestParamInfo<ElementCase> &info) {
    const ElementCase &c = info.param;
    return "esize" + std::to_string(c.esize) + (c.start != 0 ? "_wrapping" : "_fromzero") +
           (c.onCallerStorage ? "_init" : "_alloc");
}

// Named, so that gtest does not print the padding bytes of the record.
void PrintTo(const ElementCase &c, std::ostream *os) {
    *os << "esize " << c.esize << " from " << c.start << (c.onCallerStorage ? " on caller storage" : "");
}

class KfifoModel : public ::testing::TestWithParam<ElementCase> {};

// Runs 40000 random puts, peeks, drops and reads on a 16-element FIFO and repeats each on the
// model. The expected count comes from the model's level before the call, and after each step both
// sides must hold the same number of elements.
TEST_P(KfifoModel, RandomOperationsMatchDeque) {
    const ElementCase c = GetParam();
    constexpr uint32_t kCapacity = 16;
    const uint32_t es = c.esize;
    OddStorage storage(kCapacity * es);
    __kfifo f;
    if (c.onCallerStorage) {
        ASSERT_EQ(0, __kfifo_init(&f, storage.get(), kCapacity * es, es));
    } else {
        ASSERT_EQ(0, __kfifo_alloc(&f, kCapacity, es));
    }
    ASSERT_EQ(kCapacity - 1, f.mask);
    // Equal counters mean an empty FIFO whatever their value, so both can be moved together. From
    // 0xFFFFFFF0 the first element goes to slot 0 and the 16th brings the counter to 0; from
    // 0xFFFFFFF3 the first slot is 3 and 13 elements are enough.
    f.in = f.out = c.start;

    // The seed depends on the element size alone, so cases of one size run the same operations
    // from different counter starts, and a failure can be repeated.
    std::mt19937 rng(1234 + es);
    std::deque<uint8_t> model;  // the bytes of the queued elements
    uint32_t wrappedCopies = 0;
    bool countersWrapped = false;
    // At most 16 elements go in per step, 640000 in all, so a counter that has passed 2^32 stays
    // far below its start value. That makes the plain comparison at the end of the loop a sure
    // sign of a wrap.
    const uint32_t before = f.in;

    for (int iter = 0; iter < 40000; ++iter) {
        // 0 to 19 elements: none at all, and up to three more than the whole FIFO can hold, so
        // that cut-off requests come up as well.
        const uint32_t want = rng() % (kCapacity + 4);
        const uint32_t level = static_cast<uint32_t>(model.size() / es);
        switch (rng() % 4) {
        case 0:
        case 1: {  // put in
            std::vector<uint8_t> src = RandomBytes(rng, want * es);
            uint32_t expect = std::min(want, kCapacity - level);
            // Worked out before the call, which moves f.in. With the next slot at 14 and 5
            // elements to store, 14 + 5 is more than 16: two go to the end of the storage and
            // three to its start.
            if ((f.in & f.mask) + expect > kCapacity) ++wrappedCopies;
            ASSERT_EQ(expect, __kfifo_in(&f, src.data(), want));
            model.insert(model.end(), src.begin(), src.begin() + expect * es);
            break;
        }
        case 2: {  // peek, then sometimes take out (into null: drop)
            // The extra byte gives dst[expect * es] a valid place even when the full request is
            // met, so a copy that runs on by one byte changes the 0xEE there.
            std::vector<uint8_t> dst(want * es + 1, 0xEE);
            uint32_t expect = std::min(want, level);
            ASSERT_EQ(expect, __kfifo_out_peek(&f, dst.data(), want));
            ASSERT_TRUE(std::equal(dst.begin(), dst.begin() + expect * es, model.begin()));
            ASSERT_EQ(0xEE, dst[expect * es]) << "peek wrote past what it reported";
            ASSERT_EQ(level, f.in - f.out) << "peek changed the FIFO";
            if (rng() % 2 == 0) {
                // The expected count from the peek still holds here, because the peek took nothing
                // out.
                ASSERT_EQ(expect, __kfifo_out(&f, nullptr, want));
                model.erase(model.begin(), model.begin() + expect * es);
            }
            break;
        }
        default: {  // take out
            std::vector<uint8_t> dst(want * es);
            uint32_t expect = std::min(want, level);
            // Like the put, this has to look at the counter before the call advances it.
            if ((f.out & f.mask) + expect > kCapacity) ++wrappedCopies;
            ASSERT_EQ(expect, __kfifo_out(&f, dst.data(), want));
            ASSERT_TRUE(std::equal(dst.begin(), dst.begin() + expect * es, model.begin()));
            model.erase(model.begin(), model.begin() + expect * es);
            break;
        }
        }
        // Unsigned subtraction gives the level even when only one counter has wrapped: in = 3 and
        // out = 0xFFFFFFFE give 5. The model holds bytes, hence the division.
        ASSERT_EQ(model.size() / es, f.in - f.out);
        ASSERT_LE(f.in - f.out, kCapacity);
        if (f.in < before) countersWrapped = true;
    }
    // Guards the test itself: if the random steps seldom reached the end of the storage, the
    // comparisons above would pass without trying the split copy.
    EXPECT_GT(wrappedCopies, 1000u) << "copies never split at the end of the storage";
    if (c.start != 0) {
        EXPECT_TRUE(countersWrapped) << "counters never passed 2^32";
    }

    // Caller storage is released by OddStorage's destructor, so only the allocated FIFO goes
    // through __kfifo_free.
    if (!c.onCallerStorage) __kfifo_free(&f);
}

INSTANTIATE_TEST_SUITE_P(Kfifo, KfifoModel,
                         ::testing::Values(ElementCase{1, 0, false}, ElementCase{4, 0, false},
                                           ElementCase{12, 0, false}, ElementCase{1, 0xFFFFFFF0u, false},
                                           ElementCase{4, 0xFFFFFFF0u, false}, ElementCase{12, 0xFFFFFFF0u, false},
                                           ElementCase{4, 0xFFFFFFF3u, true}, ElementCase{12, 0xFFFFFFF3u, true}),
                         ElementCaseName);

// ---- record FIFO against the model -------------------------------------------

struct RecordCase {
    // Bytes of the length prefix stored before each record.
    uint32_t recsize;
    // In bytes, prefixes included; a power of two, so that __kfifo_init uses all of it and the
    // room computed from it is right.
    uint32_t capacity;
    uint32_t start;
};

std::string RecordCaseName(const ::testing::TestParamInfo<RecordCase> &info) {
    return "recsize" + std::to_string(info.param.recsize) + (info.param.start != 0 ? "_wrapping" : "_fromzero");
}

void PrintTo(const RecordCase &c, std::ostream *os) {
    *os << "recsize " << c.recsize << " capacity " << c.capacity << " from " << c.start;
}

class KfifoRecordModel : public ::testing::TestWithParam<RecordCase> {};

// The FIFO is set up with an element size of 1, so its counters count bytes. The model keeps whole
// records without prefixes, and `filled` carries the byte level that in - out must match after
// each step.
TEST_P(KfifoRecordModel, RandomRecordsMatchDeque) {
    const RecordCase c = GetParam();
    const uint32_t rs = c.recsize;
    OddStorage storage(c.capacity);
    __kfifo f;
    ASSERT_EQ(0, __kfifo_init(&f, storage.get(), c.capacity, 1));
    f.in = f.out = c.start;

    std::mt19937 rng(99 + rs);
    std::deque<std::vector<uint8_t>> model;
    uint32_t filled = 0;  // bytes in the FIFO, prefixes included
    uint32_t splitPrefixes = 0, partialReads = 0, refusals = 0;
    bool countersWrapped = false;
    const uint32_t before = f.in;

    for (int iter = 0; iter < 40000; ++iter) {
        switch (rng() % 5) {
        case 0:
        case 1: {  // put a record in (sometimes one too long for the room left)
            // Below a third of the capacity: up to 20 bytes for 64, well within a one-byte prefix,
            // and up to 340 for 1024, which makes use of both bytes of a two-byte prefix.
            uint32_t len = rng() % (c.capacity / 3);
            std::vector<uint8_t> rec = RandomBytes(rng, len);
            // A record needs room for its prefix too. With 50 of 64 bytes filled and a one-byte
            // prefix, 13 bytes just fit and 14 are refused.
            bool fits = len + rs <= c.capacity - filled;
            // When the next free byte is the last one of the storage, the first prefix byte goes
            // there and the second to offset 0. The counter has to be read before the call moves
            // it.
            if (fits && rs == 2 && (f.in & f.mask) == f.mask) ++splitPrefixes;
            // An accepted empty record and a refused one both return 0. The level check after the
            // switch tells them apart, since the accepted one adds its prefix bytes.
            ASSERT_EQ(fits ? len : 0u, __kfifo_in_r(&f, rec.data(), len, rs));
            if (fits) {
                model.push_back(rec);
                filled += len + rs;
            } else {
                ++refusals;
            }
            break;
        }
        case 2: {  // peek into a buffer that may be shorter than the record
            uint32_t bufLen = rng() % (c.capacity / 3);
            std::vector<uint8_t> dst(bufLen + 1, 0xEE);
            uint32_t got = __kfifo_out_peek_r(&f, dst.data(), bufLen, rs);
            // front() on an empty deque is undefined, so this case has to leave before the model
            // is read.
            if (model.empty()) {
                ASSERT_EQ(0u, got);
                break;
            }
            const auto &front = model.front();
            uint32_t expect = std::min<uint32_t>(bufLen, static_cast<uint32_t>(front.size()));
            ASSERT_EQ(expect, got);
            ASSERT_TRUE(std::equal(dst.begin(), dst.begin() + expect, front.begin()));
            ASSERT_EQ(0xEE, dst[expect]);
            // The length comes from the stored prefix, so it is the full record length even if the
            // peek copied less, and it shows that the record is still queued.
            ASSERT_EQ(front.size(), __kfifo_len_r(&f, rs));
            break;
        }
        case 3: {  // take out; a short buffer still consumes the whole record
            uint32_t bufLen = rng() % (c.capacity / 3);
            std::vector<uint8_t> dst(bufLen);
            uint32_t got = __kfifo_out_r(&f, dst.data(), bufLen, rs);
            if (model.empty()) {
                ASSERT_EQ(0u, got);
                break;
            }
            const auto &front = model.front();
            uint32_t expect = std::min<uint32_t>(bufLen, static_cast<uint32_t>(front.size()));
            if (expect < front.size()) ++partialReads;
            ASSERT_EQ(expect, got);
            ASSERT_TRUE(std::equal(dst.begin(), dst.begin() + expect, front.begin()));
            // The model drops the full record and its prefix even if only part was copied;
            // counting `expect` bytes here would put the level out of step.
            filled -= static_cast<uint32_t>(front.size()) + rs;
            model.pop_front();
            break;
        }
        default:  // skip, on a FIFO that holds a record
            if (model.empty()) break;
            ASSERT_EQ(model.front().size(), __kfifo_len_r(&f, rs));
            __kfifo_skip_r(&f, rs);
            filled -= static_cast<uint32_t>(model.front().size()) + rs;
            model.pop_front();
            break;
        }
        ASSERT_EQ(filled, f.in - f.out);
        if (f.in < before) countersWrapped = true;
    }
    // These counts make sure that the random run really met short buffers and a full FIFO, and did
    // not pass for lack of such cases.
    EXPECT_GT(partialReads, 100u);
    EXPECT_GT(refusals, 100u);
    if (rs == 2) {
        EXPECT_GT(splitPrefixes, 0u) << "no prefix was split by the end of the storage";
    }
    if (c.start != 0) {
        EXPECT_TRUE(countersWrapped) << "counters never passed 2^32";
    }
}

// The wrapping cases start 16 and 15 bytes before 2^32, so the first few records already carry the
// counters over it.
INSTANTIATE_TEST_SUITE_P(Kfifo, KfifoRecordModel,
                         ::testing::Values(RecordCase{1, 64, 0}, RecordCase{1, 64, 0xFFFFFFF0u}, RecordCase{2, 1024, 0},
                                           RecordCase{2, 1024, 0xFFFFFFF1u}),
                         RecordCaseName);

// ---- set-up ---------------------------------------------------------------------

TEST(Kfifo, RoundupPowOfTwo) {
    // The result is strictly greater than n, so a power of two moves on to the next one: 8 gives
    // 16, not 8. From 2^31 up the next power does not fit in 32 bits and the result is 0.
    const struct {
        uint32_t n, expect;
    } cases[] = {{0, 1},
                 {1, 2},
                 {2, 4},
                 {5, 8},
                 {7, 8},
                 {8, 16},
                 {1u << 30, 1u << 31},
                 {(1u << 31) - 1, 1u << 31},
                 {1u << 31, 0},
                 {0xFFFFFFFFu, 0}};
    for (const auto &c : cases) EXPECT_EQ(c.expect, roundup_pow_of_two(c.n)) << "n = " << c.n;
}

// __kfifo_alloc prints its size line whatever the outcome; each case runs in its
// own process so that the console holds exactly that line.
TEST(Kfifo, AllocSizesResultsAndLine) {
    // A size that is already a power of two is kept here (8 stays 8, where roundup_pow_of_two(8)
    // gives 16), and others go up. Fewer than two elements is invalid. 3 << 29 elements go up to
    // 2^31, and times 2 bytes that is 2^32, one more than 32 bits hold.
    const struct {
        uint32_t size, esize;
        const char *line;
        int rc;
        // Capacity minus one, or 0 after a failure.
        uint32_t mask;
    } cases[] = {
        {5, 4, "+++++++++++kfifo malloc size = 8\n", 0, 7},
        {8, 4, "+++++++++++kfifo malloc size = 8\n", 0, 7},
        {2, 1, "+++++++++++kfifo malloc size = 2\n", 0, 1},
        {1000, 12, "+++++++++++kfifo malloc size = 1024\n", 0, 1023},
        {0, 4, "+++++++++++kfifo malloc size = 1\n", ZEL_FIFO_INVALID, 0},
        {1, 4, "+++++++++++kfifo malloc size = 1\n", ZEL_FIFO_INVALID, 0},
        {0x80000001u, 1, "+++++++++++kfifo malloc size = 0\n", ZEL_FIFO_INVALID, 0},
        {8, 0, "+++++++++++kfifo malloc size = 8\n", ZEL_FIFO_INVALID, 0},
        // Element count times element size beyond 32 bits: refused, not truncated.
        {1u << 30, 8, "+++++++++++kfifo malloc size = 1073741824\n", ZEL_FIFO_NO_MEMORY, 0},
        {1u << 16, 1u << 16, "+++++++++++kfifo malloc size = 65536\n", ZEL_FIFO_NO_MEMORY, 0},
        {3u << 29, 2, "+++++++++++kfifo malloc size = 2147483648\n", ZEL_FIFO_NO_MEMORY, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " esize " + std::to_string(c.esize));
        ZEL_IN_CHILD([&] {
            __kfifo f;
            // A field that the call forgets to set then reads 0x5A5A5A5A instead of passing by
            // chance as zero.
            std::memset(&f, 0x5A, sizeof(f));
            EXPECT_EQ(c.rc, __kfifo_alloc(&f, c.size, c.esize));
            EXPECT_EQ(c.line, ::zel::test::ChildConsole());
            EXPECT_EQ(c.mask, f.mask);
            // Checked ahead of the branch on the result: the element size is recorded on failure
            // as well, while the mask and both counters are 0.
            EXPECT_EQ(c.esize, f.esize);
            EXPECT_EQ(0u, f.in);
            EXPECT_EQ(0u, f.out);
            if (c.rc != 0) {
                EXPECT_EQ(nullptr, f.data);
                // A FIFO that failed to set up takes nothing (its storage is null).
                const uint8_t bytes[4] = {1, 2, 3, 4};
                EXPECT_EQ(0u, __kfifo_in(&f, bytes, 1));
                EXPECT_EQ(0u, __kfifo_in_r(&f, bytes, 1, 1));
                EXPECT_EQ(0u, f.in);
                __kfifo_free(&f);  // harmless on a FIFO that was never set up
                // Leaves only the lambda; the loop goes on with the next case.
                return;
            }
            ASSERT_NE(nullptr, f.data);
            // The whole capacity is backed by storage (ASan checks the bounds).
            const uint32_t cap = f.mask + 1;
            std::vector<uint8_t> src(cap * c.esize), dst(cap * c.esize);
            for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7);
            // src and dst hold exactly cap elements, so asking for three more also shows that the
            // count is cut before the copy: otherwise the copy would run past the vectors.
            EXPECT_EQ(cap, __kfifo_in(&f, src.data(), cap + 3));
            EXPECT_EQ(cap, __kfifo_out(&f, dst.data(), cap + 3));
            EXPECT_EQ(src, dst);
            // The lock is ready for callers that share the FIFO.
            EXPECT_EQ(0, uv_mutex_trylock(&f.lock));
            // A trylock that returns 0 has taken the lock, so it must be given back before the
            // FIFO is torn down.
            uv_mutex_unlock(&f.lock);
            __kfifo_free(&f);
            EXPECT_EQ(nullptr, f.data);
            EXPECT_EQ(0u, f.mask);
            EXPECT_EQ(0u, f.esize);
            EXPECT_EQ(0u, f.in);
            EXPECT_EQ(0u, f.out);
        });
    }
}

// The allocation itself failing: the address space of the child is capped below the block.
TEST(Kfifo, AllocOutOfMemory) {
    if (!::zel::test::AddressSpaceCapWorks())
        GTEST_SKIP() << "an address-space cap does not take effect in this build or emulator";
    ZEL_IN_CHILD([] {
        // 2^30 elements of one byte pass the 32-bit size check, so with 256 MiB of address space
        // it is the 1 GiB allocation that fails, not the arithmetic as in the table above.
        ASSERT_TRUE(::zel::test::CapAddressSpace(size_t{256} << 20));
        __kfifo f;
        EXPECT_EQ(ZEL_FIFO_NO_MEMORY, __kfifo_alloc(&f, 1u << 30, 1));
        EXPECT_EQ(nullptr, f.data);
        EXPECT_EQ(0u, f.mask);
        EXPECT_EQ("+++++++++++kfifo malloc size = 1073741824\n", ::zel::test::ChildConsole());
    });
}

// Counts that are not powers of two are rounded down, never up, so the ring
// stays inside the caller's storage; each storage block is exactly `bytes` long
// so that ASan sees any write past it.
TEST(Kfifo, InitOnCallerStorage) {
    // The element count is bytes / esize, rounded down to a power of two: 120 / 12 is 10, so 8 are
    // used and the mask is 7; 1000 / 4 is 250, so 128 and 127. 23 / 12 leaves one element, which
    // is below the minimum of two.
    const struct {
        uint32_t bytes, esize;
        int rc;
        uint32_t mask;
    } cases[] = {
        {16, 1, 0, 15},
        {15, 1, 0, 7},
        {3, 1, 0, 1},
        {2, 1, 0, 1},
        {96, 12, 0, 7},
        {120, 12, 0, 7},
        {1000, 4, 0, 127},
        {1, 1, ZEL_FIFO_INVALID, 0},
        {23, 12, ZEL_FIFO_INVALID, 0},
        {0, 4, ZEL_FIFO_INVALID, 0},
        {16, 0, ZEL_FIFO_INVALID, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("bytes " + std::to_string(c.bytes) + " esize " + std::to_string(c.esize));
        ZEL_IN_CHILD([&] {
            // malloc(0) may return null, so one byte is taken instead and the check of f.data
            // below compares against a real address.
            void *storage = std::malloc(c.bytes ? c.bytes : 1);
            __kfifo f;
            std::memset(&f, 0x5A, sizeof(f));
            EXPECT_EQ(c.rc, __kfifo_init(&f, storage, c.bytes, c.esize));
            EXPECT_EQ(c.mask, f.mask);
            // Holds for the refused cases too: init keeps the caller's pointer, whereas a failed
            // alloc leaves data null.
            EXPECT_EQ(storage, f.data);
            EXPECT_EQ(c.esize, f.esize);
            EXPECT_EQ(0u, f.in);
            EXPECT_EQ(0u, f.out);
            EXPECT_EQ("", ::zel::test::ChildConsole()) << "init prints nothing";
            if (c.rc == 0) {
                const uint32_t cap = f.mask + 1;
                std::vector<uint8_t> src(static_cast<size_t>(cap) * c.esize, 0xA5);
                // Fill twice with an offset, so the copies reach both ends.
                EXPECT_EQ(cap, __kfifo_in(&f, src.data(), cap * 2));
                EXPECT_EQ(1u, __kfifo_out(&f, nullptr, 1));
                // One element was dropped from a full FIFO, so only one of the five fits. The
                // counter stands at cap, so it goes into slot 0.
                EXPECT_EQ(1u, __kfifo_in(&f, src.data(), 5));
                EXPECT_EQ(0, uv_mutex_trylock(&f.lock));
                uv_mutex_unlock(&f.lock);
                // Only a successful set-up gets here, so the lock is destroyed only where it was
                // found usable. The storage is the caller's and is freed separately below.
                uv_mutex_destroy(&f.lock);
            }
            std::free(storage);
        });
    }
}

// ---- element edge cases -----------------------------------------------------

TEST(Kfifo, FullFifoTakesWhatFits) {
    uint32_t storage[8];
    __kfifo f;
    ASSERT_EQ(0, __kfifo_init(&f, storage, sizeof(storage), sizeof(uint32_t)));
    uint32_t src[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(8u, __kfifo_in(&f, src, 10));
    EXPECT_EQ(0u, __kfifo_in(&f, src, 1));
    EXPECT_EQ(8u, f.in - f.out);

    // A read into null drops elements; the next read continues after them.
    EXPECT_EQ(3u, __kfifo_out(&f, nullptr, 3));
    uint32_t dst[8] = {};
    // Eight are asked for and five are left: 1 to 3 were dropped, so the read starts at 4.
    EXPECT_EQ(5u, __kfifo_out(&f, dst, 8));
    EXPECT_EQ((std::vector<uint32_t>{4, 5, 6, 7, 8}), std::vector<uint32_t>(dst, dst + 5));
    EXPECT_EQ(0u, __kfifo_out(&f, dst, 8));
    EXPECT_EQ(0u, __kfifo_out_peek(&f, dst, 8));
    uv_mutex_destroy(&f.lock);
}

// Elements put in across the end of the storage come out in order, with the
// counters passing 2^32 on the way.
TEST(Kfifo, CopySplitsAcrossEndAndCounterWrap) {
    uint8_t storage[8 * 12];
    __kfifo f;
    ASSERT_EQ(0, __kfifo_init(&f, storage, sizeof(storage), 12));
    f.in = f.out = 0xFFFFFFFEu;  // two slots before the wrap of both the storage and the counters
    std::vector<uint8_t> src(5 * 12);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(5u, __kfifo_in(&f, src.data(), 5));
    // 0xFFFFFFFE + 5 is 3 modulo 2^32, while out stays at 0xFFFFFFFE, so in is the smaller number
    // although five elements are queued.
    EXPECT_EQ(3u, f.in);
    EXPECT_EQ(5u, f.in - f.out);
    // Slots 6 and 7 hold the first two elements, slots 0..2 the next three.
    EXPECT_EQ(0, std::memcmp(storage + 6 * 12, src.data(), 2 * 12));
    EXPECT_EQ(0, std::memcmp(storage, src.data() + 2 * 12, 3 * 12));
    std::vector<uint8_t> dst(5 * 12);
    EXPECT_EQ(5u, __kfifo_out(&f, dst.data(), 9));
    EXPECT_EQ(src, dst);
    uv_mutex_destroy(&f.lock);
}

// The documented way to share a FIFO: each call under its lock.
TEST(Kfifo, SharedBetweenThreadsUnderLock) {
    __kfifo f;
    // 64 slots for 50000 numbers, so the ring is reused some 780 times and both threads keep
    // meeting a full or an empty FIFO.
    ASSERT_EQ(0, __kfifo_alloc(&f, 64, sizeof(uint32_t)));
    constexpr uint32_t kCount = 50000;
    std::thread producer([&] {
        uint32_t next = 0;
        while (next < kCount) {
            uint32_t batch[7];
            for (uint32_t i = 0; i < 7; ++i) batch[i] = next + i;
            // All seven entries of the batch are filled, but near the end only those below kCount
            // are offered, so the consumer never sees a number past the last.
            uint32_t n = std::min<uint32_t>(7, kCount - next);
            uv_mutex_lock(&f.lock);
            uint32_t put = __kfifo_in(&f, batch, n);
            uv_mutex_unlock(&f.lock);
            // Only what was taken counts. If 3 of 7 fitted, the next batch starts at the fourth
            // number again, so nothing is lost or sent twice.
            next += put;
            if (put == 0) std::this_thread::yield();
        }
    });
    uint32_t expect = 0;
    // A flag rather than an ASSERT in the loop: a fatal assertion returns at once, and destroying
    // the producer while it is still joinable would end the process.
    bool inOrder = true;
    while (expect < kCount) {
        uint32_t got[5];
        uv_mutex_lock(&f.lock);
        uint32_t n = __kfifo_out(&f, got, 5);
        uv_mutex_unlock(&f.lock);
        if (n == 0) std::this_thread::yield();
        // `expect` advances on a mismatch too, so the loop ends after kCount elements whatever
        // their values, and the producer is not left waiting on a full FIFO.
        for (uint32_t i = 0; i < n; ++i, ++expect) {
            if (got[i] != expect) inOrder = false;
        }
    }
    // The producer uses the FIFO and its lock, so it has to be finished before they are freed.
    producer.join();
    EXPECT_TRUE(inOrder);
    __kfifo_free(&f);
}

// ---- record edge cases ------------------------------------------------------

class KfifoRecord : public ::testing::Test {
protected:
    // Must be called first in each test. The ASSERT returns from this helper only, so the test
    // body would still go on after a failed set-up.
    void SetUpCapacity(uint32_t bytes) {
        storage_.assign(bytes, 0);
        ASSERT_EQ(0, __kfifo_init(&f_, storage_.data(), bytes, 1));
    }
    void TearDown() override {
        // The mask stays 0 until a set-up succeeds, so a lock that was never initialised is not
        // destroyed.
        if (f_.mask != 0) uv_mutex_destroy(&f_.lock);
    }
    // f_ points into this vector, so it must not be resized after SetUpCapacity.
    std::vector<uint8_t> storage_;
    __kfifo f_{};
};

TEST_F(KfifoRecord, RecordIsTakenWholeOrNotAtAll) {
    SetUpCapacity(16);
    std::vector<uint8_t> rec(16, 0x11);
    EXPECT_EQ(0u, __kfifo_in_r(&f_, rec.data(), 16, 1)) << "17 bytes in all do not fit";
    EXPECT_EQ(0u, f_.in);
    // 15 bytes and the prefix fill the 16 exactly.
    EXPECT_EQ(15u, __kfifo_in_r(&f_, rec.data(), 15, 1));
    EXPECT_EQ(16u, f_.in - f_.out);
    EXPECT_EQ(15u, __kfifo_len_r(&f_, 1));
    EXPECT_EQ(0u, __kfifo_in_r(&f_, rec.data(), 0, 1)) << "even an empty record needs its prefix";
    // The refusal and an accepted empty record both return 0; only the counter, still at 16 and
    // not 17, proves that nothing was stored.
    EXPECT_EQ(16u, f_.in);
}

TEST_F(KfifoRecord, TwoBytePrefixIsLittleEndianAndMaySplit) {
    SetUpCapacity(512);
    // 258 is 0x0102, so the two prefix bytes differ and their order can be read from the storage.
    std::vector<uint8_t> rec(258);
    for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>(i ^ 0x5C);
    EXPECT_EQ(258u, __kfifo_in_r(&f_, rec.data(), 258, 2));
    EXPECT_EQ(0x02, storage_[0]);
    EXPECT_EQ(0x01, storage_[1]);
    EXPECT_EQ(0, std::memcmp(storage_.data() + 2, rec.data(), rec.size()));

    // The prefix straddling the end of the storage: low byte last, high byte first.
    f_.in = f_.out = 511;
    // Both counters were set to 511, which empties the FIFO and puts the next byte in the last
    // slot of the 512; the payload then starts at offset 1.
    EXPECT_EQ(258u, __kfifo_in_r(&f_, rec.data(), 258, 2));
    EXPECT_EQ(0x02, storage_[511]);
    EXPECT_EQ(0x01, storage_[0]);
    EXPECT_EQ(258u, __kfifo_len_r(&f_, 2));
    std::vector<uint8_t> dst(300);
    EXPECT_EQ(258u, __kfifo_out_r(&f_, dst.data(), 300, 2));
    EXPECT_TRUE(std::equal(rec.begin(), rec.end(), dst.begin()));
    EXPECT_EQ(f_.in, f_.out);
}

TEST_F(KfifoRecord, ShortBufferConsumesWholeRecord) {
    SetUpCapacity(64);
    const uint8_t first[10] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
    const uint8_t second[3] = {'x', 'y', 'z'};
    ASSERT_EQ(10u, __kfifo_in_r(&f_, first, 10, 1));
    ASSERT_EQ(3u, __kfifo_in_r(&f_, second, 3, 1));
    uint8_t dst[8];
    // The filler shows which bytes a call wrote: after two reads of at most four bytes, the last
    // four must still be '#'.
    std::memset(dst, '#', sizeof(dst));
    EXPECT_EQ(4u, __kfifo_out_peek_r(&f_, dst, 4, 1));
    EXPECT_EQ(15u, f_.in - f_.out) << "peek leaves the FIFO alone";
    EXPECT_EQ(4u, __kfifo_out_r(&f_, dst, 4, 1));
    EXPECT_EQ("abcd####", std::string(reinterpret_cast<char *>(dst), 8));
    EXPECT_EQ(4u, f_.in - f_.out) << "all 11 bytes of the first record are gone";
    EXPECT_EQ(3u, __kfifo_out_r(&f_, dst, 8, 1));
    EXPECT_EQ("xyz", std::string(reinterpret_cast<char *>(dst), 3));
}

TEST_F(KfifoRecord, EmptyFifoReadsNothing) {
    SetUpCapacity(32);
    // Equal but not zero, since being empty depends on the difference of the counters and not on
    // their values.
    f_.in = f_.out = 7;
    uint8_t dst[4] = {1, 2, 3, 4};
    EXPECT_EQ(0u, __kfifo_out_peek_r(&f_, dst, 4, 1));
    EXPECT_EQ(0u, __kfifo_out_r(&f_, dst, 4, 2));
    EXPECT_EQ(7u, f_.in);
    // The storage is all zeros, so a read that missed the empty state would find a length of 0 and
    // still return 0. Only this counter, moved on by the prefix, would give it away.
    EXPECT_EQ(7u, f_.out);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4}), std::vector<uint8_t>(dst, dst + 4));
}

TEST_F(KfifoRecord, SkipDropsOneRecord) {
    SetUpCapacity(64);
    const uint8_t a[5] = {1, 2, 3, 4, 5}, b[2] = {9, 8};
    ASSERT_EQ(5u, __kfifo_in_r(&f_, a, 5, 2));
    ASSERT_EQ(2u, __kfifo_in_r(&f_, b, 2, 2));
    __kfifo_skip_r(&f_, 2);
    // 5 + 2 and 2 + 2 bytes went in, 11 in all; the skip removes the first 7, prefix included.
    EXPECT_EQ(4u, f_.in - f_.out);
    EXPECT_EQ(2u, __kfifo_len_r(&f_, 2));
    uint8_t dst[2];
    EXPECT_EQ(2u, __kfifo_out_r(&f_, dst, 2, 2));
    EXPECT_EQ(9, dst[0]);
    EXPECT_EQ(8, dst[1]);
}

// A length the prefix cannot hold would be stored truncated and the FIFO misread
// from then on; such a record is refused instead.
TEST_F(KfifoRecord, RecordLongerThanPrefixIsRefused) {
    // 131072 bytes leave ample room, so the 256-byte and 65536-byte records below can be refused
    // only because of their prefix.
    SetUpCapacity(1u << 17);
    std::vector<uint8_t> rec(65536, 0x77);
    EXPECT_EQ(0u, __kfifo_in_r(&f_, rec.data(), 256, 1));
    EXPECT_EQ(0u, __kfifo_in_r(&f_, rec.data(), 65536, 2));
    // 0xFFFFFFFF + 2 wraps to 1, which would seem to fit. The source buffer has only 65536 bytes,
    // so the refusal must also come before any copy.
    EXPECT_EQ(0u, __kfifo_in_r(&f_, rec.data(), 0xFFFFFFFFu, 2)) << "len + recsize must not wrap";
    EXPECT_EQ(0u, f_.in);

    EXPECT_EQ(255u, __kfifo_in_r(&f_, rec.data(), 255, 1));
    EXPECT_EQ(255u, __kfifo_len_r(&f_, 1));
    // Empties the FIFO before the prefix size changes: a record has to be read with the same size
    // it was written with.
    __kfifo_skip_r(&f_, 1);
    EXPECT_EQ(65535u, __kfifo_in_r(&f_, rec.data(), 65535, 2));
    EXPECT_EQ(65535u, __kfifo_len_r(&f_, 2));
    std::vector<uint8_t> dst(65535);
    EXPECT_EQ(65535u, __kfifo_out_r(&f_, dst.data(), 65535, 2));
    EXPECT_EQ(f_.in, f_.out);
}

TEST(Kfifo, MaxRecordLength) {
    // The result is the smaller of len and the largest number the prefix can hold: 255, 65535 and
    // 0xFFFFFF for one, two and three bytes. From four bytes on, any 32-bit length fits and comes
    // back unchanged.
    const struct {
        uint32_t len, recsize, expect;
    } cases[] = {{300, 1, 255},     {255, 1, 255},
                 {5, 1, 5},         {300, 2, 300},
                 {70000, 2, 65535}, {0xFFFFFFFFu, 3, 0xFFFFFFu},
                 {70000, 4, 70000}, {0xFFFFFFFFu, 8, 0xFFFFFFFFu}};
    for (const auto &c : cases) {
        EXPECT_EQ(c.expect, __kfifo_max_r(c.len, c.recsize)) << c.len << ", " << c.recsize;
    }
}

}  // namespace
