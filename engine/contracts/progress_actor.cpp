/*
 * Passes progress from the engine to the host's callbacks and turns their answers into the
 * cancelled flag. Long operations see that flag through the return values here or by polling
 * progressStopCheck.
 */
#include "engine/contracts/progress_actor.h"

cCallbackProgress::cCallbackProgress(const StorageProgressCallbacks* callbacks) {
    // Without callbacks host_ stays zeroed, and each method then skips the missing calls.
    if (callbacks) host_ = *callbacks;
}

bool cCallbackProgress::step(bool flag) {
    if (!host_.notify) return true;
    if (host_.notify(host_.userData, nullptr, flag ? 200 : -200, 100) != 0) cancelled = 1;
    return !cancelled;
}

bool cCallbackProgress::beginStage(const char* text, uint64_t w1, uint64_t w2, uint64_t w3, uint64_t w4) {
    // The host's answer to a stage event is ignored; only step and notify turn an answer into a
    // cancel. Without a stage callback, notify gets the text with 0 here and 1 at the end.
    if (host_.beginStage)
        host_.beginStage(host_.userData, text, w1, w2, w3, w4);
    else if (host_.notify)
        host_.notify(host_.userData, text, 0, 0);
    return !cancelled;
}

bool cCallbackProgress::endStage(const char* text, uint64_t w1, uint64_t w2, uint64_t w3, uint64_t w4) {
    if (host_.endStage)
        host_.endStage(host_.userData, text, w1, w2, w3, w4);
    else if (host_.notify)
        host_.notify(host_.userData, text, 1, 0);
    return !cancelled;
}

int32_t cCallbackProgress::notify(const char* text, int32_t value, int32_t total) {
    if (!host_.notify) return 0;
    int32_t answer = host_.notify(host_.userData, text, value, total);
    // A cancel sticks: a later zero answer (say to "Invalid password") must
    // not turn a cancelled open into a wrong password.
    if (answer != 0) cancelled = 1;
    return answer;
}

bool progressStopCheck(void* context) {
    auto* progress = static_cast<cProgressActor*>(context);
    if (!progress) return false;
    // An actor already cancelled is not stepped again, so the host is not asked twice.
    if (!progress->cancelled && !progress->step(false)) progress->cancel();
    return progress->cancelled != 0;
}
