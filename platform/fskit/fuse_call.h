#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/fskit/reply.h"

namespace tessarine::fskit {

// Runs a volume operation and waits for its one reply: the FUSE workers serve
// one request each, so they block where the volume answers later. Most
// replies come before start returns, and such a reply costs no system call
// (a promise's would wake its future with one, every time).
template <class T, class Start>
Result<T> awaitVolume(Start&& start) {
    struct Answer {
        std::mutex lock;
        std::condition_variable given;
        std::optional<Result<T>> result;
    };
    auto answer = std::make_shared<Answer>();
    start(Reply<T>([answer](Result<T> result) {
        std::lock_guard hold(answer->lock);
        answer->result.emplace(std::move(result));
        answer->given.notify_one();
    }));
    std::unique_lock hold(answer->lock);
    answer->given.wait(hold, [&] { return answer->result.has_value(); });
    return std::move(*answer->result);
}

}  // namespace tessarine::fskit
