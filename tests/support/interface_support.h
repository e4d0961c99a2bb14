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
#include "tests/support/temporary_folder.h"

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

}  // namespace tessarine::testing
