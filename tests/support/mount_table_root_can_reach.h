#pragma once

// mkfs.btrfs stats the source of every mount in the table and gives up at the
// first EACCES ("cannot check mount status"). A path inside another user's FUSE
// mount without allow_other answers EACCES even to root, and tests mount such
// volumes beside each other, so the maker runs in a mount table without them.

#include <fstream>
#include <string>
#include <vector>

#include "platform/files/volume_facts.h"

namespace tessarine::testing {

// The mount points of the FUSE mounts root may not enter: no allow_other and
// another owner, for the kernel lets in only the owner then.
inline std::vector<std::string> fuseMountsRootCannotEnter() {
    std::vector<std::string> points;
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        const auto entry = parseMountInfoLine(line);
        if (!entry || !entry->fileSystemType.starts_with("fuse")) continue;
        const std::string options = "," + entry->superOptions + ",";
        if (options.find(",allow_other,") != std::string::npos) continue;
        if (entry->superOption("user_id") != "0" || entry->superOption("group_id") != "0")
            points.push_back(entry->mountPoint);
    }
    return points;
}

// `command` run in a private mount namespace of its own, in which those mounts
// are detached (lazily: their servers and the host's table are untouched).
inline std::vector<std::string> inMountTableRootCanReach(const std::vector<std::string>& command) {
    std::vector<std::string> wrapped{"/usr/bin/unshare",
                                     "--mount",
                                     "--propagation",
                                     "private",
                                     "--",
                                     "/bin/sh",
                                     "-c",
                                     "while [ \"$1\" != -- ]; do umount -c -l \"$1\" 2>/dev/null; shift; done; "
                                     "shift; exec \"$@\"",
                                     "sh"};
    for (const std::string& point : fuseMountsRootCannotEnter()) wrapped.push_back(point);
    wrapped.push_back("--");
    wrapped.insert(wrapped.end(), command.begin(), command.end());
    return wrapped;
}

}  // namespace tessarine::testing
