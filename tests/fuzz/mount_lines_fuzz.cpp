// The module's log: any text gives at most three failure lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/runtime/tool_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (tessarine::extensionFailureLinesOfText(text).size() > 3) __builtin_trap();
    return 0;
}
