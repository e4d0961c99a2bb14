#pragma once

#include <future>
#include <memory>
#include <utility>

#include "platform/fskit/reply.h"

namespace tessarine::fskit {

// Runs a volume operation and waits for its one reply: the FUSE workers serve
// one request each, so they block where the volume answers later.
template <class T, class Start>
Result<T> awaitVolume(Start&& start) {
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    start(Reply<T>([promise](Result<T> result) { promise->set_value(std::move(result)); }));
    return future.get();
}

}  // namespace tessarine::fskit
