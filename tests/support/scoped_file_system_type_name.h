#pragma once

// The file system type names of the test executables that use this header:
// the fileSystemTypeName of scoped_file_system_type_name.cpp takes the place
// of the shipped one at link time. It answers from the system's facts unless
// a ScopedFileSystemTypeName pins the answer.

#include <functional>
#include <string>

#include "platform/files/file_system_type_name.h"

namespace tessarine {

// Replaces the answer for the life of the object.
class ScopedFileSystemTypeName {
public:
    using Source = std::function<int(int fd, std::string& name)>;
    explicit ScopedFileSystemTypeName(Source source);
    ~ScopedFileSystemTypeName();
    ScopedFileSystemTypeName(const ScopedFileSystemTypeName&) = delete;
    ScopedFileSystemTypeName& operator=(const ScopedFileSystemTypeName&) = delete;

private:
    Source previous_;
};

}  // namespace tessarine
