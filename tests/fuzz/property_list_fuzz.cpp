// The disk-image tool's property-list output: any bytes give a dictionary or
// none, and the readers built on it never fail.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/runtime/tool_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view output(reinterpret_cast<const char*>(data), size);
    auto parsed = tessarine::parsePropertyListOutput(output);
    if (parsed && !parsed->is_object()) __builtin_trap();
    auto entities = tessarine::hdiutilSystemEntities(output);
    for (const auto& entity : entities) {
        if (!entity.is_object()) __builtin_trap();
    }
    (void)tessarine::hdiutilDeviceEntry(entities);
    return 0;
}
