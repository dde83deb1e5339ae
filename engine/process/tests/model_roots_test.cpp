/*
 * Checks the ordered list of folders to search for models: the variable's value, then a models
 * folder beside the program and up to two levels higher, then a fixed relative path.
 */
#include "engine/process/model_roots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kova {
namespace {

using ModelRootList = std::vector<std::u16string>;

TEST(ModelRoots, SearchOrderAndTheVariablesLengthLimit) {
    const std::u16string program = u"C:\\Program Files\\KOVA\\bin\\kova_engine.exe";
    const std::u16string longest(1023, u'a'), tooLong(1024, u'a'), empty;
    struct Case {
        // Null stands for a variable that is not set. An empty value or one of 1024 characters is
        // skipped in the same way, while 1023 is still accepted.
        const std::u16string* variable;
        std::u16string program;
        ModelRootList roots;
    } cases[] = {
        {nullptr, program,
         {u"C:\\Program Files\\KOVA\\bin\\models", u"C:\\Program Files\\KOVA\\models", u"C:\\Program Files\\models",
          u"kova-engine\\models"}},
        {&longest, u"", {longest, u"kova-engine\\models"}},
        {&tooLong, u"", {u"kova-engine\\models"}},
        {&empty, u"", {u"kova-engine\\models"}},
        {&longest, u"C:\\kova_engine.exe", {longest, u"C:\\models", u"kova-engine\\models"}},
        {nullptr, u"C:\\a/b\\kova_engine.exe", {u"C:\\a/b\\models", u"C:\\a\\models", u"C:\\models", u"kova-engine\\models"}},
    };
    for (const Case& c : cases) EXPECT_EQ(modelRootsFor(c.variable, c.program), c.roots);
}

}  // namespace
}  // namespace kova
