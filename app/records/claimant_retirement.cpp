/*
 * Settles whether a registration's claimant is gone and, if so, writes the closed marker in its
 * place. The process checks compare a recorded identity with whatever now runs under the same ID,
 * while a separate /proc scan lists processes by command name and real user. retireExitedClaimant
 * asks in a fixed order and stops at the first answer: an existing marker, an unclaimed
 * credential, an intent that was never published, then the worker receipt. A case that stays open
 * returns false without writing a marker.
 */
#include "app/records/claimant_retirement.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include "app/records/record_items.h"
#include "app/records/registration_transactions.h"
#include "base/errors/platform_error.h"
#include "base/memory/wipe_secret.h"
#include "engine/crypto/base/secure_memory.h"
#include "platform/files/system_files.h"
#include "platform/log/unified_log.h"
#include "registry/hand_over_services.h"
#include "registry/sector_probe_claim.h"
#include "registry/sector_probe_registry.h"
#include "registry/write_failures.h"

namespace tessarine {
namespace {

[[noreturn]] void fail(int code) { throw PlatformError::posix(code); }

// The Linux host's name for the file-system extension.
constexpr std::string_view kExtensionCommand = "tessarinefs";

// A small /proc file of a process; none when it is gone or unreadable.
std::optional<std::string> readSmallFile(int directoryFd, const char* name) {
    const int fd = ::openat(directoryFd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    const bool read = readToEnd(fd, text, 65536);
    ::close(fd);
    if (!read) return std::nullopt;
    return text;
}

std::optional<uint32_t> realUserID(const std::string& status) {
    // The leading newline ties the match to the start of a line, and the five bytes skipped are
    // "\nUid:". In "Uid:\t1000\t1001\t1001\t1001" the first number is the real user, and parsing
    // stops at the tab after it, giving 1000.
    const size_t line = status.find("\nUid:");
    if (line == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(status).substr(line + 5);
    while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
    uint32_t uid = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), uid);
    if (error != std::errc() || end == rest.data()) return std::nullopt;
    return uid;
}

void logExitedClaimant(const SectorProbeRegistration& registration, int32_t processID) {
    unifiedLog("com.ombrix.tessarinemount", "sector-retirement", LogLevel::error,
               "sector retirement request=" + registration.requestID.text() + ": exact claimant PID=" +
                   std::to_string(processID) + " exited; filesystem health after an unclean exit is not certified");
}

}  // namespace

bool isReplaced(const std::optional<SectorProbeWorkerIdentity>& current, const SectorProbeWorkerIdentity& recorded) {
    handover::refuseMainThread();
    recorded.validate();
    if (!current) return true;
    current->validate();
    // Different IDs mean the caller compared the wrong pair, which says nothing about whether the
    // recorded process still runs.
    if (current->processID != recorded.processID) fail(ESTALE);
    // The kernel reuses process IDs, so boot and start time decide. If ID 4200 was recorded as
    // started at 100 s and 250000 µs and the live 4200 started at 900 s, the recorded process is
    // gone.
    if (!(current->bootSessionUUID == recorded.bootSessionUUID) || current->startedSeconds != recorded.startedSeconds ||
        current->startedMicroseconds != recorded.startedMicroseconds)
        return true;
    // Boot, ID and start time agree by now, so this is one process; a differing owner is a
    // contradiction and not a sign of exit.
    if (current->owner != recorded.owner) fail(ESTALE);
    return false;
}

bool hasExited(const SectorProbeWorkerIdentity& identity) {
    handover::refuseMainThread();
    identity.validate();
    // Another boot's process ID means nothing in this one, so the answer is given without looking
    // up the live process.
    if (identity.owner != uint32_t(getuid()) ||
        !(identity.bootSessionUUID == SectorProbeRegistry::currentBootSessionUUID()))
        return true;
    return isReplaced(SectorProbeWorkerIdentity::forProcess(identity.processID), identity);
}

std::vector<int32_t> fileSystemExtensionProcesses(uint32_t owner) {
    handover::refuseMainThread();
    // The cast also turns away user IDs above 2147483647.
    if (owner != uint32_t(getuid()) || int32_t(owner) < 0) fail(EPERM);
    DIR* proc = ::opendir("/proc");
    if (!proc) fail(EIO);
    std::vector<int32_t> found;
    bool listingFailed = false;
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(proc);
        if (!entry) {
            listingFailed = errno != 0;
            break;
        }
        int32_t processID = 0;
        const std::string_view name(entry->d_name);
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), processID);
        // The whole name must be a positive number: "self" does not parse, and "12a" parses as 12
        // but leaves a rest.
        if (error != std::errc() || end != name.data() + name.size() || processID <= 0) continue;
        // Both files are read through this one descriptor, so a process ID reused in between
        // cannot mix the name of one process with the user of another.
        const int folder = ::openat(::dirfd(proc), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) continue;  // gone meanwhile
        auto command = readSmallFile(folder, "comm");
        const auto status = readSmallFile(folder, "status");
        ::close(folder);
        if (!command || !status) continue;
        // The kernel ends "comm" with a newline and cuts the name to 15 bytes; the 11 bytes of
        // "tessarinefs" fit, so an exact comparison works.
        if (!command->empty() && command->back() == '\n') command->pop_back();
        if (*command != kExtensionCommand) continue;
        if (const auto uid = realUserID(*status); uid && *uid == owner) found.push_back(processID);
    }
    ::closedir(proc);
    // Thrown only after the folder is closed, and instead of returning a partial list that would
    // look complete.
    if (listingFailed) fail(EIO);
    std::sort(found.begin(), found.end());
    return found;
}

namespace SectorProbeRegistry {

std::optional<KeychainData> takeUnclaimedCredential(const SectorProbeRegistration& registration) {
    handover::refuseMainThread();
    // Checked first, because the take below removes the item from the keychain.
    requireCurrentRecords(registration);
    auto taken = records::consumeItem(handover::kCredentialService, registration.requestID.text(),
                                      [&](const KeychainData& data) { return acceptsCredential(registration, data); });
    if (taken) return std::move(taken).value();
    if (taken.status() == KeychainError::itemNotFound) return std::nullopt;
    throw taken.error();
}

bool retireExitedClaimant(const SectorProbeRegistration& registration,
                          const std::function<bool()>& noClaimantSurvives) {
    handover::refuseMainThread();
    if (isClosed(registration)) return true;

    if (auto credential = takeUnclaimedCredential(registration)) {
        // Nobody claimed it: close it, and wipe the credential whatever happens.
        struct Wipe {
            // Holds a reference to the credential above and is destroyed before it, so the bytes
            // are wiped even when writing the marker throws.
            KeychainData& data;
            ~Wipe() { wipeInPlace(data); }
        } wipe{*credential};
        writeClosedMarker(registration);
        return true;
    }
    // The marker may have been written between the first look and the attempt to take the
    // credential.
    if (isClosed(registration)) return true;

    if (registration.version > 1) {
        if (const auto intent = loadIntent(registration.requestID); intent && *intent == registration) {
            const auto current = loadRegistration(registration.sourceKey(), false);
            const bool unpublished = !current || !(*current == registration);
            // With the intent still held but the registration not published under its source key,
            // a missing worker receipt shows that no claim was recorded. If a receipt exists, the
            // process check below decides instead.
            if (unpublished && !records::itemExists(handover::kWorkerService, registration.requestID.text())) {
                writeClosedMarker(registration);
                return true;
            }
        }
    }

    const auto receipt = loadWorkerReceipt(registration);
    if (!receipt) {
        // Without a receipt there is no process to check. An empty callback counts as no, which
        // leaves the registration open.
        if (noClaimantSurvives && noClaimantSurvives()) {
            writeClosedMarker(registration);
            return true;
        }
        return false;
    }
    if (!hasExited(receipt->worker)) return false;
    // Logged before the marker is written; if that write throws, a repeated call logs the exit
    // again.
    logExitedClaimant(registration, receipt->worker.processID);
    writeClosedMarker(registration);
    return true;
}

}  // namespace SectorProbeRegistry
}  // namespace tessarine
