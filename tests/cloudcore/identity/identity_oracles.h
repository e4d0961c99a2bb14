#pragma once

// Oracles nobody here wrote: Python's base64, json and uuid modules, and
// sha256sum.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/process/run_process.h"

namespace tessarine::testing {

// The lines python3 prints for `script` run with `arguments`; a failed run
// fails the test and answers nothing.
inline std::vector<std::string> pythonLines(const std::string& script, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"-c", script};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const ProcessResult result = runProcess("/usr/bin/python3", argv);
    EXPECT_EQ(result.status, 0) << result.output;
    if (result.status != 0) return {};
    std::vector<std::string> lines;
    std::istringstream stream(result.output);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

}  // namespace tessarine::testing
