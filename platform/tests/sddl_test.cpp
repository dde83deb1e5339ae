// SDDL texts read into descriptors and printed back, as the helper writes and logs them.
#include <gtest/gtest.h>

#include <string>

#include "kova/platform/security/security.h"
#include "kova/platform/text.h"

namespace kova::platform {
namespace {

// The printed text of `sddl` with the parts in `info`; "refused" when it does not parse.
std::string reprint(const std::string& sddl, SECURITY_INFORMATION info = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return "refused";
    LPWSTR text = nullptr;
    ULONG length = 0;
    // An EXPECT and not an ASSERT, because this function returns a value and gtest's fatal
    // assertions need a void one.
    EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, info, &text, &length));
    const std::string printed = narrow(text);
    // The reported length counts the terminator: "D:" gives 3.
    EXPECT_EQ(length, widen(printed).size() + 1);
    // Both blocks were allocated by the conversion calls and belong to the caller. The text is
    // copied into `printed` before it is freed.
    LocalFree(text);
    LocalFree(descriptor);
    return printed;
}

// Printing gives one normal form, not the input again. Hex masks lose leading zeros, rights come
// out in a fixed order (RCSD as SDRC), and a SID with a known alias is printed as the alias,
// S-1-5-32-545 as BU. A mask without a matching name, such as 0x1301bf, stays in hex.
TEST(Sddl, PrintsWhatItReads) {
    const std::pair<const char*, const char*> cases[] = {
        {"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;AU)", "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;AU)"},
        {"D:P(A;;0x00100002;;;SY)(A;;0x00100002;;;BA)(A;;0x00100000;;;AU)",
         "D:P(A;;0x100002;;;SY)(A;;0x100002;;;BA)(A;;0x100000;;;AU)"},
        {"D:(A;OICI;GRGX;;;BU)(A;CIIO;GA;;;CO)", "D:(A;OICI;GRGX;;;BU)(A;CIIO;GA;;;CO)"},
        {"D:(D;;WDWO;;;WD)(A;NPID;RCSD;;;LS)", "D:(D;;WDWO;;;WD)(A;NPID;SDRC;;;LS)"},
        {"D:(A;;FW;;;NS)(A;;FX;;;S-1-5-21-1-2-3-1001)", "D:(A;;FW;;;NS)(A;;FX;;;S-1-5-21-1-2-3-1001)"},
        {"O:S-1-5-21-1-2-3-1001D:NO_ACCESS_CONTROL", "O:S-1-5-21-1-2-3-1001D:NO_ACCESS_CONTROL"},
        {"D:", "D:"},
        {"D:AI(A;;FR;;;S-1-5-32-545)", "D:(A;;FR;;;BU)"},  // auto-inheritance is not kept
        {"O:SYG:SY", "O:SY"},                              // nor the group
        {"D:(A;;0x1301bf;;;AU)", "D:(A;;0x1301bf;;;AU)"},
    };
    for (const auto& [given, printed] : cases) EXPECT_EQ(reprint(given), printed) << given;
    // `info` selects what is printed, so one descriptor gives its owner alone or its DACL alone.
    EXPECT_EQ(reprint("O:BAD:P(A;;FA;;;SY)", OWNER_SECURITY_INFORMATION), "O:BA");
    EXPECT_EQ(reprint("O:BAD:P(A;;FA;;;SY)", DACL_SECURITY_INFORMATION), "D:P(A;;FA;;;SY)");
}

TEST(Sddl, Refusals) {
    // In order: unknown entry type, unknown right, missing owner, unclosed entry, missing trustee,
    // unknown part, entries after a null DACL, and a DACL given twice.
    for (const char* bad : {"D:(X;;FA;;;SY)", "D:(A;;ZZ;;;SY)", "O:", "D:(A;;FA;;;SY", "D:(A;;FA;;;)", "X:BA",
                            "D:NO_ACCESS_CONTROL(A;;FA;;;SY)", "D:(A;;FA;;;SY)D:(A;;FA;;;BA)"}) {
        EXPECT_EQ(reprint(bad), "refused") << bad;
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:", SDDL_REVISION_1, &descriptor, nullptr));
    LPWSTR text = nullptr;
    // The descriptor is valid here, so the unsupported revision 2 is the only reason to refuse.
    EXPECT_FALSE(ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, 2, DACL_SECURITY_INFORMATION, &text, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    int notADescriptor = 0;
    EXPECT_FALSE(ConvertSecurityDescriptorToStringSecurityDescriptorW(&notADescriptor, SDDL_REVISION_1,
                                                                      DACL_SECURITY_INFORMATION, &text, nullptr));
    // Neither refusal has set the text, so the descriptor is all there is to free.
    EXPECT_EQ(text, nullptr);
    LocalFree(descriptor);
}

}  // namespace
}  // namespace kova::platform
