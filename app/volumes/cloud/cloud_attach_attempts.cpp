// The attach attempts of a cloud object mount: up to three, 2 s apart. An
// attempt that failed tells why through the module's failure record, its
// log lines or the tool's last line; a reason another attempt cannot change
// ends the attempts at once, and so does a time-out, which already cost the
// longest wait. Tasks whose arguments are made for the call are built in a
// statement of their own: g++ 12 destroys temporaries of a co_await twice.

#include <chrono>

#include "app/runtime/mount_texts.h"
#include "app/runtime/tool_output.h"
#include "app/volumes/cloud/cloud_object_mount.h"
#include "app/volumes/local_mount_support.h"
#include "app/volumes/volume_manager.h"
#include "platform/process/run_process.h"

namespace tessarine {
namespace {

constexpr std::chrono::seconds kDetachTimeout{20};

}  // namespace

QCoro::Task<CloudAttachOutcome> VolumeManager::attachCloudProxy(CloudObjectMount& mount) {
    const Uuid mountID = mount.descriptor.mountID;
    CloudAttachOutcome outcome;
    for (int attempt = 1;; ++attempt) {
        const std::string prefix = mountAttemptPrefix(attempt);
        appendLog(prefix + "attaching " + mount.providerName + " object " + mount.name + " for Disk Arbitration…");
        QCoro::Task<RawImageAttachment> attaching = attachRawImage(mount.proxyPath, true, kCloudAttachTimeout);
        RawImageAttachment attachment = co_await std::move(attaching);
        if (attachment.status == ProcessResult::kTimedOut) {
            QCoro::Task<std::optional<RawImageAttachment>> watching =
                detachLateCloudAttachments(mount.proxyPath, mountID);
            std::optional<RawImageAttachment> late = co_await std::move(watching);
            if (late) {
                appendLog("cloud attach completed during the cancellation grace period");
                attachment = std::move(*late);
            }
        }
        if (attachment.status == 0 && attachment.device && attachment.mountPoint) {
            outcome.attached = std::move(attachment);
            co_return outcome;
        }

        outcome.lastLine = lastOutputLine(attachment.output);
        appendLog(prefix + "cloud attach/mount failed (" + std::to_string(attachment.status) +
                  "): " + outcome.lastLine);
        const std::vector<std::string> lines = co_await extensionFailureLines();
        for (const std::string& line : lines) appendLog("extension: " + line);
        outcome.failure = co_await system_.records->cloudFailure(mountID);
        if (outcome.failure) {
            appendLog("cloud failure [" + std::string(cloudMountFailureCodeRawValue(outcome.failure->code)) +
                      "]: " + outcome.failure->message);
        }
        if (attachment.device) {
            QCoro::Task<DiskToolAnswer> detaching =
                system_.host->detachImage(*attachment.device, false, kDetachTimeout);
            const DiskToolAnswer detached = co_await std::move(detaching);
            if (detached.status == 0) appendLog("detached " + *attachment.device);
        }

        if (outcome.failure) {
            outcome.invalidPassword = outcome.failure->code == CloudMountFailureCode::invalidPassword;
            co_return outcome;
        }
        const AttachFailureKind kind = classifyAttachFailure(outcome.lastLine, lines);
        if (kind == AttachFailureKind::invalidPassword) {
            outcome.invalidPassword = true;
            co_return outcome;
        }
        if (kind == AttachFailureKind::extensionDisabled) {
            outcome.extensionDisabled = true;
            co_return outcome;
        }
        if (attachment.status == ProcessResult::kTimedOut) {
            outcome.timedOut = true;
            co_return outcome;
        }
        if (attempt == kMountAttempts) co_return outcome;

        // The module deletes the token when it reads it: the hand-over is
        // written again, whatever the last attempt left of it.
        co_await system_.wait->sleep(kMountRetryDelay);
        try {
            co_await system_.records->registerCloud(mount.descriptor);
        } catch (...) {
        }
        try {
            co_await storeCloudMountToken(mount);
        } catch (...) {
        }
    }
}

}  // namespace tessarine
