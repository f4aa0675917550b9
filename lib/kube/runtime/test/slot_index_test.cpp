#include "kube/runtime/slot_index.hpp"

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kube::runtime::SlotIndex;

// Random inserts, erases and finds against a map, with hashes from a handful of values (every
// key collides with many others, runs wrap past the table's end, erases shift runs back) and
// with the real hash.
TEST(SlotIndex, AgreesWithAMap) {
    for (const std::uint32_t spread : {1u, 3u, 7u, 0u}) {
        SCOPED_TRACE(spread);
        std::vector<std::string> keys;  // by slot
        for (int i = 0; i < 200; ++i) keys.push_back("ns/object-" + std::to_string(i));
        auto h = [&](std::uint32_t slot) {
            // Near the top of the range too, so that runs start at the table's last buckets.
            return spread == 0 ? SlotIndex::hash(keys[slot]) : ~std::uint32_t{0} - slot % spread;
        };
        auto key_of = [&](SlotIndex::Slot s) -> const std::string& { return keys[s]; };
        SlotIndex index;
        std::map<std::uint32_t, bool> in;  // slot -> inserted
        std::mt19937 rng(42 + spread);
        for (int step = 0; step < 20000; ++step) {
            // Made larger in the middle of use: every key stays findable after the move.
            if (step == 7000) index.reserve(keys.size() * 3);
            const auto slot = static_cast<std::uint32_t>(rng() % keys.size());
            switch (rng() % 3) {
                case 0:
                    if (!in[slot]) {
                        index.insert(h(slot), slot);
                        in[slot] = true;
                    }
                    break;
                case 1:
                    index.erase(h(slot), slot);
                    in[slot] = false;
                    break;
                default: break;
            }
            if (step % 97 == 0) {
                std::size_t count = 0;
                for (std::uint32_t s = 0; s < keys.size(); ++s) {
                    const auto found = index.find(keys[s], h(s), key_of);
                    ASSERT_EQ(found.has_value(), in[s]) << "step " << step << " slot " << s;
                    if (found) {
                        EXPECT_EQ(*found, s);
                        ++count;
                    }
                }
                ASSERT_EQ(index.size(), count);
            }
        }
    }
}

TEST(SlotIndex, EmptyAndAbsent) {
    SlotIndex index;
    auto key_of = [](SlotIndex::Slot) { return std::string_view("x"); };
    EXPECT_EQ(index.find("x", SlotIndex::hash("x"), key_of), std::nullopt);
    index.erase(SlotIndex::hash("x"), 0);  // nothing there
    index.insert(SlotIndex::hash("x"), 0);
    EXPECT_EQ(index.find("x", SlotIndex::hash("x"), key_of), 0u);
    index.erase(SlotIndex::hash("x"), 5);  // another slot: nothing removed
    EXPECT_EQ(index.size(), 1u);
    // A key whose hash matches but whose text does not is not found.
    auto other = [](SlotIndex::Slot) { return std::string_view("y"); };
    EXPECT_EQ(index.find("x", SlotIndex::hash("x"), other), std::nullopt);
}

}  // namespace
