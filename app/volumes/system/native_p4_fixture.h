#pragma once

// The start-up of the native lifecycle test harness ("--tvc-lifecycle-p4"):
// its stage catalogue, and the proof that the work folder the outside driver
// prepared holds exactly the one fixture the harness may mount. The harness
// refuses everything else before it opens anything.

#include <QCoro/QCoroTask>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/interface/policy/storage_url.h"

namespace tessarine {

// The counterpart of "/Users/Shared/TVM-TVC-P4-" here.
inline constexpr std::string_view kNativeP4RootPrefix = "/var/tmp/TVM-TVC-P4-";
inline constexpr std::string_view kNativeP4FixtureName = "case.tvc";

// The stages that act while a container opens, and those that act while it
// closes; the valid stages are both lists, written exactly.
inline constexpr std::array<std::string_view, 9> kNativeP4OpenStages = {
    "registered",      "transport-attached",        "service-mounted", "image-attached", "native-mounted",
    "source-reserved", "source-release-reply-loss", "late-cancel",     "late-deadline",
};
inline constexpr std::array<std::string_view, 5> kNativeP4TeardownStages = {
    "image-detached", "service-unmounted", "transport-detached", "registration-retired", "registration-finalized",
};

bool isNativeP4Stage(std::string_view stage) noexcept;
bool isNativeP4TeardownStage(std::string_view stage) noexcept;

// The one container the harness accepts: what the fixture tool makes, with
// seed 4 and password "p4-case", of a 1 MiB ext4 volume holding readme.txt
// ("P4 lifecycle fixture" and a line break).
inline constexpr uint64_t kNativeP4FixtureSize = 2097152;
inline constexpr std::string_view kNativeP4FixtureSHA256 =
    "b5493532b30a9d8ac66d1abd5987cf67941eb71e024188d8964b5c263e790d53";

// The fixture URL, root + "case.tvc", once proven. Throws POSIX EINVAL for a
// root that is not a file URL in standard form under kNativeP4RootPrefix,
// EPERM for a root that is no real directory of the user with mode 0700, EIO
// when the fixture cannot be opened (a link is not followed), EPERM for a
// fixture that is not the user's single-link regular file of the fixture's
// size and digest, and a read's error. Blocking.
StorageURL verifyNativeP4Fixture(const StorageURL& root);

// The start-up checks in their order: EINVAL for a stage outside the
// catalogue before anything on disk is looked at, then the fixture proof on
// a pool thread at user-initiated priority. Answers the fixture URL.
QCoro::Task<StorageURL> checkNativeP4StartUp(StorageURL root, std::string stage);

}  // namespace tessarine
