/*
 * Explains a domain and code pair from the engine's C interface in words and converts it to a
 * POSIX error. The domain decides how the code is read, so the same code means different things in
 * different domains. A pair without its own text still yields both numbers.
 */
#include "engine/interface/errors/tvc_sector_failure.h"

#include <cerrno>

namespace tessarine {

bool TVCSectorFailure::isInvalidPassword() const noexcept { return tvm_tvc_probe_invalid_password(result()) != 0; }

std::string TVCSectorFailure::description() const {
    std::string number = std::to_string(code);
    switch (domain) {
        case 1:
            return posixErrorText(code) + " (POSIX code " + number + ")";
        case 2:
            return std::string(tvm_tvc_probe_container_description(code)) + " (Tessarine code " + number + ")";
        case 4:
            if (code == 1) return "Tessarine reported an invalid volume size or layout. (TVC validation code 1)";
            break;
        // The code is read as a POSIX number here, and its text ends the message.
        case 5:
            return "The previous key block could not be completely restored. Keep this storage closed and retain its "
                   "key-block backup; recovery is required before retrying. " +
                   posixErrorText(code);
        case 6:
            if (code == 1)
                return "NTFS cannot be opened for writing: its Windows journal is unfinished (version 2.0). Complete "
                       "recovery on Windows and close the volume safely. Read-only opening remains available. (NTFS "
                       "readiness code 1)";
            if (code == 2)
                return "NTFS uses journal version 2.0, which this file handler cannot open for writing. Read-only "
                       "opening remains available. (NTFS readiness code 2)";
            break;
        default:
            break;
    }
    // Also reached from domains 4 and 6 with other codes: domain 4 with code 3 gives "domain=4
    // code=3".
    return "TVC sector result domain=" + std::to_string(domain) + " code=" + number;
}

PlatformError TVCSectorFailure::fileSystemError() const {
    // Only domain 1 codes are already POSIX numbers, so ENOSPC passes through unchanged; other
    // codes must not leak out as errno values.
    int posix = domain == 1 ? code : isInvalidPassword() ? EACCES : EIO;
    return PlatformError(kPOSIXErrorDomain, posix, std::nullopt, underlying ? underlying : copy());
}

}  // namespace tessarine
