#include "kube/runtime/slot_index.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <utility>

namespace kube::runtime {

std::uint32_t SlotIndex::hash(std::string_view key) {
    const std::size_t h = std::hash<std::string_view>{}(key);
    // Both halves, so that the buckets (chosen by the low bits) take all of the hash's spread.
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

void SlotIndex::place(Bucket b) {
    std::size_t i = b.hash & mask();
    while (buckets_[i].slot != EMPTY) i = (i + 1) & mask();
    buckets_[i] = b;
}

void SlotIndex::reserve(std::size_t n) {
    const std::size_t want = std::bit_ceil(std::max<std::size_t>(16, 2 * n));
    if (want <= buckets_.size()) return;
    std::vector<Bucket> old = std::exchange(buckets_, std::vector<Bucket>(want));
    for (const Bucket& b : old)
        if (b.slot != EMPTY) place(b);
}

void SlotIndex::insert(std::uint32_t h, Slot slot) {
    if ((count_ + 1) * 2 > buckets_.size()) reserve(buckets_.empty() ? 8 : buckets_.size());
    place(Bucket{slot, h});
    ++count_;
}

void SlotIndex::erase(std::uint32_t h, Slot slot) {
    if (buckets_.empty()) return;
    std::size_t i = h & mask();
    while (buckets_[i].slot != slot) {
        if (buckets_[i].slot == EMPTY) return;
        i = (i + 1) & mask();
    }
    // Every bucket after the hole, up to the next empty one, moves back into it when the hole
    // lies between its home and where it is: a later find would stop at the hole otherwise.
    for (std::size_t j = (i + 1) & mask(); buckets_[j].slot != EMPTY; j = (j + 1) & mask()) {
        const std::size_t home = buckets_[j].hash & mask();
        if (((j - home) & mask()) >= ((j - i) & mask())) {
            buckets_[i] = buckets_[j];
            i = j;
        }
    }
    buckets_[i] = Bucket{};
    --count_;
}

}  // namespace kube::runtime
