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

// A text read while no change was reported (at most a few reads are tried
// while mounts change; then the last one).
MountTableText currentMountTable();

}  // namespace tessarine
