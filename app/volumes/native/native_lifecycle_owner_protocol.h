#pragma once

// The lifecycle owner's side of its protocol with the application that
// started it: its command line, the check that the identity it was given is
// its live parent's, and the handshake on its standard streams. Blocking;
// never on the main actor.

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/values/uuid.h"
#include "engine/interface/policy/storage_url.h"
#include "registry/hand_over_records.h"

namespace tessarine {

struct NativeLifecycleOwnerArguments {
    Uuid requestID;
    SectorProbeWorkerIdentity parent;
};

// The owner's arguments after the executable: exactly "--retire-native-tvc",
// a request UUID and the base64 text of at most 2047 bytes of the parent's
// identity JSON. None for anything else.
std::optional<NativeLifecycleOwnerArguments> parseNativeLifecycleOwnerArguments(std::span<const std::string> arguments);

// The session record the owner works for, once `parent` proves to be this
// process's live parent: the real user and the parent process id must be
// the identity's, and the parent's identity now must equal it in every
// field. Throws ESTALE when they differ or the parent is gone, the identity
// lookup's error, and the session folder's error.
StorageURL nativeLifecycleOwnerRecordURL(const Uuid& requestID, const SectorProbeWorkerIdentity& parent);

// Writes "READY\n" to `output`, then blocks until one byte or the end of
// `input` arrives: that byte, or nothing at end of file. Throws the POSIX
// error of the write or the read.
std::vector<uint8_t> nativeLifecycleOwnerHandshake(int output = STDOUT_FILENO, int input = STDIN_FILENO);

}  // namespace tessarine
