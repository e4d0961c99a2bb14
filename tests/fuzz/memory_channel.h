#pragma once

#include "tests/engine/archive/memory_file.h"

namespace fuzz_seeds {

// The in-memory file as the engine's real channels behave: opening and closing
// rewind to the start, so a second reader of the same channel (the probe, then
// the header read) starts at byte 0 rather than where the first one stopped.
class RewindingFile : public archive_test::cMemoryFile {
public:
    bool open(int mode) override {
        setPosition(0, 0);
        return cMemoryFile::open(mode);
    }
    int close() override {
        setPosition(0, 0);
        return cMemoryFile::close();
    }
};

}  // namespace fuzz_seeds
