/*
 * Verifies, adds, changes and removes container passwords and decodes a volume once a password is
 * accepted. The operations meet in TVVerifyPassword, which opens the header when needed and leaves
 * the volume information and key data in the context; TVPasswordLoop repeats it with fresh
 * passwords from the getter. When a second getter takes part, a temporary context borrows the
 * first one's header, so both work on the same key slots. Changes are made to the header in memory
 * and then saved to the channel.
 */
#include "engine/container/volume/password_operations.h"

#include "engine/container/engine_status.h"
#include "engine/container/getters/pwd_get.h"
#include "engine/container/header/itv_header.h"
#include "engine/container/volume/key_generator.h"
#include "engine/contracts/progress_actor.h"
#include "engine/crypto/container/cipher_base.h"
#include "engine/crypto/kdf/kdf_stop.h"

namespace {

// An empty password counts as none, which makes the loop below ask the getter before it verifies.
bool holdsPassword(const cPwdGet* getter) { return getter->password.text[0] != 0; }

bool cancelled(const TVHelperContext* context) { return context->progress && context->progress->cancelled; }

TVVolume* targetVolume(TVHelperContext* context) { return context->volume ? context->volume : &context->volumeState; }

// A context for a second getter that works on the same header and volume.
struct BorrowingContext {
    TVHelperContext context{};

    // Marking the header as borrowed keeps the destructor from deleting it under the original
    // context. A copy is made only of the original's own volumeState; a volume supplied by the
    // caller stays shared even when a copy is asked for.
    BorrowingContext(TVHelperContext* from, cPwdGet* getter, bool copyOwnVolume) {
        context.channel = from->channel;
        context.openMode = from->openMode;
        context.header = from->header;
        context.headerBorrowed = 1;
        context.progress = from->progress;
        context.passwordGetter = getter;
        context.volume = targetVolume(from);
        if (copyOwnVolume && context.volume == &from->volumeState) {
            context.volume = &context.volumeState;
            copyResult = TVCopyVolume(&context.volumeState, &from->volumeState);
        }
    }
    ~BorrowingContext() {
        // This call leaves volumeState alone, so the copy made by the constructor needs the second
        // call.
        clearHelperContext(&context);
        clearHelperContextVolume(&context.volumeState);
    }
    int copyResult = TV_OK;
};

int saveHeader(TVHelperContext* context) {
    if (!context->header) return TV_INVALID;
    // Without a channel the change stays in the header in memory and still counts as success.
    if (!context->channel) return TV_OK;
    return context->header->saveToChannel(context->channel, int(context->openMode));
}

enum class Grant { Change, Add };

// The context's getter must already hold a password, which is handed to the header along with the
// old and the new one. Without a password in oldGetter, the context's own password also serves as
// the old one.
int grantPassword(Grant grant, TVHelperContext* context, cPwdGet* oldGetter, cPwdGet* newGetter) {
    cPwdGet* getter = context->passwordGetter;
    if (!getter || !holdsPassword(getter) || !newGetter) return TV_MISSING_ARGUMENT;
    TVPasswordRecord* old = oldGetter && holdsPassword(oldGetter) ? &oldGetter->password : &getter->password;
    BorrowingContext temporary(context, newGetter, false);
    int r = newGetter->getPassword(0);
    if (r != TV_OK) return r;
    for (;;) {
        r = TVVerifyPassword(&temporary.context);
        // Tested before the result is read, so a cancelled verification is not taken as proof that
        // the new password is unused. Here TV_WRONG_PASSWORD is the wanted answer.
        if (cancelled(context)) return TV_CANCELLED;
        if (r == TV_WRONG_PASSWORD) break;
        if (r != TV_OK) return r;
        // The new password opens the container already: ask for another.
        r = newGetter->getPassword(1);
        if (r != TV_OK) return r;
    }
    // If the context had no header, the temporary one opened its own, which does not pass to this
    // context.
    if (!context->header) return TV_INVALID;
    r = grant == Grant::Change ? context->header->changePassword(&getter->password, old, &newGetter->password)
                               : context->header->addPassword(&getter->password, old, &newGetter->password);
    return r != TV_OK ? r : saveHeader(context);
}

}  // namespace

int TVVerifyPassword(TVHelperContext* context) {
    cPwdGet* getter = context ? context->passwordGetter : nullptr;
    if (!getter) return TV_INVALID;
    void* backupSource = getter->getUserData();
    // A getter with a backup source has the header opened anew from it even when one is present. A
    // borrowed header is left to its owner, while the replacement belongs to this context, so the
    // flag is cleared.
    if (backupSource || !context->header) {
        if (context->header && !context->headerBorrowed) delete context->header;
        context->header = TVOpenHeader(context->channel, backupSource);
        context->headerBorrowed = 0;
        if (!context->header) return TV_NOT_RECOGNISED;
    }
    cProgressActor* progress = context->progress;
    if (progress && holdsPassword(getter)) progress->notify("Verifying password", 0, 0);
    // The context owns the information a generator fills: last attempt's goes first.
    clearVolumeInfoExtents(&context->volumeInfo);
    // Iteration counts come from the file: the host's cancel must reach the derivations.
    KdfStopScope stopCheck(progress ? progressStopCheck : nullptr, progress);
    const int r = context->header->verifyPassword(&getter->password, &context->volumeInfo, progress, &context->keyData);
    if (r != TV_OK) {
        if (progress) progress->notify("Invalid password", 1, 0);
        return r;
    }
    // Set only after success; a failed attempt leaves the getter's earlier value. The loop and the
    // removal check both read it.
    getter->mainVolumeAccepted = context->volumeInfo.hidden == 0 ? 1 : 0;
    if (progress) progress->notify("Password accepted", 1, 0);
    return TV_OK;
}

int TVPasswordLoop(TVHelperContext* context, uint8_t mainOnly) {
    cPwdGet* getter = context ? context->passwordGetter : nullptr;
    if (!getter) return TV_MISSING_ARGUMENT;
    int r;
    if (!holdsPassword(getter) && (r = getter->getPassword(0)) != TV_OK) return r;
    r = TVVerifyPassword(context);
    for (;;) {
        if (cancelled(context)) return TV_CANCELLED;
        // With mainOnly set, a password that opens a hidden part gives r TV_OK but
        // mainVolumeAccepted 0, so c becomes TV_WRONG_PASSWORD and the getter is asked again.
        const int c = !mainOnly || getter->mainVolumeAccepted == 1 ? r : TV_WRONG_PASSWORD;
        if (c == TV_OK || c == TV_NOT_RECOGNISED || c == TV_CIPHER_UNAVAILABLE) return c;
        // Only another password can change a wrong-password answer; any other
        // error would repeat with the same password.
        if (c != TV_WRONG_PASSWORD && holdsPassword(getter)) return c;
        // The getter is passed 0 for a first request and 1 for a repeat after a refused password.
        // Its own error ends the loop unchanged.
        if ((r = getter->getPassword(1)) != TV_OK) return r;
        r = TVVerifyPassword(context);
    }
}

int TVDecodeVolume_pwdObj(TVHelperContext* context) {
    if (!context) return TV_MISSING_ARGUMENT;
    TVVolume* volume = targetVolume(context);
    // The target is emptied before the password is asked for, so a failed or cancelled decoding
    // does not leave the previous volume in place.
    clearHelperContextVolume(volume);
    int r = TVPasswordLoop(context, 0);
    if (r != TV_OK) return r;
    CipherKeyContext* keyHandle = nullptr;
    CipherBase* cipher = nullptr;
    clearVolumeInfoExtents(&context->volumeInfo);
    // Key data left by the verification is enough to decode the volume without the password. Only
    // when there is none does the password go to decodeKey.
    if (context->keyData.length() > 0)
        r = context->header->decodeKeyFromDataBlock(context->keyData.data(), uint64_t(context->keyData.length()),
                                                    &context->volumeInfo, &keyHandle, &cipher);
    else
        r = context->header->decodeKey(&context->passwordGetter->password, &context->volumeInfo, &keyHandle, &cipher,
                                       nullptr);
    if (r != TV_OK) return r;
    r = TVInitVolume(&context->volumeInfo, context->channel, context->openMode, keyHandle, cipher, volume);
    if (r != TV_OK) {
        // A failed init leaves the key and cipher to this function, and the key needs the cipher
        // for its release. The volume is then cleared of anything partly filled in.
        if (keyHandle) cipher->releaseKey(keyHandle);
        delete cipher;
        clearHelperContextVolume(volume);
    }
    return r;
}

int TVCheckPassword_pwdObj(TVHelperContext* context, cPwdGet* secondGetter) {
    if (!context || !context->passwordGetter) return TV_MISSING_ARGUMENT;
    // The first password must open the main volume. The second, asked for only when the getter's
    // verifySecondGetter is 1, may open a hidden part as well.
    int r = TVPasswordLoop(context, 1);
    if (r != TV_OK) return r;
    if (context->passwordGetter->verifySecondGetter != 1) return TV_OK;
    if (!secondGetter) return TV_MISSING_ARGUMENT;
    BorrowingContext temporary(context, secondGetter, true);
    if (temporary.copyResult != TV_OK) return temporary.copyResult;
    return TVPasswordLoop(&temporary.context, 0);
}

int TVChangePassword_pwdObj(TVHelperContext* context, cPwdGet* oldGetter, cPwdGet* newGetter) {
    return context ? grantPassword(Grant::Change, context, oldGetter, newGetter) : TV_MISSING_ARGUMENT;
}

int TVAddPassword_pwdObj(TVHelperContext* context, cPwdGet* oldGetter, cPwdGet* newGetter) {
    return context ? grantPassword(Grant::Add, context, oldGetter, newGetter) : TV_MISSING_ARGUMENT;
}

int TVRemovePassword_pwdObj(TVHelperContext* context, cPwdGet* removedGetter, uint8_t force) {
    if (!context || !context->passwordGetter || !removedGetter) return TV_MISSING_ARGUMENT;
    // A removed getter without a password is asked until one opens the container, which also sets
    // its mainVolumeAccepted. One that already holds a password is not verified here, so that flag
    // is whatever the getter carries.
    if (!holdsPassword(removedGetter)) {
        BorrowingContext temporary(context, removedGetter, false);
        const int r = TVPasswordLoop(&temporary.context, 0);
        if (r != TV_OK) return r;
    }
    if (!context->header) return TV_INVALID;
    // With one key slot left and force 0, removing a password that opened the main volume is
    // refused; a nonzero force lets it through. A password for a hidden part is not held back by
    // this count.
    if (removedGetter->mainVolumeAccepted == 1 && !force && context->header->countKeySlots() == 1)
        return TV_LAST_PASSWORD;
    const int r = context->header->removePassword(&context->passwordGetter->password, &removedGetter->password);
    return r != TV_OK ? r : saveHeader(context);
}
