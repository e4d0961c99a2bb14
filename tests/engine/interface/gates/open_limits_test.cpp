/*
 * Checks the boundaries of three steps in opening a container: whether a decoded volume layout
 * fits its source, how many private key files may be captured and how large they may be, and how
 * progress messages are counted, throttled and cancelled. The layout and key tests feed values on
 * both sides of a limit and compare the result. The progress tests send message texts to
 * OpenProgress, which keeps its counters in the trace opened by an InstrumentedCall, so that call
 * must exist first when counters are read.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "engine/container/extents/extent_list.h"
#include "engine/interface/c/open_trace.h"
#include "engine/interface/disk/decoded_geometry.h"
#include "engine/interface/open/captured_files.h"
#include "engine/interface/open/open_progress.h"
#include "platform/log/unified_log.h"
#include "tests/engine/interface/support/container_fixture.h"
#include "tests/support/unified_log_capture.h"

namespace tessarine::bridge {
namespace {

using interface_test::Descriptor;
using interface_test::temporaryPath;

// Size of the pretended source, 1048576 bytes; no real file of that size is needed.
constexpr uint64_t kSource = 1 << 20;

// For rejected rows the expected logical size is 0. A non-zero hidden value switches to the rules
// for hidden parts.
struct LayoutCase {
    const char* name;
    uint32_t hidden;
    uint64_t offset, size;
    std::vector<TVExtent> extents;  // none: no extent list
    bool valid;
    uint64_t logical;
};

// The plain volume ends exactly at the source's end, 4096 + 1044480 = 1048576, which is allowed.
// Extents may be listed out of file order but not overlap: 4096 to 8192 and 6144 to 10240 collide
// although their lengths add up to 8192. For a hidden part the size is the sum of its extents,
// 16384, not dataSize, and they must end before the block at dataOffset: 61440 + 8192 = 69632
// passes 65536.
TEST(DecodedLayout, TableOfLayouts) {
    const LayoutCase cases[] = {
        {"plain main volume", 0, 4096, kSource - 4096, {}, true, kSource - 4096},
        {"offset not aligned", 0, 4097, 4096, {}, false, 0},
        {"beyond the file", 0, 4096, kSource, {}, false, 0},
        {"size zero", 0, 4096, 0, {}, false, 0},
        {"two extents add up", 0, 4096, 8192, {{8192, 4096}, {4096, 4096}}, true, 8192},
        {"extents short of the size", 0, 4096, 8192, {{4096, 4096}}, false, 0},
        {"overlapping extents", 0, 4096, 8192, {{4096, 4096}, {6144, 4096}}, false, 0},
        {"extent before the data", 0, 4096, 4096, {{512, 4096}}, false, 0},
        {"unaligned extent", 0, 4096, 4096, {{4096, 4000}}, false, 0},
        {"hidden part", 1, 65536, 4096, {{8192, 16384}}, true, 16384},
        {"hidden part over its map block", 1, 65536, 4096, {{61440, 8192}}, false, 0},
        {"hidden part in the header", 1, 65536, 4096, {{512, 1024}}, false, 0},
        {"hidden part without extents", 1, 65536, 4096, {}, false, 0},
    };
    for (const LayoutCase& c : cases) {
        TVVolume volume{};
        volume.hidden = c.hidden;
        volume.dataOffset = c.offset;
        volume.dataSize = c.size;
        if (!c.extents.empty()) {
            volume.extents = extent_list_new();
            for (const TVExtent& e : c.extents) extent_list_add(volume.extents, e.start, e.length);
        }
        DecodedLayout layout = validateDecodedLayout(volume, kSource);
        EXPECT_EQ(layout.valid, c.valid) << c.name;
        EXPECT_EQ(layout.logicalBytes, c.logical) << c.name;
        // The ends are running totals in logical space, 4096 and then 8192, not file offsets; the
        // first extent starts at 8192 in the file.
        if (c.valid && c.extents.size() == 2) {
            EXPECT_EQ(layout.extentEnds, (std::vector<uint64_t>{4096, 8192}));
        }
        // The list still belongs to the test after validation. The checks above are non-fatal, so
        // this line is reached even when a row fails.
        if (volume.extents) extent_list_free(volume.extents);
    }
}

// Private keys: 1 byte to 4 MiB each, at most 16 MiB and 16 keys together.
TEST(PrivateKeyCapture, Limits) {
    std::vector<std::string> paths;
    // Sets the length without writing data, so megabyte-sized keys cost little. The paths are
    // collected for removal at the end.
    auto keyOfSize = [&](off_t size) {
        paths.push_back(temporaryPath("tessarine-pk"));
        if (truncate(paths.back().c_str(), size) != 0) throw std::runtime_error("size");
        return paths.back();
    };
    // The descriptors stay open until the capture has returned, and each call uses a new set, so
    // totals do not carry over between checks.
    auto capture = [](const std::vector<std::string>& files) {
        std::vector<std::unique_ptr<Descriptor>> open;
        std::vector<int32_t> fds;
        for (const auto& f : files) {
            open.push_back(std::make_unique<Descriptor>(f));
            fds.push_back(open.back()->get());
        }
        CapturedFiles set;
        return capturePrivateKeys(set, fds.data(), fds.size(), nullptr);
    };
    const std::string empty = keyOfSize(0), large = keyOfSize(5 << 20), four = keyOfSize(4 << 20);
    const std::string one = keyOfSize(1);
    EXPECT_EQ(capture({empty}), (TVMTVCResult{1, EFBIG}));
    EXPECT_EQ(capture({large}), (TVMTVCResult{1, EFBIG}));
    // Four keys of 4 MiB reach the 16 MiB total exactly and pass; one more byte in the next check
    // is refused with EFBIG. Seventeen one-byte keys are far below the total but break the count
    // limit, which gives EINVAL instead.
    EXPECT_EQ(capture({four, four, four, four}), (TVMTVCResult{0, 0}));
    EXPECT_EQ(capture({four, four, four, four, one}), (TVMTVCResult{1, EFBIG}));
    EXPECT_EQ(capture(std::vector<std::string>(17, one)), (TVMTVCResult{1, EINVAL}));
    CapturedFiles set;
    EXPECT_EQ(capturePrivateKeys(set, nullptr, 1, nullptr), (TVMTVCResult{1, EINVAL}));
    for (const auto& p : paths) unlink(p.c_str());
}

// Key-slot candidates are counted; a progress line at most every five seconds.
TEST(OpenProgressLines, CandidateVisitsAreThrottled) {
    UnifiedLogCapture capture;
    // Opens the trace whose evidence is read and changed below.
    InstrumentedCall call("progressStep", nullptr);
    OpenProgress progress(nullptr);
    const char* candidate = "Slot (1)\nAlgorithm (AES)\nHash (SHA-512)";
    EXPECT_EQ(progress.notify(candidate, 0, 0), 0);
    progress.notify(candidate, 0, 0);  // two seconds or two microseconds later: no line
    // Moves the last progress time back by six seconds, past the five-second limit, instead of
    // sleeping. The second visit was counted without a line, so the next line jumps from 1 to 3.
    // The incomplete slot text after it is not counted.
    currentOpenTrace().evidence.lastProgressNanoseconds -= 6000000000ull;
    progress.notify(candidate, 0, 0);
    progress.notify("Slot (2) without the rest", 0, 0);
    EXPECT_EQ(currentOpenTrace().evidence.candidateVisits, 3u);
    progress.notify("Verifying password", 0, 0);
    EXPECT_EQ(progress.observed(), OpenProgress::checking);
    progress.notify("Password accepted", 1, 0);
    EXPECT_EQ(progress.observed(), OpenProgress::accepted);
    call.finish({0, 0});
    std::vector<std::string> searches;
    for (const auto& line : capture.messages())
        if (line.find("stage=encrypted_header_search state=running") != std::string::npos) searches.push_back(line);
    ASSERT_EQ(searches.size(), 2u);
    // The trailing space keeps 1 from matching 10 or 12.
    EXPECT_NE(searches[0].find("candidate_visits=1 "), std::string::npos);
    EXPECT_NE(searches[1].find("candidate_visits=3 "), std::string::npos);
}

TEST(OpenProgressLines, CancellationIsPolledFromTheControl) {
    // The second member is the cancellation callback; returning 1 asks for a stop, which notify
    // hands back as ECANCELED.
    TVMTVCOpenControl control{nullptr, [](void*) { return int32_t(1); }, nullptr, 0, nullptr};
    OpenProgress progress(&control);
    EXPECT_EQ(progress.notify("Verifying password", 0, 0), ECANCELED);
    EXPECT_TRUE(progress.stopped());
    EXPECT_EQ(progress.cancelled, 1);
}

}  // namespace
}  // namespace tessarine::bridge
