#pragma once

// The lifecycle harness's fixture container, tests/fixtures/native/
// p4-case.tvc.gz, written out where a test's work folder needs it. The
// executable links ZLIB::ZLIB.

#include <zlib.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace tessarine::testing {

inline constexpr const char* kNativeP4FixturePassword = "p4-case";

// Writes the decompressed fixture to `path`.
inline void writeNativeP4Fixture(const std::string& path) {
    const std::string source = std::string(TESSARINE_FIXTURES_DIR) + "/native/p4-case.tvc.gz";
    gzFile compressed = gzopen(source.c_str(), "rb");
    if (!compressed) throw std::runtime_error("cannot open " + source);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    char piece[65536];
    int got = 0;
    while ((got = gzread(compressed, piece, sizeof piece)) > 0) out.write(piece, got);
    gzclose(compressed);
    out.close();
    if (got < 0 || !out) throw std::runtime_error("cannot write the fixture to " + path);
}

}  // namespace tessarine::testing
