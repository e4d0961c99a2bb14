#include "app/shell/eject_texts.h"

#include "app/runtime/mount_texts.h"

namespace tessarine {

std::string nothingMountedText(std::string_view typedPath, const std::vector<MountEntry>& moduleMounts) {
    std::string text = "Nothing is mounted at or from " + quotedName(typedPath) +
                       ": the mount table (/proc/self/mountinfo) lists no Tessarine volume at that path or from "
                       "that file.";
    if (moduleMounts.empty()) return text;
    // The volume the user meant may be among them, its file since moved.
    text += " Mounted now:";
    for (size_t i = 0; i < moduleMounts.size(); ++i) {
        text +=
            (i ? ", " : " ") + quotedName(moduleMounts[i].mountPoint) + " from " + quotedName(moduleMounts[i].source);
    }
    return text + ".";
}

std::string mountedMoreThanOnceText(std::string_view typedPath, const std::vector<MountEntry>& mounts) {
    std::string text = quotedName(typedPath) + " is mounted more than once (at";
    for (size_t i = 0; i < mounts.size(); ++i) text += (i ? ", " : " ") + quotedName(mounts[i].mountPoint);
    return text + "): eject each by its mount point.";
}

std::string ejectFailedText(std::string_view typedPath, std::string_view reason) {
    return quotedName(typedPath) + " could not be ejected: " + std::string(reason);
}

}  // namespace tessarine
