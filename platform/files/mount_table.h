#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tessarine {

// This process's mount table (/proc/self/mountinfo) as last read. It is read
// again only when the kernel reports a mount or unmount since: the table is
// asked for dozens of times a mount, and its text is costly to build.
struct MountTableText {
    std::shared_ptr<const std::string> text;  // null with errno set when the table cannot be read
    uint64_t generation = 0;                  // changes whenever the text was read again
};

inline constexpr const char* kProcessMountTable = "/proc/self/mountinfo";

// A text read while no change was reported (at most a few reads are tried
// while mounts change; then the last one).
MountTableText currentMountTable();

// The text of the mount table at `path`: this process's from the above, any
// other (a test's) read afresh. Null with errno set when it cannot be read.
std::shared_ptr<const std::string> mountTableText(const std::string& path);

}  // namespace tessarine
