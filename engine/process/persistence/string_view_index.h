// Text keys to small numbers in one open-addressed table: the duplicate checks and id lookups
// of parameter lists thousands long, where a node-based set costs an allocation per key.
// The index keeps views: the keys' text must outlive it and stay where it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace kova {

class StringViewIndex {
public:
    explicit StringViewIndex(std::size_t expected = 0) { rehash(capacityFor(expected)); }

    // The value already under `key` with `inserted` false, or `value`, stored under it now.
    std::uint32_t insert(std::string_view key, std::uint32_t value, bool& inserted) {
        if ((count_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
        Slot& slot = slots_[slotIndex(key)];
        inserted = !slot.used;
        if (inserted) {
            slot = {key, value, true};
            ++count_;
        }
        return slot.value;
    }

    // True when `key` was not in the index before.
    bool insert(std::string_view key) {
        bool inserted = false;
        insert(key, 0, inserted);
        return inserted;
    }

    const std::uint32_t* find(std::string_view key) const {
        const Slot& slot = slots_[slotIndex(key)];
        return slot.used ? &slot.value : nullptr;
    }

    std::size_t size() const { return count_; }

private:
    struct Slot {
        std::string_view key;
        std::uint32_t value = 0;
        bool used = false;
    };

    static std::size_t capacityFor(std::size_t expected) {
        std::size_t capacity = 16;
        while (capacity < expected * 2) capacity *= 2;
        return capacity;
    }

    // The slot holding `key`, else the free one where it would go.
    std::size_t slotIndex(std::string_view key) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = std::hash<std::string_view>{}(key) & mask;; at = (at + 1) & mask) {
            const Slot& slot = slots_[at];
            if (!slot.used || slot.key == key) return at;
        }
    }

    void rehash(std::size_t capacity) {
        std::vector<Slot> old(capacity);
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.used) slots_[slotIndex(slot.key)] = slot;
        }
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

}  // namespace kova
