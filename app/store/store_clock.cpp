/*
 * Answers two time queries, each from an installed replacement function when there is one and from
 * JUCE otherwise. The replacements sit in one mutex-guarded instance that is built on first use. A
 * reader copies its function under the lock and calls the copy after releasing it, so a
 * replacement can itself call these functions without deadlock.
 */
#include "app/store/store_clock.h"

#include <mutex>

namespace kova::steam {

namespace {

struct Clocks {
    std::mutex mutex;
    std::function<juce::uint32()> counter;
    std::function<juce::int64()> now;
};

Clocks& clocks() {
    static Clocks instance;
    return instance;
}

}  // namespace

juce::uint32 storeMillisecondCounter() {
    std::function<juce::uint32()> counter;
    {
        std::lock_guard<std::mutex> lock(clocks().mutex);
        counter = clocks().counter;
    }
    return counter ? counter() : juce::Time::getMillisecondCounter();
}

juce::int64 storeCurrentTimeMillis() {
    std::function<juce::int64()> now;
    {
        std::lock_guard<std::mutex> lock(clocks().mutex);
        now = clocks().now;
    }
    return now ? now() : juce::Time::currentTimeMillis();
}

void setStoreClocksForTests(std::function<juce::uint32()> counter, std::function<juce::int64()> now) {
    std::lock_guard<std::mutex> lock(clocks().mutex);
    clocks().counter = std::move(counter);
    clocks().now = std::move(now);
}

}  // namespace kova::steam
