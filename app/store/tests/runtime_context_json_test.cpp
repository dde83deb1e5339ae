// The "kova.runtime-context.v1" record, byte for byte.
#include "app/store/runtime_context_json.h"

#include <gtest/gtest.h>

#include "kova/build_settings.h"
#include "kova/json/json_format.h"

namespace kova::steam {
namespace {

// Each row turns a context into text and compares the whole string, so key order, spacing and the
// null literal are all fixed. The application id follows steamManaged and not the state: a managed
// copy writes the number even without a session, and an unmanaged one writes null.
TEST(RuntimeContextJson, ByteForByte) {
    const std::string id = std::to_string(kova::build::steamAppId);
    struct Case {
        RuntimeContext context;
        std::string json;
    };
    // The flags after the kind are managed, available, updater and cloud, in the order of the JSON
    // keys. The last row casts 9 to the kind to show that a value outside the named states is
    // written as unresolved, so a reader always gets a known word.
    const Case cases[] = {
        {{RuntimeKind::standalone, false, false, true, false},
         R"({"schema":"kova.runtime-context.v1","state":"standalone","steamManaged":false,"steamAvailable":false,)"
         R"("steamAppId":null,"updaterAllowed":true,"cloudAllowed":false})"},
        {{RuntimeKind::steam, true, true, false, true},
         R"({"schema":"kova.runtime-context.v1","state":"steam","steamManaged":true,"steamAvailable":true,)"
         R"("steamAppId":)" + id + R"(,"updaterAllowed":false,"cloudAllowed":true})"},
        {{RuntimeKind::steam_unavailable, true, false, false, false},
         R"({"schema":"kova.runtime-context.v1","state":"steam_unavailable","steamManaged":true,)"
         R"("steamAvailable":false,"steamAppId":)" + id + R"(,"updaterAllowed":false,"cloudAllowed":false})"},
        // An unresolved copy the store manages still names its application.
        {{RuntimeKind::unresolved, true, false, false, false},
         R"({"schema":"kova.runtime-context.v1","state":"unresolved","steamManaged":true,"steamAvailable":false,)"
         R"("steamAppId":)" + id + R"(,"updaterAllowed":false,"cloudAllowed":false})"},
        {{static_cast<RuntimeKind>(9), false, false, false, false},
         R"({"schema":"kova.runtime-context.v1","state":"unresolved","steamManaged":false,"steamAvailable":false,)"
         R"("steamAppId":null,"updaterAllowed":false,"cloudAllowed":false})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kova::json::toString(runtimeContextToJson(c.context)).toStdString(), c.json);
}

}  // namespace
}  // namespace kova::steam
