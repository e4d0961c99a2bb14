// Password operations on a container reached through a channel: the first
// password must open the main volume before anything changes.
#include "engine/container/getters/pwd_get.h"
#include "engine/container/storage/tv_container.h"
#include "engine/container/volume/helper_context.h"
#include "engine/container/volume/password_operations.h"

namespace {

enum class Operation { change, add, remove };

// Builds the two getters and a helper context on the stack, then lets the shared check run before
// the chosen operation. Every caller gets either the check's error or the operation's own result,
// with 0 for success.
int runPasswordOperation(Operation operation, iChannel* channel, const char* first, const char* second) {
    cPwdGetReady authorising(first);
    cPwdGetReady other(second);
    TVHelperContext context{};
    context.channel = channel;
    context.openMode = kOpenModeReadWrite;
    // The context works on its own embedded volume state, so no cTVContainer or mounted file
    // system is needed.
    context.volume = &context.volumeState;
    context.passwordGetter = &authorising;
    // A non-zero answer skips the switch, so a wrong first password leaves the second one unused.
    int r = TVCheckPassword_pwdObj(&context, nullptr);
    if (r == 0) {
        switch (operation) {
            case Operation::change:
                r = TVChangePassword_pwdObj(&context, &authorising, &other);
                break;
            case Operation::add:
                r = TVAddPassword_pwdObj(&context, &authorising, &other);
                break;
            case Operation::remove:
                // Removal needs only the authorising password; the second getter was built from a
                // null pointer and stays unused here.
                r = TVRemovePassword_pwdObj(&context, &authorising, 0);
                break;
        }
    }
    // Reached on success and failure alike, because no branch above returns early.
    clearHelperContext(&context);
    clearHelperContextVolume(&context.volumeState);
    return r;
}

}  // namespace

int containerChangePassword(iChannel* channel, const char* oldPassword, const char* newPassword) {
    return runPasswordOperation(Operation::change, channel, oldPassword, newPassword);
}

int containerAddPassword(iChannel* channel, const char* existingPassword, const char* newPassword) {
    return runPasswordOperation(Operation::add, channel, existingPassword, newPassword);
}

int containerRemovePassword(iChannel* channel, const char* password) {
    return runPasswordOperation(Operation::remove, channel, password, nullptr);
}
