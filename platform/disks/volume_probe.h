#pragma once

#include <string>

namespace tessarine {

// What libblkid finds on the device or image open on `fd`: the file system's
// type and label, each empty when it finds none (or two that disagree).
struct ProbedVolume {
    std::string type, label;
};
ProbedVolume probeVolume(int fd);

}  // namespace tessarine
