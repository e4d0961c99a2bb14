#pragma once

// Small helpers for tests of the engine interface: results that print, a
// registered main thread for one scope, and a temporary folder.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "engine/interface/c/tvm_tvc.h"
#include "platform/thread/main_thread.h"

inline void PrintTo(const TVMTVCResult& result, std::ostream* out) {
    *out << "{" << result.domain << ", " << result.code << "}";
}

namespace tessarine::testing {

class ScopedMainThread {
public:
    ScopedMainThread() { MainThread::registerCurrent(); }
    ~ScopedMainThread() { MainThread::unregister(); }
    ScopedMainThread(const ScopedMainThread&) = delete;
    ScopedMainThread& operator=(const ScopedMainThread&) = delete;
};

class TemporaryFolder {
public:
    TemporaryFolder() {
        char pattern[] = "/tmp/tessarine-test-XXXXXX";
        if (mkdtemp(pattern)) path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace tessarine::testing
