// A shared-field accessor for the cable link's templates (in place of SharedFields) that
// runs an action right after one chosen operation: to land the other side's move in the
// narrowest gap of a protocol step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "engine/driver/cable_shared_header.h"
#include "engine/driver/shared_fields.h"

namespace kova::test {

// Runs `action` once, right after the `skip`+1-th operation `op` on the field at `offset`.
class HookedFields {
public:
    enum class Op { Load, Exchange, CompareExchange, Increment };

    HookedFields(const CableSharedHeader* header, Op op, std::size_t offset, std::function<void()> action, int skip = 0)
        : header_(reinterpret_cast<const unsigned char*>(header)), op_(op), offset_(offset), action_(std::move(action)),
          skip_(skip) {}

    bool fired() const { return fired_; }

    template <class T>
    T load(const T& field) {
        const T v = SharedFields::load(field);
        after(Op::Load, &field);
        return v;
    }
    template <class T>
    void exchange(T& field, T value) {
        SharedFields::exchange(field, value);
        after(Op::Exchange, &field);
    }
    template <class T>
    bool compareExchange(T& field, T expected, T desired) {
        const bool done = SharedFields::compareExchange(field, expected, desired);
        after(Op::CompareExchange, &field);
        return done;
    }
    void increment(std::uint64_t& field) {
        SharedFields::increment(field);
        after(Op::Increment, &field);
    }

private:
    void after(Op op, const void* field) {
        if (fired_ || op != op_ ||
            static_cast<std::size_t>(static_cast<const unsigned char*>(field) - header_) != offset_) {
            return;
        }
        if (skip_-- > 0) return;
        fired_ = true;
        action_();
    }

    const unsigned char* header_;
    Op op_;
    std::size_t offset_;
    std::function<void()> action_;
    int skip_;
    bool fired_ = false;
};

}  // namespace kova::test
