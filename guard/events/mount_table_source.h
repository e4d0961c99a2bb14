#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "guard/events/guard_event_source.h"
#include "platform/files/mount_table.h"
#include "platform/files/mount_table_watch.h"

namespace tessarine {

// The live source of this platform: a mount notification for every change of
// the mount table. No interface here lets a service answer an unlink, a
// rename or a write-open per request, so it delivers no permission message
// and no creation.
class MountTableEventSource final : public GuardEventSource {
public:
    explicit MountTableEventSource(std::string mountInfoPath = kProcessMountTable)
        : mountInfoPath_(std::move(mountInfoPath)) {}
    ~MountTableEventSource() override;

    GuardEventSourceCapabilities capabilities() const override { return {false, false, true}; }
    bool connect(Handler handler, std::string& reason) override;
    // Only notifications come from here: nothing to answer.
    uint32_t answerPermission(const GuardEventMessage&, bool) override { return kNotAPermissionMessage; }
    uint32_t answerOpen(const GuardEventMessage&, uint32_t) override { return kNotAPermissionMessage; }

private:
    static constexpr uint32_t kNotAPermissionMessage = 5;
    void watch(Handler handler);

    std::string mountInfoPath_;
    std::optional<MountTableWatch> table_;
    uint64_t sequence_ = 0;
    std::thread watcher_;
};

}  // namespace tessarine
