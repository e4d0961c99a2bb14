/*
 * Keeps process-wide counts of replies answered twice and replies dropped unanswered, logging each
 * fault as it is counted; the counters are atomic, so threads update them without a lock.
 */
#include "platform/fskit/reply.h"

#include <cassert>

#include "platform/fskit/fs_log.h"

namespace tessarine::fskit {
namespace {
std::atomic<unsigned long> duplicates{0};
std::atomic<unsigned long> unanswered{0};
}  // namespace

namespace detail {
void noteDuplicateReply() noexcept {
    duplicates.fetch_add(1);
    fsLog("fault: a request was answered twice; the second answer is dropped");
    // A string literal is never null, so this fails whenever assertions are compiled in.
    assert(!"a request was answered twice");
}

void noteUnansweredReply() noexcept {
    unanswered.fetch_add(1);
    fsLog("fault: a request was dropped without an answer; answering EIO");
}
}  // namespace detail

unsigned long duplicateReplyCount() noexcept { return duplicates.load(); }
unsigned long unansweredReplyCount() noexcept { return unanswered.load(); }

}  // namespace tessarine::fskit
