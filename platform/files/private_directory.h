#pragma once

#include <string>

namespace tessarine {

// Private directories opened without following links and checked through
// their descriptor, for state that only this user may see or change.

// Where this user's runtime state lives (locks, the hand-over item store, host
// locks): "$XDG_RUNTIME_DIR/tessarine" when XDG_RUNTIME_DIR is an absolute
// path, else fallbackRuntimeDirectory's answer (which may make the folder).
// Empty when there is none: opening it then fails.
std::string runtimeDirectoryPath();

// Where the runtime directory is looked for without XDG_RUNTIME_DIR.
struct RuntimeDirectoryPlaces {
    std::string userRuntime;     // "/run/user/<euid>", used when it is the user's own, mode 0700
    std::string sharedMemory;    // "/dev/shm", where a folder of a random name is made otherwise
    std::string stateDirectory;  // userStateDirectory(): holds the record of that name
};
RuntimeDirectoryPlaces defaultRuntimeDirectoryPlaces();

// "<userRuntime>/tessarine" when userRuntime is the user's own; else the
// private folder "<sharedMemory>/tessarine-<euid>-<32 random hex digits>"
// named in "<stateDirectory>/runtime-directory" (mode 0600, replaced
// atomically, read and written under a lock on the state folder so that the
// user's processes agree). A recorded folder that is gone or no longer private
// gives way to a new one when `create` is set. Another user can neither guess
// the name nor change the record. Answers 0 and sets `path`, or an error number.
int fallbackRuntimeDirectory(const RuntimeDirectoryPlaces& places, bool create, std::string& path);

// Opens `name` below the directory `parentFd` (O_DIRECTORY|O_NOFOLLOW), first
// creating it with mode 0700 when `create` is set and it is missing. A directory
// that is a symbolic link, not owned by the effective user or open to group or
// others is refused with EPERM and left as it is. Answers 0 and sets `fd` (the
// caller closes it), or an error number.
int openPrivateDirectoryAt(int parentFd, const char* name, bool create, int& fd) noexcept;

// Opens the absolute path `path` as a private directory: the components of
// `path` up to `firstOwned` characters must exist (they are not ours and are not
// checked beyond being directories); every component after them is opened, or
// created, by openPrivateDirectoryAt. Answers 0 and sets `fd`, or an error number.
int openPrivateDirectoryPath(const std::string& path, std::string::size_type firstOwned, bool create, int& fd) noexcept;

// The runtime directory, opened (and created) as above. Answers 0 and sets
// `fd`, or an error number.
int openRuntimeDirectory(bool create, int& fd) noexcept;

// A subdirectory of the runtime directory ("hosts"), both made and checked as
// above. Answers 0 and sets `path`, or an error number.
int runtimeSubdirectory(const std::string& name, std::string& path);

}  // namespace tessarine
