// The host over the in-memory test volume, for tests that need the host in a
// process of its own (signals, a killed host, the module log's environment).
#include <memory>
#include <string>
#include <vector>

#include "platform/fskit/host.h"
#include "platform/thread/main_thread.h"
#include "tests/platform/fskit/testhost/memory_volume.h"

int main(int argc, char** argv) {
    tessarine::MainThread::registerCurrent();
    tessarine::fskit::HostEnvironment environment;
    environment.makeFileSystem = [] { return std::make_shared<tessarine::fskit::testing::MemoryFileSystem>(); };
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return tessarine::fskit::runHost(arguments, environment);
}
