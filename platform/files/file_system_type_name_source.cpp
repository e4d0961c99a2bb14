// fileSystemTypeName alone in this file: a test executable that defines its
// own never pulls this object from the library.
#include "platform/files/file_system_type_name.h"

namespace tessarine {

int fileSystemTypeName(int fd, std::string& name) { return systemFileSystemTypeName(fd, name); }

}  // namespace tessarine
