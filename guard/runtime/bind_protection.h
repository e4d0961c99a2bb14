#pragma once

#include <string>

#include "platform/files/unique_fd.h"

namespace tessarine {

// A read-only bind mount of a file onto itself: on file systems without an
// immutable flag it refuses unlink and rename (EBUSY) and every open for
// writing and truncate (EROFS) to every process of the mount namespaces it
// reaches, root included.

// Binds the file that `fd` names (O_PATH will do) read-only onto itself,
// through the descriptor alone: no path is looked up. Answers 0 and the new
// mount's root in `mount`, or the error number (nothing is left mounted).
int bindReadOnlyOntoItself(int fd, UniqueFd& mount);

// Whether `fd` names the root of a read-only mount whose root is a regular
// file: such a bind, whoever made it.
bool isReadOnlyFileBind(int fd);

// Detaches the mount whose root `mount` names (lazily: a reader still in it
// keeps its view). Answers 0 or the error number.
int detachFileBind(int mount);

// The mount ID of what `fd` names; 0 when the kernel does not tell.
unsigned long long mountIdentifier(int fd);

// Whether the file entry `name` of the folder `directory` is, at its top,
// the mount whose root `mount` names.
bool stillBoundAt(int directory, const std::string& name, int mount);

}  // namespace tessarine
