// The table's order index on its own, against a sorted set of the same keys:
// random insertions, moves and removals with many equal seconds and
// priorities, the neighbours each insertion gives, and what it keeps at hand:
// after a Reserve no insertion, move or removal allocates, also when every
// timer of a second moves to the next day together, as in a tick.
#include <random>
#include <set>
#include <vector>

#include "timer_test_util.h"

namespace zel::test {
namespace {

using Model = std::set<TimerOrderKey, TimerOrderLess>;

::testing::AssertionResult SameOrder(const TimerOrder &order, const Model &model) {
    std::vector<AlarmTimerItem *> got, want;
    for (const TimerOrderKey &k : order) got.push_back(k.item);
    for (const TimerOrderKey &k : model) want.push_back(k.item);
    if (got != want) return ::testing::AssertionFailure() << "the order differs from the sorted set";
    if (order.size() != model.size()) return ::testing::AssertionFailure() << "size " << order.size();
    const size_t most = std::max<size_t>(1, 2 * order.size() / TimerOrder::kBlockKeys);
    if (order.Blocks() > most) {
        return ::testing::AssertionFailure() << order.Blocks() << " blocks for " << order.size() << " keys";
    }
    return ::testing::AssertionSuccess();
}

// The neighbours an insertion gave against the set's.
::testing::AssertionResult NeighboursAgree(const TimerOrder::Neighbours &got, const Model &model,
                                           const TimerOrderKey &key) {
    auto at = model.find(key);
    AlarmTimerItem *prev = at == model.begin() ? nullptr : std::prev(at)->item;
    AlarmTimerItem *next = std::next(at) == model.end() ? nullptr : std::next(at)->item;
    if (got.prev != prev || got.next != next) return ::testing::AssertionFailure() << "wrong neighbours";
    return ::testing::AssertionSuccess();
}

TEST(TimerOrderIndex, AgreesWithASortedSetThroughInsertsMovesAndRemovals) {
    std::mt19937 rng(7);
    std::vector<AlarmTimerItem> items(3000);
    std::vector<TimerOrderKey> keyOf(items.size());
    std::vector<bool> filed(items.size(), false);
    TimerOrder order;
    Model model;
    int64_t seq = 0;
    auto newKey = [&](size_t i) {
        // Few seconds and priorities: many keys that differ by their place only.
        return TimerOrderKey{static_cast<time_t>(std::uniform_int_distribution<int>(0, 300)(rng)),
                             std::uniform_int_distribution<int>(0, 2)(rng), ++seq, &items[i]};
    };
    for (int step = 0; step < 60000; ++step) {
        const size_t i = std::uniform_int_distribution<size_t>(0, items.size() - 1)(rng);
        const int what = std::uniform_int_distribution<int>(0, 9)(rng);
        // Grows to about two thirds of the items, then stays there.
        if (!filed[i]) {
            if (what < 3) continue;
            ASSERT_TRUE(order.Reserve());
            const size_t reserved = order.Allocated();
            keyOf[i] = newKey(i);
            const TimerOrder::Neighbours around = order.Insert(keyOf[i]);
            model.insert(keyOf[i]);
            ASSERT_TRUE(NeighboursAgree(around, model, keyOf[i])) << "step " << step;
            ASSERT_EQ(reserved, order.Allocated()) << "an insertion after a Reserve allocated, step " << step;
            filed[i] = true;
        } else if (what < 6) {
            const size_t before = order.Allocated();
            order.Erase(keyOf[i]);
            model.erase(keyOf[i]);
            keyOf[i] = newKey(i);
            const TimerOrder::Neighbours around = order.Insert(keyOf[i]);
            model.insert(keyOf[i]);
            ASSERT_TRUE(NeighboursAgree(around, model, keyOf[i])) << "step " << step;
            ASSERT_GE(before, order.Allocated()) << "a move allocated, step " << step;
        } else {
            const size_t before = order.Allocated();
            order.Erase(keyOf[i]);
            model.erase(keyOf[i]);
            filed[i] = false;
            ASSERT_GE(before, order.Allocated()) << "a removal allocated, step " << step;
        }
        if (step % 500 == 0) {
            ASSERT_TRUE(SameOrder(order, model)) << "step " << step;
        }
    }
    ASSERT_TRUE(SameOrder(order, model));
    for (size_t i = 0; i < items.size(); ++i) {
        if (filed[i]) {
            order.Erase(keyOf[i]);
        }
    }
    EXPECT_EQ(0u, order.size());
    EXPECT_EQ(order.end(), order.begin());
    EXPECT_LE(order.Allocated(), 3u) << "the blocks of an empty index go back but a few";
}

// 20,000 keys of one second move one after another to the next day, each
// before those already there (a tick re-arming daily timers), then back:
// the blocks the first Reserves left are enough for every move.
TEST(TimerOrderIndex, ATickOfMovesNeedsNoBlockBeyondItsReserve) {
    constexpr size_t kKeys = 20000;
    std::vector<AlarmTimerItem> items(kKeys);
    TimerOrder order;
    Model model;
    std::vector<TimerOrderKey> keys(kKeys);
    for (size_t i = 0; i < kKeys; ++i) {
        ASSERT_TRUE(order.Reserve());
        const size_t reserved = order.Allocated();
        keys[i] = TimerOrderKey{1000, 0, static_cast<int64_t>(i + 1), &items[i]};
        order.Insert(keys[i]);
        model.insert(keys[i]);
        ASSERT_EQ(reserved, order.Allocated()) << "insertion " << i;
    }
    const size_t reserved = order.Allocated();
    int64_t front = 0;
    for (time_t to : {time_t{1000 + 86400}, time_t{1000}}) {
        for (size_t i = 0; i < kKeys; ++i) {
            order.Erase(keys[i]);
            model.erase(keys[i]);
            keys[i] = TimerOrderKey{to, 0, --front, &items[i]};
            order.Insert(keys[i]);
            model.insert(keys[i]);
            ASSERT_EQ(reserved, order.Allocated()) << "move " << i;
        }
        ASSERT_TRUE(SameOrder(order, model));
    }
}

}  // namespace
}  // namespace zel::test
