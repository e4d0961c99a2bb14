#pragma once

// A cloud file for the backing's tests: byte p is cloudPatternByte(p); each
// request is recorded and answered as the test scripts it, and may be held
// until the test lets it go.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "base/errors/cancellation_error.h"
#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_random_access_reader.h"

namespace tessarine::testing {

inline uint8_t cloudPatternByte(uint64_t position) { return uint8_t((position * 131 + position / 4093) & 0xff); }

class ScriptedCloudReader final : public CloudRandomAccessReader {
public:
    enum class Answer {
        bytes,
        // One byte fewer than asked.
        shortByOne,
        // CloudAccessError httpStatus 503.
        providerError,
        // Waits until stopped, then ends with CancellationError.
        silent,
        // Waits, whether stopped or not, until the test calls releaseStuck().
        stuck,
    };
    struct Request {
        uint64_t offset;
        uint64_t length;
        bool operator==(const Request&) const = default;
    };

    explicit ScriptedCloudReader(uint64_t size) : size_(size) {}

    uint64_t length() const noexcept override { return size_; }

    CloudBytes read(uint64_t offset, uint64_t length, std::stop_token stop) override {
        // Made before the lock is taken: it runs at once when already stopped.
        std::stop_callback wake(stop, [this] {
            std::lock_guard woken(lock_);
            changed_.notify_all();
        });
        std::unique_lock lock(lock_);
        requests_.push_back({offset, length});
        ++inFlight_;
        changed_.notify_all();
        struct Leave {
            ScriptedCloudReader& reader;
            ~Leave() {
                --reader.inFlight_;
                reader.changed_.notify_all();
            }
        } leave{*this};
        const Answer answer = script_ ? script_(offset) : Answer::bytes;
        if (answer == Answer::stuck) {
            changed_.wait(lock, [&] { return stuckReleased_; });
            throw CancellationError();
        }
        changed_.wait(lock,
                      [&] { return stop.stop_requested() || (answer != Answer::silent && !held_.count(offset)); });
        if (stop.stop_requested()) throw CancellationError();
        if (answer == Answer::providerError) throw CloudAccessError::httpStatus(503);
        CloudBytes bytes(answer == Answer::shortByOne ? length - 1 : length);
        for (uint64_t i = 0; i < bytes.size(); ++i) bytes[i] = cloudPatternByte(offset + i);
        return bytes;
    }

    void close() override {
        std::lock_guard lock(lock_);
        ++closes_;
    }

    void setScript(std::function<Answer(uint64_t offset)> script) {
        std::lock_guard lock(lock_);
        script_ = std::move(script);
    }
    // Requests at `offset` wait until released (or stopped).
    void hold(uint64_t offset) {
        std::lock_guard lock(lock_);
        held_.insert(offset);
    }
    void release(uint64_t offset) {
        std::lock_guard lock(lock_);
        held_.erase(offset);
        changed_.notify_all();
    }
    // Waits until `count` requests have arrived (false after ten seconds).
    bool waitForRequests(size_t count) {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= count; });
    }
    // Lets stuck requests end and waits until no request is running.
    void releaseStuckAndWait() {
        std::unique_lock lock(lock_);
        stuckReleased_ = true;
        held_.clear();
        changed_.notify_all();
        changed_.wait(lock, [&] { return inFlight_ == 0; });
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(lock_);
        return requests_;
    }
    int closes() const {
        std::lock_guard lock(lock_);
        return closes_;
    }

private:
    const uint64_t size_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::function<Answer(uint64_t)> script_;
    std::set<uint64_t> held_;
    std::vector<Request> requests_;
    int inFlight_ = 0;
    int closes_ = 0;
    bool stuckReleased_ = false;
};

}  // namespace tessarine::testing
