/*
 * Decides whether a run may start: the stage name must be in the catalogue, and the work folder
 * must hold the expected container. verifyNativeP4Fixture goes from the cheap tests to the dear
 * one: path text, folder, open file, then digest. checkNativeP4StartUp puts the stage test in
 * front and moves the blocking proof to a pool thread.
 */
#include "app/volumes/system/native_p4_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "app/runtime/blocking_work.h"
#include "app/volumes/system/native_dependent_storages.h"
#include "base/errors/platform_error.h"
#include "base/values/hex.h"
#include "engine/crypto/hashes/sha256.h"
#include "platform/files/path_names.h"
#include "platform/files/unique_fd.h"

namespace tessarine {
namespace {

constexpr size_t kFixtureHashPiece = 1024 * 1024;

[[noreturn]] void refuseFixture(int code) { throw PlatformError::posix(code); }

std::string fixtureDigestOf(int fd) {
    sha256_state state;
    sha256_init(&state);
    std::vector<uint8_t> piece(kFixtureHashPiece);
    for (;;) {
        // A read may return fewer bytes than asked, so only 0 ends the loop. With full reads the
        // 2097152-byte fixture takes two pieces of 1048576 and then the 0.
        const ssize_t got = ::read(fd, piece.data(), piece.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            refuseFixture(errno);
        }
        if (got == 0) break;
        sha256_update(&state, piece.data(), uint32_t(got));
    }
    uint8_t digest[32];
    sha256_final(&state, digest);
    return lowerHex(digest);
}

}  // namespace

bool isNativeP4Stage(std::string_view stage) noexcept {
    return std::find(kNativeP4OpenStages.begin(), kNativeP4OpenStages.end(), stage) != kNativeP4OpenStages.end() ||
           isNativeP4TeardownStage(stage);
}

bool isNativeP4TeardownStage(std::string_view stage) noexcept {
    return std::find(kNativeP4TeardownStages.begin(), kNativeP4TeardownStages.end(), stage) !=
           kNativeP4TeardownStages.end();
}

StorageURL verifyNativeP4Fixture(const StorageURL& root) {
    // A folder URL may end in a slash; anything else the standard form would
    // change ("." or ".." steps, doubled slashes) is refused.
    const std::string folder = withoutTrailingSlashes(root.path());
    // The prefix test sees only text: "/var/tmp/TVM-TVC-P4-a/../b" would pass it, but its standard
    // form "/var/tmp/b" differs from folder.
    if (!root.isFileURL() || lexicallyNormalPath(root.path()) != folder ||
        !root.path().starts_with(kNativeP4RootPrefix))
        refuseFixture(EINVAL);
    struct stat facts {};
    // lstat needs the path without its trailing slash, since with one it would follow a link to a
    // folder. A folder that does not exist also ends in EPERM.
    if (::lstat(folder.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode) || facts.st_uid != ::getuid() ||
        (facts.st_mode & 0777) != 0700)
        refuseFixture(EPERM);

    const StorageURL fixture = StorageURL::fileURL(folder + "/" + std::string(kNativeP4FixtureName));
    const UniqueFd file(::open(fixture.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) refuseFixture(EIO);
    // Facts and digest come from the same open descriptor, so they describe one file even if the
    // name is replaced meanwhile. A wrong size is refused before any byte is read.
    if (::fstat(file.get(), &facts) != 0 || facts.st_uid != ::getuid() || !S_ISREG(facts.st_mode) ||
        facts.st_nlink != 1 || uint64_t(facts.st_size) != kNativeP4FixtureSize)
        refuseFixture(EPERM);
    if (fixtureDigestOf(file.get()) != kNativeP4FixtureSHA256) refuseFixture(EPERM);
    return fixture;
}

QCoro::Task<StorageURL> checkNativeP4StartUp(StorageURL root, std::string stage) {
    if (!isNativeP4Stage(stage)) refuseFixture(EINVAL);
    auto verify = [root = std::move(root)] { return verifyNativeP4Fixture(root); };
    co_return co_await runBlockingWork(WorkPriority::userInitiated, std::move(verify));
}

}  // namespace tessarine
