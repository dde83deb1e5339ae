// One expected parameter record as a table row, checked field by field.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/effects/plugin_param.h"

namespace kova::test {

struct ParamRow {
    std::string id;
    const char* name;
    float min, max, def;
    ParamUnit unit;
    ParamCurve curve;
    ParamShownAs shownAs;
    bool advanced;
    std::string group;
    float step;
    std::uint8_t precision;
    std::uint8_t enumCount;
};

// The record holds the row, with its value still at the default.
inline void expectParam(const PluginParam& p, const ParamRow& r) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(p.id, r.id);
    EXPECT_STREQ(p.name, r.name);
    EXPECT_EQ(p.min, r.min);
    EXPECT_EQ(p.max, r.max);
    EXPECT_EQ(p.defaultValue, r.def);
    EXPECT_EQ(p.value, r.def);
    EXPECT_EQ(p.unit, r.unit);
    EXPECT_EQ(p.curve, r.curve);
    EXPECT_EQ(p.shownAs, r.shownAs);
    EXPECT_EQ(p.advancedOnly, r.advanced);
    EXPECT_EQ(p.group, r.group);
    EXPECT_EQ(p.stepSize, r.step);
    EXPECT_EQ(p.precision, r.precision);
    EXPECT_EQ(p.enumCount, r.enumCount);
}

}  // namespace kova::test
