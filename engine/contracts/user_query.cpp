/*
 * Gives the default answers for a host without keys or a user to ask, and links progress reports
 * to the stop flag. Reports go through notifyProgress, which stores the cancel answer where
 * askStopProcess later looks for it.
 */
#include "engine/contracts/user_query.h"

#include "engine/contracts/progress_actor.h"
#include "engine/crypto/base/dual_string.h"

namespace {
constexpr int yesNoQuestion = 36;
constexpr int answerYes = 6;
}  // namespace

int iUserQuery::findKey(const uint8_t*, int32_t, bool, cSecureBytes&, int&, std::string&) { return 0; }

int iUserQuery::requestPrivateKey(const uint8_t*, int32_t, cSecureBytes&, int&) { return 0; }

int iUserQuery::storeKey(const uint8_t*, int32_t, const uint8_t*, int32_t, int, bool) { return 0; }

int iUserQuery::askQuestion(const char*, const char*, int) { return 0; }

bool iUserQuery::askStopProcess(const char* processName) {
    // Without a pending request nobody is asked, and the flag stays untouched.
    if (*stopFlag_ != 1) return false;
    cDualString question;
    const char* text = question.format("Do you want to stop process '%s'?", processName ? processName : "");
    // A failed format or any answer but yes counts as no, which also withdraws the pending
    // request.
    bool stop = text && askQuestion(text, nullptr, yesNoQuestion) == answerYes;
    *stopFlag_ = stop;
    return stop;
}

void iUserQuery::reportPercent(uint32_t percent) { notifyProgress(nullptr, static_cast<int32_t>(percent), 100); }

void iUserQuery::reportStepStart(const char* text) { notifyProgress(text, 1, 0); }

void iUserQuery::reportStepEnd(const char* text) { notifyProgress(text, 0, 0); }

void iUserQuery::notifyProgress(const char* text, int32_t value, int32_t total) {
    // With no progress object the stop flag keeps its value.
    if (!progress_) return;
    *stopFlag_ = progress_->notify(text, value, total) != 0;
}
