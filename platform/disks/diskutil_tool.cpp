#include "platform/disks/diskutil_tool.h"

#include <exception>

namespace tessarine {

DiskToolAnswer runDiskutilTool(const std::vector<std::string>& arguments, const DiskInventorySources& sources) {
    try {
        if (arguments.size() == 2 && arguments[0] == "list" && arguments[1] == "-plist")
            return {0, diskListPropertyList(wholeDisks(sources))};
        if (arguments.size() == 3 && arguments[0] == "info" && arguments[1] == "-plist") {
            if (const std::optional<DiskFacts> facts = diskFacts(arguments[2], sources))
                return {0, diskInfoPropertyList(*facts)};
            return {1, "Could not find disk: " + arguments[2]};
        }
        return {1, "Usage: diskutil list -plist | diskutil info -plist DEVICE"};
    } catch (const std::exception& error) {
        return {1, error.what()};
    }
}

}  // namespace tessarine
