/*
 * Fixes one service string per kind of hand-over item, the name passed with an account to calls
 * such as readItem. All the strings differ, so the same UUID can be an account under several of
 * them without the items being confused.
 */
#pragma once

// The keychain services of the hand-over between the application and the
// file-system extension. Accounts holding a UUID use its upper-case text.

#include <string_view>

namespace tessarine::handover {

// Stored items are looked up by this exact text, so a changed string no longer finds what was
// saved under the old one.
inline constexpr std::string_view kRegistrationService = "com.ombrix.tessarinemount.sector-probe.v1";
inline constexpr std::string_view kIntentService = "com.ombrix.tessarinemount.sector-probe-intent.v1";
inline constexpr std::string_view kBlockService = "com.ombrix.tessarinemount.sector-probe-block.v1";
inline constexpr std::string_view kCredentialService = "com.ombrix.tessarinemount.sector-probe-password.v1";
inline constexpr std::string_view kWorkerService = "com.ombrix.tessarinemount.sector-probe-worker.v1";
inline constexpr std::string_view kClosedService = "com.ombrix.tessarinemount.sector-probe-closed.v1";
inline constexpr std::string_view kWriteFailureService = "com.ombrix.tessarinemount.sector-write-failure.v1";
inline constexpr std::string_view kReaderOriginService = "com.ombrix.tessarinemount.reader-origin.v1";
inline constexpr std::string_view kTransportReceiptService = "com.ombrix.tessarinemount.sector-transport-receipt.v1";
// This one and the mount token's carry no version suffix, unlike the others.
inline constexpr std::string_view kContainerService = "com.ombrix.tessarinemount.container";
inline constexpr std::string_view kFileCredentialService = "com.ombrix.tessarinemount.file-credentials.v1";
inline constexpr std::string_view kReaderFileSourceService = "com.ombrix.tessarinemount.reader-file-source.v1";
inline constexpr std::string_view kMountTokenService = "com.ombrix.tessarinemount.mount-token";

}  // namespace tessarine::handover
