#pragma once

#include <string>

#include "platform/process/run_process.h"

namespace tessarine::testing {

// What python3 prints for `code` (trimmed), the independent oracle of the
// text tests.
inline std::string python(const std::string& code) {
    ProcessResult result = runProcess("/usr/bin/python3", {"-c", code});
    return result.status == 0 ? result.output : "python failed: " + result.output;
}

}  // namespace tessarine::testing
