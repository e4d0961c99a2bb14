/*
 * Checks records against fixed limits, the clock and the user, throwing a POSIX error at the first
 * rule broken. Bindings and receipts run the registration's check and add rules of their own.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "base/errors/platform_error.h"
#include "registry/hand_over_records.h"
#include "registry/sector_probe_registry.h"

namespace tessarine {
namespace {

[[noreturn]] void failValidation(int code) { throw PlatformError::posix(code); }

constexpr double kLongestHandOver = 300.0;

// The limit of 14 bytes includes the prefix, leaving 12 after "M:"; the bare prefix passes.
bool isValidBusyMark(const std::string& mark) {
    return mark.size() <= 14 && mark.starts_with("M:") && mark.find('\0') == std::string::npos &&
           mark.find(' ') == std::string::npos;
}

bool isValidBaseName(const std::string& name) {
    return !name.empty() && name.size() <= 245 && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

double SectorProbeRegistration::validate(ReferenceDate now, uint32_t userID, bool requireUnexpired) const {
    // Malformed names first, then whether the record still describes this
    // user's container inside its window.
    if (ownedBusyMark && (version == 4 || !isValidBusyMark(*ownedBusyMark))) failValidation(EINVAL);
    if (nativeMountBaseName && !isValidBaseName(*nativeMountBaseName)) failValidation(EINVAL);

    // Version 4 must be read-only and, by the first check above, carry no busy mark.
    if (version < 1 || version > 4 || (version == 4 && !readOnly) || owner != userID) failValidation(ESTALE);
    // With a source of 1024 bytes, a logical size of 512 or 1024 passes; 1000 and 1536 do not.
    if (sourceLength == 0 || logicalSize % 512 != 0 || logicalSize < 1 || logicalSize > sourceLength)
        failValidation(ESTALE);
    if (headerDigest.size() != 32 || geometry.empty() || geometry.size() > 2048) failValidation(ESTALE);
    // A record that expires exactly now already counts as expired.
    if (createdAt > now || (requireUnexpired && !(expiresAt > now))) failValidation(ESTALE);
    const double lifetime = expiresAt.seconds - createdAt.seconds;
    // The negated comparisons also refuse NaN; a lifetime of exactly 300 seconds passes.
    if (!(lifetime > 0) || !(lifetime <= kLongestHandOver)) failValidation(ESTALE);
    return lifetime;
}

void SectorProbeBlockBinding::validate(bool requireUnexpired) const {
    if (!SectorProbeRegistry::isValidBSDName(identity.bsdName) || identity.registryEntryID == 0) failValidation(ESTALE);
    registration.validate(ReferenceDate::now(), uint32_t(getuid()), requireUnexpired);
    if (version != 1 || registration.sourceLength > uint64_t(std::numeric_limits<int64_t>::max()))
        failValidation(ESTALE);
}

void SectorProbeWorkerIdentity::validate() const {
    if (processID <= 0 || startedSeconds == 0 || startedMicroseconds >= 1'000'000) failValidation(ESTALE);
}

void SectorProbeWorkerReceipt::validate(const SectorProbeRegistration& expected) const {
    // Passing false lets a receipt still hold after its registration has expired.
    expected.validate(ReferenceDate::now(), uint32_t(getuid()), false);
    worker.validate();
    if (version != expected.version || !(registration == expected) || worker.owner != expected.owner)
        failValidation(ESTALE);
    // Only a version 1 receipt may lack a claim ID.
    if (version >= 2 && !claimID) failValidation(ESTALE);
}

}  // namespace tessarine
