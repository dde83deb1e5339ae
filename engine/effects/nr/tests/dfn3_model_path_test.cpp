/*
 * Checks how findDfn3ModelPath turns KOVA_MODEL_ROOT into the model's path, and that it returns an
 * empty string when the root is unset, too long or without the model.
 */
#include "engine/effects/nr/dfn3_model_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/effects/nr/tests/nr_test_models.h"
#include "kova/platform/processes/environment.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

class Dfn3ModelSearch : public test::SimWorldTest {
protected:
    ~Dfn3ModelSearch() override { platform::SetEnvironmentVariableW(u"KOVA_MODEL_ROOT", nullptr); }
};

TEST_F(Dfn3ModelSearch, TheFirstRootHoldingTheModelWins) {
    test::placeFile(world, "C:\\Models A\\nr\\dfn3_stream.onnx", {1});
    struct Case {
        const char16_t* variable;  // null: unset
        std::u16string found;
    } cases[] = {
        {u"C:\\Models A", u"C:\\Models A\\nr\\dfn3_stream.onnx"},
        {u"C:\\Models A\\", u"C:\\Models A\\nr\\dfn3_stream.onnx"},
        {u"C:\\elsewhere", u""},
        {nullptr, u""},
    };
    // Only the one file exists, so the rows differ by the variable alone. A root with a trailing
    // backslash gives the same path as one without, so the separator must not be doubled.
    for (const Case& c : cases) {
        platform::SetEnvironmentVariableW(u"KOVA_MODEL_ROOT", c.variable);
        EXPECT_EQ(findDfn3ModelPath(), c.found);
    }
    // A value of 1024 characters is skipped even when it names the model's folder.
    std::u16string padded = u"C:\\Models A" + std::u16string(1024 - 11, u'\\');
    // The folder name has 11 characters, and 1013 backslashes bring the value to exactly 1024.
    platform::SetEnvironmentVariableW(u"KOVA_MODEL_ROOT", padded.c_str());
    EXPECT_EQ(findDfn3ModelPath(), u"");
    // A folder of that name counts as found.
    std::filesystem::create_directories(world.hostPath("C:\\Folder\\nr\\dfn3_stream.onnx"));
    platform::SetEnvironmentVariableW(u"KOVA_MODEL_ROOT", u"C:\\Folder");
    EXPECT_EQ(findDfn3ModelPath(), u"C:\\Folder\\nr\\dfn3_stream.onnx");
}

}  // namespace
}  // namespace kova
