#pragma once

// The lifecycle harness's fixture container, made where a test's work folder
// needs it by the fixture tool from a one-file tree and a seed: the same bytes
// on every run, which the harness's built-in size and digest describe. The
// executable defines TESSARINE_FIXTURE_EXE.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/app/shell/child_process.h"

namespace tessarine::testing {

inline constexpr const char* kNativeP4FixturePassword = "p4-case";

// Writes the fixture to `path`: an ext4 volume of 1 MiB labelled FIXTURE
// holding readme.txt ("P4 lifecycle fixture" and a line break).
inline void writeNativeP4Fixture(const std::string& path) {
    namespace fs = std::filesystem;
    char name[] = "/tmp/tessarine-p4-tree-XXXXXX";
    if (!::mkdtemp(name)) throw std::runtime_error("cannot make the fixture's tree");
    const fs::path tree = name;
    std::ofstream(tree / "readme.txt") << "P4 lifecycle fixture\n";
    ChildOptions options;
    options.environment["TVM_PASSWORD"] = kNativeP4FixturePassword;
    const ChildRun made =
        runChild(TESSARINE_FIXTURE_EXE,
                 {"container", "--fs", "ext4", "--size", "1", "--seed", "4", "--from", tree.string(), path}, options);
    std::error_code ignored;
    fs::remove_all(tree, ignored);
    if (made.status != 0) throw std::runtime_error("the fixture tool failed: " + made.standardError);
}

}  // namespace tessarine::testing
