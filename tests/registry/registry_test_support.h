/*
 * Supplies what the registry tests share: byte patterns, a translation of thrown errors into
 * codes, scratch files, a runner for outside programs and sample records. The samples have fixed
 * ids and take their times from the present moment. A test therefore copies one sample and alters
 * a field when it needs two records that differ in one respect.
 */
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors/platform_error.h"
#include "platform/thread/main_thread.h"
#include "registry/hand_over_records.h"
#include "tests/support/temporary_folder.h"

extern char** environ;

namespace tessarine::registrytest {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Bytes follow from index and seed alone, so a shorter pattern is a prefix of a longer one.
// Without i >> 8 the bytes would repeat after 256; with seed 1, index 0 gives 1 and index 256
// gives 2.
inline Bytes pattern(size_t length, uint8_t seed = 1) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = uint8_t(seed + i * 31 + (i >> 8));
    return bytes;
}

// The POSIX code a call throws, or -1 when it throws nothing (or something else).
inline int posixCodeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const PlatformError& error) {
        // A PlatformError of another domain gives -2, which matches neither a POSIX code nor the
        // -1 of a call that returned. Exceptions of other types pass through to the caller.
        return error.errorDomain() == kPOSIXErrorDomain ? error.errorCode() : -2;
    }
    return -1;
}

// Makes the calling thread the registered main thread for one scope.
class AsMainThread {
public:
    AsMainThread() { MainThread::registerCurrent(); }
    ~AsMainThread() { MainThread::unregister(); }
    // A copy would unregister the main thread a second time, possibly while the first object still
    // needs it.
    AsMainThread(const AsMainThread&) = delete;
    AsMainThread& operator=(const AsMainThread&) = delete;
};

// A folder of its own, removed with everything in it.
class ScratchFolder : public testing::TemporaryFolder {
public:
    ScratchFolder() : TemporaryFolder("/tmp/tessarine-registry-XXXXXX") {
        if (path().empty()) throw std::runtime_error("mkdtemp failed");
    }

    // Replaces the contents of an existing file but keeps its inode. The temporary stream closes
    // at the end of its statement, so the bytes are written out before the path is returned.
    std::string write(const std::string& name, std::string_view contents) const {
        const std::string file = path() + "/" + name;
        std::ofstream(file, std::ios::binary).write(contents.data(), std::streamsize(contents.size()));
        return file;
    }
};

// Runs a program with an argument vector (no shell) and collects its standard
// output; the exit status goes to *status.
inline std::string runProgram(const std::vector<std::string>& arguments, int* status) {
    int pipeEnds[2];
    // Close-on-exec keeps both pipe ends out of the program; the copy that dup2 makes as
    // descriptor 1 stays open there.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    std::vector<char*> argv;
    // The pointers borrow from arguments, which outlives the spawn. The list must hold at least
    // the program name, since argv[0] is looked up in PATH.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With this write end still open, read would never report the end of the output.
    close(pipeEnds[1]);
    std::string output;
    if (spawned == 0) {
        char buffer[4096];
        ssize_t count;
        while ((count = read(pipeEnds[0], buffer, sizeof buffer)) > 0) output.append(buffer, size_t(count));
    }
    close(pipeEnds[0]);
    // Output is read to its end before waiting, since a child facing a full pipe would block
    // forever. A failed start or a death by signal leaves -1 in *status.
    int waited = -1;
    if (spawned == 0) waitpid(child, &waited, 0);
    *status = spawned == 0 && WIFEXITED(waited) ? WEXITSTATUS(waited) : -1;
    return output;
}

inline std::string sourceFile(const std::string& relative) {
    return std::string(TESSARINE_SOURCE_DIR) + "/" + relative;
}

// A registration that validates for this user now.
inline SectorProbeRegistration sampleRegistration(int64_t version = 3) {
    SectorProbeRegistration r;
    r.version = version;
    r.requestID = *Uuid::parse("6F1C2A3B-4D5E-4F60-8172-839405A6B7C8");
    r.identifier = *Uuid::parse("0A1B2C3D-4E5F-4061-9273-8495A6B7C8D9");
    r.owner = uint32_t(getuid());
    // Wider than 32 bits, so a shortened device number would show.
    r.sourceDevice = 0x0000'0103'0000'0007ull;
    r.sourceInode = 131'077;
    r.sourceLength = 4 << 20;
    r.headerDigest = pattern(32, 7);
    r.geometry = bytesOf(R"({"size":4194304})");
    r.logicalSize = 4 << 20;
    r.readOnly = version == 4;
    // Valid from now - 10 to now + 290. Two calls get different times, so records meant to be
    // equal must be copies.
    r.createdAt = ReferenceDate::now().adding(-10);
    r.expiresAt = r.createdAt.adding(300);
    return r;
}

inline SectorProbeWorkerIdentity sampleWorker() {
    SectorProbeWorkerIdentity w;
    // An invented process; tests that need the running one build its identity with forProcess.
    w.processID = 4242;
    w.owner = uint32_t(getuid());
    w.bootSessionUUID = *Uuid::parse("11111111-2222-4333-8444-555555555555");
    w.startedSeconds = 1'700'000'000;
    w.startedMicroseconds = 250'000;
    return w;
}

inline SectorProbeWorkerReceipt sampleReceipt(int64_t version = 3) {
    SectorProbeWorkerReceipt receipt;
    // Receipt and embedded registration get the same version.
    receipt.version = version;
    receipt.registration = sampleRegistration(version);
    receipt.worker = sampleWorker();
    receipt.claimID = *Uuid::parse("ABCDEF01-2345-4678-89AB-CDEF01234567");
    return receipt;
}

}  // namespace tessarine::registrytest
