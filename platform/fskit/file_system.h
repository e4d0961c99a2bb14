#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fskit/fs_error.h"
#include "platform/fskit/reply.h"
#include "platform/fskit/volume.h"

namespace tessarine::fskit {

// What a file system is asked to probe and load.
class Resource {
public:
    virtual ~Resource() = default;
    // The class name for log lines ("FSPathURLResource" and the like).
    virtual std::string typeName() const = 0;
};
using ResourceRef = std::shared_ptr<Resource>;

// A storage file given by path. With a descriptor, the file arrives already
// opened and verified, and the path only names it.
class PathURLResource final : public Resource {
public:
    PathURLResource(std::string path, bool writable, int descriptor = -1)
        : path_(std::move(path)), writable_(writable), descriptor_(descriptor) {}
    std::string typeName() const override { return "FSPathURLResource"; }
    const std::string& path() const noexcept { return path_; }
    bool isWritable() const noexcept { return writable_; }
    // The open descriptor handed over with the resource, or -1.
    int descriptor() const noexcept { return descriptor_; }

private:
    std::string path_;
    bool writable_;
    int descriptor_;
};

// A URL that names something other than a file ("tessarine-cloud://...").
class GenericURLResource final : public Resource {
public:
    explicit GenericURLResource(std::string url) : url_(std::move(url)) {}
    std::string typeName() const override { return "FSGenericURLResource"; }
    const std::string& url() const noexcept { return url_; }

private:
    std::string url_;
};

// The progress of a check.
class Progress {
public:
    explicit Progress(int64_t totalUnitCount) : total_(totalUnitCount) {}
    int64_t totalUnitCount() const noexcept { return total_.load(); }
    int64_t completedUnitCount() const noexcept { return completed_.load(); }
    void setCompletedUnitCount(int64_t value) noexcept { completed_ = value; }

private:
    std::atomic<int64_t> total_;
    std::atomic<int64_t> completed_{0};
};

// A check or format task: log messages, then exactly one completion.
class Task {
public:
    virtual ~Task() = default;
    virtual void logMessage(const std::string& message) = 0;
    virtual void didComplete(std::optional<FSError> error) = 0;
};
using TaskRef = std::shared_ptr<Task>;

enum class ContainerStatus { notReady, ready, active, blocked };

// A file-system module that serves one loaded resource as one volume.
class UnaryFileSystem {
public:
    virtual ~UnaryFileSystem() = default;

    virtual void didFinishLoading() {}
    virtual void probeResource(const ResourceRef& resource, Reply<ProbeResult> reply) = 0;
    virtual void loadResource(const ResourceRef& resource, const TaskOptions& options, Reply<VolumeRef> reply) = 0;
    virtual void unloadResource(const ResourceRef& resource, const TaskOptions& options, Reply<> reply) = 0;
    // Answers the check's progress at once, or an error; the task completes later.
    virtual Result<std::shared_ptr<Progress>> startCheck(const TaskRef& task, const TaskOptions& options) = 0;
    virtual Result<std::shared_ptr<Progress>> startFormat(const TaskRef& task, const TaskOptions& options) = 0;

    ContainerStatus containerStatus() const noexcept { return status_.load(); }
    void setContainerStatus(ContainerStatus status) noexcept { status_ = status; }

private:
    std::atomic<ContainerStatus> status_{ContainerStatus::notReady};
};
using FileSystemRef = std::shared_ptr<UnaryFileSystem>;

// What the running system offers: its version (for features gated on a
// version) and security-scoped access to paths, which Linux does not have:
// access always succeeds. osVersion and the two access calls are defined
// alone in running_platform.cpp, so that test executables can link ones that
// report another version, refuse access and count it
// (tests/support/scoped_platform_override.h).
class Platform {
public:
    struct Version {
        int major = 0;
        int minor = 0;
    };
    // The version the layer reports: every gate open.
    static constexpr Version reportedVersion{27, 0};
    static Version osVersion();
    static bool isAtLeast(int major, int minor = 0);

    static bool startAccessingSecurityScopedResource(const std::string& path);
    static void stopAccessingSecurityScopedResource(const std::string& path);
};

}  // namespace tessarine::fskit
