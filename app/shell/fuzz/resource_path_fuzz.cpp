// Request paths of any bytes through the resource provider's resolution: whatever it names
// lies inside the `ui` folder, and nothing outside it is ever asked for.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/shell/web_view/web_view_resources.h"
#include "platform/web_view/common/utf8_form.h"

namespace {

const std::u16string kRoot = u"C:\\Program Files\\KOVA\\ui";

// True only for a path strictly below the root, compared without regard to ASCII case, with no "."
// or ".." segment between separators and no ".." at the end.
bool inside(const std::u16string& path) {
    const std::u16string prefix = kRoot + u"\\";
    // Also keeps the indexing of `path` in the loop within bounds.
    if (path.size() <= prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char16_t a = path[i], b = prefix[i];
        if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
        if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b - u'A' + u'a');
        if (a != b)
            return false;
    }
    for (const std::u16string bad : {u"\\..\\", u"\\.\\"})
        if (path.find(bad) != std::u16string::npos)
            return false;
    return path.size() < 3 || path.compare(path.size() - 3, 3, u"\\..") != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Requests reach the provider as decoded JSON strings: valid UTF-8 only.
    const auto* text = reinterpret_cast<const char*>(data);
    if (!kova::web::isWellFormedUtf8(std::string_view(text, size)))
        return 0;
    const juce::String request = juce::String::fromUTF8(text, static_cast<int>(size));
    // A refused request is a valid outcome; only a resolved path outside the root aborts.
    if (const auto resolved = kova::shell::resolveResourcePath(kRoot, request); resolved && !inside(*resolved))
        std::abort();
    kova::shell::ResourceFiles files;
    // Checks each path at the moment serveResource asks for it, so an outside path aborts even if
    // the request is refused later. The root itself is allowed, though inside() rejects it.
    files.map = [](const std::u16string& windowsPath) {
        if (windowsPath == kRoot)
            return std::string("/ui");
        if (!inside(windowsPath))
            std::abort();
        return std::string("/ui/file");
    };
    // Returns the path unchanged, as if no links were involved.
    files.finalPath = [](const std::string& hostPath) { return hostPath; };
    files.fileSize = [](const std::string&) { return std::optional<std::int64_t>(4); };
    files.read = [](const std::string&) { return std::optional<std::vector<std::byte>>(std::vector<std::byte>(4)); };
    (void)kova::shell::serveResource(kRoot, request, files);
    return 0;
}
