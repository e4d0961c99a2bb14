/*
 * Wraps a port member as a std::function: FakeCallLog::member or synchronous turns the arguments
 * into text with describe, stores them, then takes one answer from the member's Scripted and runs
 * it, through deliverAnswer when a task is wanted. The wrapped function holds a pointer to the log
 * and a reference to the script, so both must outlive it, and answers pushed later still count.
 * The log has a mutex but a Scripted has none, so uses of one script must not overlap between
 * threads.
 */
#pragma once

// The scripting under every fake port: a member answers from a queue of
// scripted answers (values, errors or functions of the arguments), then from
// its default; every call goes to one FakeCallLog with its arguments as text.
//
// QCoro::waitFor never returns when the awaited task throws: await a member
// that may fail inside a coroutine of the test's own, which catches the error.

#include <QCoro/QCoroTask>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "app/runtime/blocking_work.h"
#include "app/volumes/volume_types.h"
#include "engine/interface/sources/storage_source_access.h"
#include "guard/protocol/control_records.h"
#include "platform/disks/disk_image_tool.h"
#include "registry/hand_over_records.h"

namespace tessarine::testing {

// One recorded call: the member's name and its arguments as text.
struct FakeCall {
    std::string member;
    std::vector<std::string> arguments;
    friend bool operator==(const FakeCall&, const FakeCall&) = default;
};

namespace fake_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// T is matched exactly, so bool has to come before the arithmetic branch, or true would read "1".
// A string literal or a duration in milliseconds matches no branch and gives the placeholder at
// the end.
template <class T>
std::string describe(const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        return value;
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_arithmetic_v<T>) {
        return std::to_string(value);
    } else if constexpr (std::is_same_v<T, Uuid>) {
        return value.text();
    } else if constexpr (std::is_same_v<T, StorageURL>) {
        return value.path();
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
        std::ostringstream text;
        // 1500000000 ns reads "1.5s"; std::to_string would give "1.500000".
        text << std::chrono::duration<double>(value).count() << "s";
        return text.str();
    } else if constexpr (std::is_same_v<T, CloudProviderKind>) {
        return std::string(cloudProviderRawValue(value));
    } else if constexpr (std::is_same_v<T, StorageSourceAccess>) {
        return value.path;
    } else if constexpr (std::is_same_v<T, NativeTVCVolume>) {
        return value.mountURL.path();
    } else if constexpr (std::is_same_v<T, CloudObjectLocator>) {
        return std::string(cloudProviderRawValue(value.provider)) + "/" + value.accountID + "/" + value.fileID;
    } else if constexpr (std::is_same_v<T, CloudMountDescriptor>) {
        return value.mountID.text();
    } else if constexpr (std::is_same_v<T, StorageGuardMountLease>) {
        return value.lease.text();
    } else if constexpr (std::is_same_v<T, SectorProbeRegistration>) {
        return value.requestID.text();
    } else if constexpr (std::is_same_v<T, DiskImageAttachRequest>) {
        // /a.img attached read-only and mounted, with no timeout, reads "/a.img read-only
        // mounted".
        return value.imagePath + (value.readOnly ? " read-only" : "") + (value.mount ? " mounted" : "") +
               (value.timeout ? " " + describe(*value.timeout) : std::string());
    } else if constexpr (IsOptional<T>::value) {
        return value ? describe(*value) : std::string("none");
    } else if constexpr (IsVector<T>::value) {
        // Elements are joined unescaped: {1, 2} reads "[1,2]" and an empty vector "[]", but the
        // one string "a,b" reads the same as the two strings "a" and "b".
        std::string text = "[";
        for (size_t i = 0; i < value.size(); ++i) text += (i ? "," : "") + describe(value[i]);
        return text + "]";
    } else {
        return "…";
    }
}

}  // namespace fake_detail

// Declared without a body: only the function-signature form below can be used.
template <class Signature>
class Scripted;

// The answers of one member: scripted ones first, in order, then the default.
template <class R, class... A>
class Scripted<R(A...)> {
public:
    using Answer = std::function<R(A...)>;

    void push(Answer answer) { queue_.push_back(std::move(answer)); }
    template <class V>
    requires(!std::is_void_v<R> && std::is_convertible_v<V, R>) void pushValue(V value) {
        queue_.push_back([value = R(std::move(value))](A...) -> R { return value; });
    }
    template <class E>
    void pushError(E error) {
        // E is deduced by value, so an error passed through a base reference keeps only its base
        // part.
        queue_.push_back([error](A...) -> R { throw error; });
    }
    void setDefault(Answer answer) { fallback_ = std::move(answer); }
    template <class V>
    requires(!std::is_void_v<R> && std::is_convertible_v<V, R>) void setDefaultValue(V value) {
        fallback_ = [value = R(std::move(value))](A...) -> R { return value; };
    }
    size_t pending() const noexcept { return queue_.size(); }

    // Answers run on the blocking-work pool (the engine-bound members).
    bool blocking = false;

    // Uses up one queued answer, while the default is copied and stays: with A queued and D as
    // default, three calls get A, D, D. The answer is returned, not run, so it may itself push to
    // this script.
    Answer take() {
        if (!queue_.empty()) {
            Answer answer = std::move(queue_.front());
            queue_.pop_front();
            return answer;
        }
        if (fallback_) return fallback_;
        return [](A...) -> R {
            if constexpr (std::is_void_v<R>) {
                return;
            } else if constexpr (std::is_default_constructible_v<R>) {
                // A member without a script still answers: 0 for int, nullopt for an optional.
                return R{};
            } else {
                // Thrown when the answer runs, not by take().
                throw std::logic_error("no answer scripted");
            }
        };
    }

private:
    std::deque<Answer> queue_;
    Answer fallback_;
};

// A QCoro task starts at once, so a non-blocking answer runs during the call itself; what it
// throws is kept in the task and rethrown where the task is awaited.
template <class R, class... A>
QCoro::Task<R> deliverAnswer(std::function<R(A...)> answer, bool blocking, A... args) {
    if (blocking) {
        // The work carries its own copy of the answer, as it runs on another thread.
        auto work = [answer, args...]() { return answer(args...); };
        if constexpr (std::is_void_v<R>) {
            co_await runBlockingWork(WorkPriority::userInitiated, std::move(work));
            co_return;
        } else {
            co_return co_await runBlockingWork(WorkPriority::userInitiated, std::move(work));
        }
    }
    if constexpr (std::is_void_v<R>) {
        // The co_await above already makes the void form a coroutine, so reaching the end
        // completes the task.
        answer(args...);
    } else {
        co_return answer(args...);
    }
}

// The calls of one or more fake ports, in the order they were made.
class FakeCallLog {
public:
    FakeCallLog() = default;
    FakeCallLog(const FakeCallLog&) = delete;
    FakeCallLog& operator=(const FakeCallLog&) = delete;

    // Returns a copy, so memberNames and count walk it without holding the lock.
    std::vector<FakeCall> calls() const {
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }
    std::vector<std::string> memberNames() const {
        std::vector<std::string> names;
        for (const FakeCall& call : calls()) names.push_back(call.member);
        return names;
    }
    size_t count(const std::string& member) const {
        size_t n = 0;
        for (const FakeCall& call : calls()) n += call.member == member;
        return n;
    }
    // Forgets the calls only; queued answers stay in their scripts.
    void clearCalls() {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.clear();
    }
    template <class... A>
    void record(const std::string& name, const A&... arguments) {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back({name, {fake_detail::describe(arguments)...}});
    }

    // A port member: recorded, then answered by the script (on the
    // blocking-work pool when the script is blocking).
    template <class R, class... A>
    std::function<QCoro::Task<R>(A...)> member(const char* name, Scripted<R(A...)>& script) {
        return [this, name, &script](A... arguments) -> QCoro::Task<R> {
            // Recorded before the arguments are moved on, which may empty them, and before the
            // answer runs, so a failing call is in the log too.
            record(name, arguments...);
            return deliverAnswer<R, A...>(script.take(), script.blocking, std::move(arguments)...);
        };
    }
    template <class R, class... A>
    std::function<R(A...)> synchronous(const char* name, Scripted<R(A...)>& script) {
        // Runs on the calling thread whatever script.blocking says, and an answer's error goes
        // straight to the caller.
        return [this, name, &script](A... arguments) -> R {
            record(name, arguments...);
            return script.take()(std::move(arguments)...);
        };
    }

private:
    mutable std::mutex lock_;
    std::vector<FakeCall> calls_;
};

}  // namespace tessarine::testing
