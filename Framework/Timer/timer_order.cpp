// The table's order index: sorted blocks of keys under a sorted array of
// each block's first key (a B+ tree of two levels).
//
// A red-black tree of 100,000 keys is some twenty nodes deep, each node a
// cache miss of its own; here a search reads the first keys, which lie side
// by side, and one block. Every block but a lone one is at least half full,
// so n keys never take more than max(1, 2n / kBlockKeys) blocks, and Reserve
// keeps that many for n + 1 at hand: an insertion after a Reserve, and a move
// (an erase, then an insertion) or a removal at any time, never allocate.
#include "timer_internal.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zel::timer {

namespace {

constexpr size_t kHalf = TimerOrder::kBlockKeys / 2;
// Blocks kept beyond what the keys may take, so that a table that grows and
// shrinks by a few does not allocate and free a block each time.
constexpr size_t kSpareBlocks = 2;

// Blocks that n keys may take.
size_t BlocksFor(size_t n) {
    return std::max<size_t>(1, 2 * n / TimerOrder::kBlockKeys);
}

}  // namespace

struct TimerOrder::Block {
    size_t n;
    TimerOrderKey keys[kBlockKeys];
};

namespace {

// A block of a large table is seldom in the cache: all of its lines are
// asked for at once, rather than one miss after another as the search goes.
template <class Block>
void Prefetch(const Block *block) {
    const auto *p = reinterpret_cast<const unsigned char *>(block);
    for (size_t at = 0; at < sizeof(Block); at += 64) __builtin_prefetch(p + at);
}

}  // namespace

TimerOrder::~TimerOrder() {
    for (Block *block : blocks_) delete block;
    for (Block *block : spare_) delete block;
}

size_t TimerOrder::Allocated() const {
    return blocks_.size() + spare_.size();
}

bool TimerOrder::Reserve() {
    const size_t need = BlocksFor(size_ + 1);
    try {
        // The arrays first: a freed block goes to spare_ and a split into
        // blocks_ and firsts_ without growing them.
        blocks_.reserve(need);
        firsts_.reserve(need);
        spare_.reserve(need);
        while (Allocated() < need) spare_.push_back(new Block{});
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

size_t TimerOrder::BlockOf(const TimerOrderKey &key) const {
    auto at = std::upper_bound(firsts_.begin(), firsts_.end(), key, TimerOrderLess());
    return at == firsts_.begin() ? 0 : static_cast<size_t>(at - firsts_.begin()) - 1;
}

TimerOrder::Neighbours TimerOrder::Insert(const TimerOrderKey &key) {
    if (blocks_.empty()) {
        blocks_.push_back(TakeSpare());
        firsts_.push_back(key);
    }
    size_t b = BlockOf(key);
    Block *block = blocks_[b];
    Prefetch(block);
    if (block->n == kBlockKeys) {
        // The upper half into a new block after it.
        Block *upper = TakeSpare();
        upper->n = kBlockKeys - kHalf;
        std::memcpy(upper->keys, block->keys + kHalf, upper->n * sizeof(TimerOrderKey));
        block->n = kHalf;
        blocks_.insert(blocks_.begin() + static_cast<ptrdiff_t>(b) + 1, upper);
        firsts_.insert(firsts_.begin() + static_cast<ptrdiff_t>(b) + 1, upper->keys[0]);
        if (!TimerOrderLess()(key, upper->keys[0])) {
            ++b;
            block = upper;
        }
    }
    TimerOrderKey *end = block->keys + block->n;
    TimerOrderKey *at = std::upper_bound(block->keys, end, key, TimerOrderLess());
    std::memmove(at + 1, at, static_cast<size_t>(end - at) * sizeof(TimerOrderKey));
    *at = key;
    ++block->n;
    ++size_;
    firsts_[b] = block->keys[0];
    Neighbours around{nullptr, nullptr};
    if (at > block->keys) {
        around.prev = at[-1].item;
    } else if (b > 0) {
        around.prev = blocks_[b - 1]->keys[blocks_[b - 1]->n - 1].item;
    }
    if (at + 1 < block->keys + block->n) {
        around.next = at[1].item;
    } else if (b + 1 < blocks_.size()) {
        around.next = blocks_[b + 1]->keys[0].item;
    }
    return around;
}

void TimerOrder::Erase(const TimerOrderKey &key) {
    if (blocks_.empty()) return;
    const size_t b = BlockOf(key);
    Block *block = blocks_[b];
    Prefetch(block);
    TimerOrderKey *end = block->keys + block->n;
    TimerOrderKey *at = std::lower_bound(block->keys, end, key, TimerOrderLess());
    if (at == end || TimerOrderLess()(key, *at)) return;  // not filed
    std::memmove(at, at + 1, static_cast<size_t>(end - at - 1) * sizeof(TimerOrderKey));
    --block->n;
    --size_;
    if (block->n > 0) firsts_[b] = block->keys[0];
    if (blocks_.size() == 1) {
        if (block->n == 0) {
            blocks_.clear();
            firsts_.clear();
            GiveBack(block);
        }
        return;
    }
    if (block->n >= kHalf) return;
    // Less than half full: merge with a neighbour when both fit in one
    // block, else take one key from it.
    const size_t left = b > 0 ? b - 1 : b;
    const size_t right = left + 1;
    Block *l = blocks_[left];
    Block *r = blocks_[right];
    if (l->n + r->n <= kBlockKeys) {
        std::memcpy(l->keys + l->n, r->keys, r->n * sizeof(TimerOrderKey));
        l->n += r->n;
        blocks_.erase(blocks_.begin() + static_cast<ptrdiff_t>(right));
        firsts_.erase(firsts_.begin() + static_cast<ptrdiff_t>(right));
        firsts_[left] = l->keys[0];
        GiveBack(r);
    } else if (block == l) {
        l->keys[l->n++] = r->keys[0];
        std::memmove(r->keys, r->keys + 1, --r->n * sizeof(TimerOrderKey));
        firsts_[right] = r->keys[0];
    } else {
        std::memmove(r->keys + 1, r->keys, r->n++ * sizeof(TimerOrderKey));
        r->keys[0] = l->keys[--l->n];
        firsts_[right] = r->keys[0];
    }
}

TimerOrder::Block *TimerOrder::TakeSpare() {
    // Never empty after a Reserve for one more key, nor in a move (see
    // above); a block made here would mean a broken count.
    if (spare_.empty()) spare_.push_back(new Block{});
    Block *block = spare_.back();
    spare_.pop_back();
    block->n = 0;
    return block;
}

void TimerOrder::GiveBack(Block *block) {
    spare_.push_back(block);  // within its capacity (Reserve)
    // Blocks beyond what the keys may take, and a few to spare, go back.
    while (!spare_.empty() && Allocated() > BlocksFor(size_ + 1) + kSpareBlocks) {
        delete spare_.back();
        spare_.pop_back();
    }
}

const TimerOrderKey &TimerOrder::Iterator::operator*() const {
    return order_->blocks_[block_]->keys[pos_];
}

TimerOrder::Iterator &TimerOrder::Iterator::operator++() {
    if (++pos_ == order_->blocks_[block_]->n) {
        ++block_;
        pos_ = 0;
    }
    return *this;
}

TimerOrder::Iterator TimerOrder::begin() const {
    return Iterator(this, 0, 0);
}

TimerOrder::Iterator TimerOrder::end() const {
    return Iterator(this, blocks_.size(), 0);
}

}  // namespace zel::timer
