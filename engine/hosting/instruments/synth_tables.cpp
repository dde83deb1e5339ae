/*
 * Builds the shared sine and note-frequency tables once, on the first call, and hands out that
 * same read-only instance afterwards.
 */
#include "engine/hosting/instruments/synth_tables.h"

#include <cmath>
#include <numbers>

namespace kova::instruments {

namespace {

SynthTables makeTables() {
    SynthTables t{};
    // Entry 1024 closes the period, so sineAt can read i + 1 at i = 1023.
    for (int i = 0; i <= 1024; ++i) t.sine[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * i / 1024.0));
    for (int n = 0; n < 128; ++n) t.noteFrequency[n] = static_cast<float>(440.0 * std::pow(2.0, (n - 69) / 12.0));
    return t;
}

}  // namespace

const SynthTables& synthTables() {
    static const SynthTables tables = makeTables();
    return tables;
}

}  // namespace kova::instruments
