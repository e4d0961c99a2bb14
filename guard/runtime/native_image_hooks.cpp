/*
 * Runs each attach or detach request on a new detached thread and calls the request's reply from
 * that thread, so the caller is not held up by the checks or the mount. Both hooks share one
 * attachments object.
 */
#include "guard/runtime/native_image_hooks.h"

#include <thread>
#include <utility>

namespace tessarine {

StorageGuardNativeImageHooks storageGuardNativeImageHooks(std::shared_ptr<NativeImageAttachments> attachments) {
    StorageGuardNativeImageHooks hooks;
    // The thread's copy of `attachments` keeps the object alive until the reply is done, and its
    // share of `image` keeps the descriptor open while attach() works with the number.
    hooks.attach = [attachments](uint32_t uid, int32_t pid, std::shared_ptr<const PassedDescriptor> image,
                                 std::string name, std::function<void(StorageGuardNativeAttachReply)> reply) {
        std::thread([attachments, uid, pid, image = std::move(image), name = std::move(name),
                     reply = std::move(reply)] {
            StorageGuardNativeAttachReply answer;
            auto outcome = attachments->attach(pid, uid, image->fd(), name);
            if (const auto* attached = std::get_if<NativeImageAttachment>(&outcome)) {
                answer.id = attached->id;
                answer.mountPoint = attached->mountPoint;
                answer.device = attached->device;
                answer.fileSystem = attached->fileSystem;
            } else {
                answer.refusal = std::get<std::string>(outcome);
            }
            reply(answer);
        }).detach();
    };
    hooks.detach = [attachments](uint32_t uid, Uuid id, std::function<void(StorageGuardNativeDetachReply)> reply) {
        std::thread([attachments, uid, id, reply = std::move(reply)] {
            StorageGuardNativeDetachReply answer;
            answer.refusal = attachments->detach(uid, id);
            // detach() names a refusal only when the volume stays, so no name means success.
            answer.detached = !answer.refusal;
            reply(answer);
        }).detach();
    };
    return hooks;
}

}  // namespace tessarine
