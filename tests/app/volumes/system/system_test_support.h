#pragma once

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "base/errors/error.h"
#include "base/errors/platform_error.h"
#include "engine/session/storage_session.h"
#include "tests/app/volumes/volume_test_support.h"

namespace tessarine::testing {

// What an awaited member gave: its value or its error. QCoro::waitFor does
// not pass errors on, so the member is awaited inside a coroutine that
// catches them.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};
template <>
struct Outcome<void> {
    bool done = false;
    std::exception_ptr error;
};

template <class T>
QCoro::Task<Outcome<T>> captured(QCoro::Task<T> task) {
    Outcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome.done = true;
        } else {
            outcome.value.emplace(co_await std::move(task));
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

template <class T>
Outcome<T> await(QCoro::Task<T> task) {
    return QCoro::waitFor(captured(std::move(task)));
}

// The POSIX code of a PlatformError, -1 for another error, 0 for none.
inline int posixCodeOf(const std::exception_ptr& error) {
    if (!error) return 0;
    try {
        std::rethrow_exception(error);
    } catch (const PlatformError& platform) {
        return platform.errorCode();
    } catch (...) {
        return -1;
    }
}

// Runs `work` on a thread of its own (the engine refuses the main thread).
template <class Work>
void offMainThread(Work work) {
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

// A new container with the password "pw" (FAT inside), made off the main thread.
inline void makeContainer(const std::string& path, uint64_t bytes = 20u << 20) {
    offMainThread([&] { StorageSession::create(path, "pw", bytes, nullptr, false, nullptr)->close(); });
}

}  // namespace tessarine::testing

namespace tessarine::testing {

// The words of an error, for failure messages.
inline std::string describeError(const std::exception_ptr& error) {
    if (!error) return "none";
    try {
        std::rethrow_exception(error);
    } catch (const Error& typed) {
        return typed.errorDomain() + " " + std::to_string(typed.errorCode()) + ": " + typed.description();
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
        return "unknown";
    }
}

}  // namespace tessarine::testing
