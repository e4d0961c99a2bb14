#pragma once

// An in-process stand-in for the protection service that answers any
// selector: statuses from a script (each fetch takes the next until the last,
// which then repeats), every other selector through its scripted answer. It
// counts connections made and ended, and keeps every request other than a
// status fetch.

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/app/protection/scripted_status_server.h"

namespace tessarine::protection_testing {

class ScriptedControlServer {
public:
    // The reply's bytes; none leaves the request unanswered, and the
    // connection reads on.
    using Answer = std::function<std::optional<std::vector<uint8_t>>(const ControlRequest&)>;

    explicit ScriptedControlServer(std::vector<std::string> selectors = {
                                       "fetchStatusWithReply:", "issueChallengeWithReply:",
                                       "changePreference:authorization:withReply:", "fetchDenialNoticesWithReply:",
                                       "acknowledgeDenialNotices:withReply:", "inspectFileOperation:withReply:"}) {
        ControlListener::Handlers handlers;
        handlers.accept = [this](const auto&) {
            std::lock_guard hold(lock_);
            ++connections_;
            return true;
        };
        handlers.ended = [this](const auto&) {
            std::lock_guard hold(lock_);
            ++ended_;
        };
        handlers.request = [this](const std::shared_ptr<ControlConnection>& connection, ControlRequest request) {
            std::optional<std::vector<uint8_t>> reply;
            bool end = false;
            {
                std::lock_guard hold(lock_);
                if (request.selector == "fetchStatusWithReply:") {
                    ++statusRequests_;
                    if (statuses_.empty()) return;
                    reply = encodeGuardRecord(statuses_.front());
                    if (statuses_.size() > 1) statuses_.erase(statuses_.begin());
                } else {
                    requests_.push_back(request);
                    end = ending_.count(request.selector) > 0;
                    const auto answer = answers_.find(request.selector);
                    if (!end && answer != answers_.end()) reply = answer->second(request);
                }
            }
            if (end) connection->close();
            if (reply)
                connection->reply(request.id, std::move(*reply));
            else
                connection->leaveUnanswered();
        };
        listening_ = listener_.listen(folder_.file("control.sock"), {1, std::move(selectors)}, handlers) == 0;
    }

    bool listening() const { return listening_; }
    void script(std::vector<StorageGuardStatus> statuses) {
        std::lock_guard hold(lock_);
        statuses_ = std::move(statuses);
    }
    void answer(const std::string& selector, Answer answer) {
        std::lock_guard hold(lock_);
        answers_[selector] = std::move(answer);
    }
    // A request of `selector` ends its connection instead of an answer.
    void endConnectionOn(const std::string& selector) {
        std::lock_guard hold(lock_);
        ending_.insert(selector);
    }
    // The same reply every time.
    template <class Record>
    void answerWith(const std::string& selector, const Record& record) {
        answer(selector, [bytes = encodeGuardRecord(record)](const ControlRequest&) { return bytes; });
    }
    int connections() const {
        std::lock_guard hold(lock_);
        return connections_;
    }
    // Whether `count` connections have ended (waits up to ten seconds).
    bool ended(int count) const {
        const auto endedNow = [this] {
            std::lock_guard hold(lock_);
            return ended_;
        };
        for (int attempt = 0; attempt < 2000 && endedNow() < count; ++attempt) ::usleep(5'000);
        return endedNow() >= count;
    }
    int endedConnections() const {
        std::lock_guard hold(lock_);
        return ended_;
    }
    std::vector<ControlRequest> requests() const {
        std::lock_guard hold(lock_);
        return requests_;
    }
    size_t requestsOf(const std::string& selector) const {
        std::lock_guard hold(lock_);
        return size_t(std::count_if(requests_.begin(), requests_.end(),
                                    [&](const ControlRequest& request) { return request.selector == selector; }));
    }
    // Whether `count` requests of `selector` have come (waits up to ten seconds).
    bool received(const std::string& selector, size_t count) const {
        for (int attempt = 0; attempt < 2000 && requestsOf(selector) < count; ++attempt) ::usleep(5'000);
        return requestsOf(selector) >= count;
    }
    size_t statusRequests() const {
        std::lock_guard hold(lock_);
        return statusRequests_;
    }
    StorageGuardClientEndpoint endpoint() const {
        StorageGuardClientEndpoint endpoint;
        endpoint.socketPath = folder_.file("control.sock");
        endpoint.serviceExecutable = testExecutable();
        return endpoint;
    }

private:
    testing::TemporaryFolder folder_;
    mutable std::mutex lock_;
    std::vector<StorageGuardStatus> statuses_;
    std::map<std::string, Answer> answers_;
    std::set<std::string> ending_;
    int connections_ = 0;
    int ended_ = 0;
    size_t statusRequests_ = 0;
    std::vector<ControlRequest> requests_;
    ControlListener listener_;
    bool listening_ = false;
};

}  // namespace tessarine::protection_testing
