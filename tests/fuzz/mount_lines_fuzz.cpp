// The mount tool's table and the module's log: any text gives well-formed
// answers, and escaping a field always reads back as the field.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/runtime/tool_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& mount : tessarine::parseModuleMountLines(text)) {
        if (mount.source.find('\n') != std::string::npos && text.find("\\012") == std::string_view::npos) {
            __builtin_trap();
        }
    }
    (void)tessarine::parseLegacyCloudMounts(text, tessarine::kLegacyCloudNamespaceScheme);
    (void)tessarine::parseLegacyCloudMounts(text, tessarine::kLegacyCloudObjectScheme);
    if (tessarine::extensionFailureLinesOfText(text).size() > 3) __builtin_trap();
    if (tessarine::unescapeMountField(tessarine::escapeMountField(text)) != text) __builtin_trap();
    (void)tessarine::unescapeMountField(text);
    return 0;
}
