// The answers of the running system alone in this file: a test executable
// that defines its own never pulls this object from the library.
#include "platform/fskit/file_system.h"

namespace tessarine::fskit {

Platform::Version Platform::osVersion() { return reportedVersion; }

bool Platform::startAccessingSecurityScopedResource(const std::string&) { return true; }

void Platform::stopAccessingSecurityScopedResource(const std::string&) {}

}  // namespace tessarine::fskit
