// The disk tool's property lists as the native disk inventory reads them: any
// bytes give an answer or a PlatformError, never another failure.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/errors/platform_error.h"
#include "platform/disks/native_disk_inventory.h"

namespace {

template <class Call>
void refusedOrAnswered(Call&& call) {
    try {
        call();
    } catch (const tessarine::PlatformError&) {
    } catch (...) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace inventory = tessarine::TVCNativeDiskInventory;
    const std::span<const uint8_t> bytes(data, size);
    refusedOrAnswered([&] { (void)inventory::fileSystem(bytes, "/dev/loop7p2", true); });
    refusedOrAnswered([&] { inventory::validateSourceImage(bytes, "/dev/loop7", 41943040, false); });
    for (bool complete : {false, true})
        refusedOrAnswered([&] {
            const auto names = inventory::candidates(bytes, "/dev/loop5", complete);
            for (size_t i = 1; i < names.size(); ++i)
                if (!(names[i - 1] < names[i])) __builtin_trap();
        });
    return 0;
}
