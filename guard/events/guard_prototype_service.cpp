#include "guard/events/guard_prototype_service.h"

#include <sys/stat.h>

#include <cstdio>

#include "base/values/storage_names.h"
#include "guard/capture/captured_storage.h"
#include "guard/events/operation_event_reduction.h"
#include "guard/protocol/request_checks.h"
#include "platform/text/utf8_repair.h"

namespace tessarine {

namespace {

using Reason = StorageGuardDenialNotice::Reason;

// The login uid of a process that never logged in.
constexpr uint32_t kUnsetAuditID = 0xFFFFFFFF;

// The path when the message gives it whole and it fits `limit` bytes.
std::optional<std::string_view> wholePath(const GuardEventFile& file, size_t limit) {
    if (file.pathTruncated || file.path.empty() || file.path.size() > limit) return std::nullopt;
    return file.path;
}

std::optional<std::string> ownedPath(std::optional<std::string_view> path) {
    if (!path) return std::nullopt;
    return std::string(*path);
}

std::string_view lastComponent(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<Reason> storageGuardClassify(const GuardEventFile& file, bool deleting, const StorageGuardNodeSet& files,
                                           const StorageGuardNodeSet& directories) {
    const StorageGuardNodeID node = file.node();
    if (files.contains(node)) return Reason::openStorage;
    if (S_ISDIR(file.mode)) {
        if (directories.contains(node)) return Reason::openStorage;
        return std::nullopt;
    }
    if (!S_ISREG(file.mode)) return std::nullopt;
    const auto path = wholePath(file, 4096);
    // A name that cannot be read whole cannot clear the file.
    bool storageLike = !path;
    if (path) {
        const std::string_view name = lastComponent(*path);
        storageLike = name.empty() || name.find('\0') != std::string_view::npos || hasStorageExtension(name);
    }
    if (!storageLike) return std::nullopt;
    return deleting ? Reason::deletion : Reason::change;
}

std::string storageGuardAuthDecisionLine(GuardEventKind kind, uint64_t sequence, bool denied, bool managedPermit,
                                         uint32_t response, bool beforeDeadline, int32_t pid, uint32_t euid) {
    auto flag = [](bool value) { return value ? "true" : "false"; };
    char line[256];
    std::snprintf(line, sizeof line,
                  "AUTH event=%u seq=%llu denied=%s managedPermit=%s response=%u beforeDeadline=%s actorPID=%d "
                  "actorUID=%u",
                  static_cast<uint32_t>(kind), static_cast<unsigned long long>(sequence), flag(denied),
                  flag(managedPermit), response, flag(beforeDeadline), pid, euid);
    return line;
}

GuardPrototypeService::GuardPrototypeService(GuardEventSource& source, Services services)
    : source_(source), services_(std::move(services)) {}

bool GuardPrototypeService::start(std::string& reason) {
    return source_.connect([this](const GuardEventMessage& message) { handleMessage(message); }, reason);
}

void GuardPrototypeService::handleMessage(const GuardEventMessage& message) {
    if (message.action == GuardEventAction::notification)
        handleNotification(message);
    else
        handlePermission(message);
}

void GuardPrototypeService::handleNotification(const GuardEventMessage& message) {
    if (services_.flags) services_.flags->observe(message);
    switch (message.kind) {
        case GuardEventKind::mount:
        case GuardEventKind::unmount:
            if (services_.mountsChanged) services_.mountsChanged();
            return;
        case GuardEventKind::create: {
            const GuardEventFile& created = message.destination;
            if (message.outcome.flagsGranted || !message.outcome.allowed) return;
            if (!message.destinationExisting || !message.actor.isClient) return;
            if (created.pathTruncated || !S_ISREG(created.mode)) return;
            if (!hasStorageExtension(lastComponent(created.path))) return;
            if (!services_.server.recordCreationReceipt) return;
            const auto token = message.actor.token.bytes();
            services_.server.recordCreationReceipt(token, repairUtf8(created.path), created.node());
            return;
        }
        default:
            return;
    }
}

bool GuardPrototypeService::isReaderFile(const GuardEventFile& file) const {
    return controlReady_ && services_.memory->value()->readerFiles.contains(file.node());
}

void GuardPrototypeService::handlePermission(const GuardEventMessage& message) {
    using namespace guard_event;
    if (message.kind == GuardEventKind::truncate) {
        source_.answerPermission(message, !isReaderFile(message.target));
        return;
    }
    if (message.kind == GuardEventKind::open) {
        source_.answerOpen(message, isReaderFile(message.target) ? kAllOpenFlags & ~kOpenWriteFlag : kAllOpenFlags);
        return;
    }
    // Until the control server is ready every path is outside the protection.
    const bool ready = controlReady_;
    std::optional<Reason> reason;
    bool denied = false;
    if (ready && (message.kind == GuardEventKind::unlink || message.kind == GuardEventKind::rename)) {
        const auto [snapshot, enabled] = services_.memory->valueAndEnabled();
        if (message.kind == GuardEventKind::unlink) {
            reason = storageGuardClassify(message.target, true, snapshot->files, snapshot->directories);
        } else {
            const auto source = storageGuardClassify(message.target, false, snapshot->files, snapshot->directories);
            const auto destination =
                message.destinationExisting
                    ? storageGuardClassify(message.destination, false, snapshot->files, snapshot->directories)
                    : std::nullopt;
            if (source == Reason::openStorage || destination == Reason::openStorage)
                reason = Reason::openStorage;
            else
                reason = source ? source : destination;
        }
        denied = reason == Reason::openStorage || (reason && enabled);
    }
    // A permit decides even where the preliminary answer was an allow, so that
    // a fitting call always uses it up.
    bool managedPermit = false;
    if (ready) {
        if (const auto event = storageGuardOperationEvent(message)) {
            switch (services_.memory->authorizeManaged(*event, static_cast<uint64_t>(services_.clock->now().count()))) {
                case StorageGuardOperationVerdict::allow:
                    denied = false;
                    managedPermit = true;
                    break;
                case StorageGuardOperationVerdict::refuse:
                    denied = true;
                    break;
                case StorageGuardOperationVerdict::noVerdict:
                    break;
            }
        }
    }
    const uint32_t response = source_.answerPermission(message, !denied);
    if (ready && denied && reason) offerNotice(message, *reason);
    if (!denied && !managedPermit && response == kRespondSuccess) return;
    const bool beforeDeadline = static_cast<uint64_t>(services_.clock->now().count()) < message.deadline;
    const std::string line =
        storageGuardAuthDecisionLine(message.kind, message.sequence.value_or(0), denied, managedPermit, response,
                                     beforeDeadline, message.actor.token.pid, message.actor.token.euid);
    if (services_.diagnostics && services_.log)
        services_.diagnostics->async([log = services_.log, line] { log(line); });
}

void GuardPrototypeService::offerNotice(const GuardEventMessage& message, Reason reason) {
    const ProcessToken& token = message.actor.token;
    const uint32_t uid = token.loginuid == kUnsetAuditID ? token.ruid : token.loginuid;
    bool trashMove = false;
    if (message.kind == GuardEventKind::rename && reason == Reason::change) {
        std::optional<std::string> directory;
        if (!message.destinationExisting) {
            directory = ownedPath(wholePath(message.destination, 4096));
        } else if (const auto existing = wholePath(message.destination, 4096)) {
            const size_t slash = existing->rfind('/');
            if (slash != std::string_view::npos) directory = std::string(existing->substr(0, slash));
        }
        trashMove = isTrashDestination(ownedPath(wholePath(message.target, 4096)), directory, uid);
    }
    std::optional<StorageGuardDeniedSource> source;
    if (reason != Reason::openStorage && S_ISREG(message.target.mode)) {
        const auto path = wholePath(message.target, 3000);
        if (path && repairUtf8(*path) == *path) {
            StorageGuardDeniedSource candidate{std::string(*path), message.target.node()};
            if (isWellFormedStorageRequest(candidate)) source = std::move(candidate);
        }
    }
    const auto& server = services_.server;
    if (!server.admitDenial || !server.queueDenialNotice) return;
    const uint64_t now = static_cast<uint64_t>(services_.clock->now().count());
    if (server.admitDenial(uid, reason, now, trashMove, source))
        server.queueDenialNotice(uid, reason, trashMove, source);
}

}  // namespace tessarine
