#pragma once
// Finds the slot that holds an object's key. The keys stay where the controller keeps them (in
// the slot's entry): the index holds only slot numbers and 32 bits of each key's hash, eight
// bytes a bucket, with no allocation for each key as a node-based map makes (and a node, for a
// thousand objects, is a thousand first touches of fresh memory on the way of a list).
//
// Open addressing with linear probing; an erase shifts the buckets after it back, so no
// tombstones build up. Callers give each key's hash (the same for a key every time) and, to
// find, a function from a slot to its key.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kube::runtime {

class SlotIndex {
public:
    using Slot = std::uint32_t;

    static std::uint32_t hash(std::string_view key);

    std::size_t size() const { return count_; }

    template <typename KeyOf>
    std::optional<Slot> find(std::string_view key, std::uint32_t h, const KeyOf& key_of) const {
        if (buckets_.empty()) return std::nullopt;
        for (std::size_t i = h & mask(); buckets_[i].slot != EMPTY; i = (i + 1) & mask())
            if (buckets_[i].hash == h && key_of(buckets_[i].slot) == key) return buckets_[i].slot;
        return std::nullopt;
    }

    // Room for `n` keys without growing on the way (a list whose size the server told).
    void reserve(std::size_t n);
    // `slot` must not be in the index.
    void insert(std::uint32_t h, Slot slot);
    // Removes `slot`, inserted with hash `h`; nothing when it is not there.
    void erase(std::uint32_t h, Slot slot);

private:
    static constexpr Slot EMPTY = ~Slot{0};
    struct Bucket {
        Slot slot = EMPTY;
        std::uint32_t hash = 0;
    };
    std::size_t mask() const { return buckets_.size() - 1; }
    void place(Bucket b);

    std::vector<Bucket> buckets_;  // a power of two of them, at most half in use
    std::size_t count_ = 0;
};

}  // namespace kube::runtime
