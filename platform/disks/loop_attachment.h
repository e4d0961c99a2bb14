#pragma once

#include <cstdint>
#include <string>

namespace tessarine {

// Attaches the regular file open on `fileFd` (opened read-only for a
// read-only device) to a free loop device with LOOP_CONFIGURE; `path` is the
// name the kernel records for it. Read-only on request; partitions scanned
// only on request. Answers 0 with `device` = "/dev/loopN", or an error number.
// Another process taking the free device first is retried a bounded number
// of times.
int attachLoopDevice(int fileFd, const std::string& path, bool readOnly, bool scanPartitions, std::string& device);

}  // namespace tessarine
