#pragma once

#include <linux/loop.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/files/unique_fd.h"

namespace tessarine {

// Attaches the regular file open on `fileFd` (opened read-only for a
// read-only device) to a free loop device with LOOP_CONFIGURE; `path` is the
// name the kernel records for it. Read-only on request; partitions scanned
// only on request. Answers 0 with `device` = "/dev/loopN", or an error number.
// Another process taking the free device first is retried a bounded number
// of times.
int attachLoopDevice(int fileFd, const std::string& path, bool readOnly, bool scanPartitions, std::string& device);

// The same with the kernel's autoclear: the device lets go of the file once
// its last user closes it. The device stays open on `opened` until the
// caller has a use of its own (a mount); closing it first detaches the file.
// The flag is set by the attach itself: a later status change would read the
// file's attributes, which a user's FUSE mount refuses to anybody else.
// `configure` makes the LOOP_CONFIGURE call on the open device (answering 0
// or an error number), for a caller that must make it as somebody else.
using LoopConfigure = std::function<int(int loop, const loop_config& configuration)>;
int attachClearingLoopDevice(int fileFd, const std::string& path, bool readOnly, std::string& device, UniqueFd& opened,
                             const LoopConfigure& configure);

}  // namespace tessarine
