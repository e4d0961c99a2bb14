#pragma once

// Runs shell command lines built from a test's own fixed arguments.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tessarine::testing {

// Standard output and errors of the command; its wait status in `status`.
inline std::string run(const std::string& command, int* status = nullptr) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    int result = pclose(pipe);
    if (status) *status = result;
    return output;
}

inline void mustRun(const std::string& command) {
    int status = 0;
    std::string output = run(command, &status);
    ASSERT_EQ(status, 0) << command << "\n" << output;
}

}  // namespace tessarine::testing
