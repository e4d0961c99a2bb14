#include "tests/support/scoped_file_system_type_name.h"

#include <mutex>
#include <utility>

namespace tessarine {
namespace {

std::mutex sourceLock;
ScopedFileSystemTypeName::Source& injected() {
    static ScopedFileSystemTypeName::Source source;
    return source;
}

}  // namespace

// Linked ahead of the libraries by the test executables that use it, so the
// shipped definition is never pulled in.
int fileSystemTypeName(int fd, std::string& name) {
    ScopedFileSystemTypeName::Source source;
    {
        std::lock_guard guard(sourceLock);
        source = injected();
    }
    return source ? source(fd, name) : systemFileSystemTypeName(fd, name);
}

ScopedFileSystemTypeName::ScopedFileSystemTypeName(Source source) {
    std::lock_guard guard(sourceLock);
    previous_ = std::exchange(injected(), std::move(source));
}

ScopedFileSystemTypeName::~ScopedFileSystemTypeName() {
    std::lock_guard guard(sourceLock);
    injected() = std::move(previous_);
}

}  // namespace tessarine
