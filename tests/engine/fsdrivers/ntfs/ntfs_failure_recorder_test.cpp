/*
 * Exercises the recorder that keeps the latest NTFS failure of an open attempt. A test begins a
 * scope, records failures as numbers, ends the scope with its token and compares the diagnostic
 * that comes out; a later take hands the same record out once more and then empties it. This state
 * belongs to the calling thread and outlives a test, so the fixture closes the scope and clears
 * the last record after each one.
 */
#include "engine/fsdrivers/ntfs/ntfs_failure_recorder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

class NtfsFailureRecorder : public ::testing::Test {
protected:
    // Tests that have already ended token_ come through here too, so ending with an old token, or
    // with 0, must do nothing.
    void TearDown() override {
        TVMNTFSOpenDiagnostic ignored;
        ntfs_failure_scope_end(token_, &ignored);
        ntfs_failure_clear_last();
    }
    uint64_t token_ = 0;
};

TEST_F(NtfsFailureRecorder, OneReadFailureIsTakenOnce) {
    token_ = ntfs_failure_scope_begin();
    ASSERT_NE(token_, 0u);
    ntfs_failure_record(1, 4, EIO, 0, 0, 0, 0);
    TVMNTFSOpenDiagnostic out{};
    ntfs_failure_scope_end(token_, &out);
    EXPECT_EQ(out.present, 1u);
    EXPECT_EQ(out.kind, 1u);
    EXPECT_EQ(out.detail, 4u);
    // observedKinds holds one bit per kind, at 1 << kind, so kind 1 gives 2.
    EXPECT_EQ(out.observedKinds, 2u);
    EXPECT_EQ(out.ntfsErrno, EIO);
    TVMNTFSOpenDiagnostic taken{};
    EXPECT_TRUE(ntfs_failure_take_last(&taken));
    EXPECT_EQ(taken.kind, 1u);
    EXPECT_FALSE(ntfs_failure_take_last(&taken));
    EXPECT_EQ(taken.present, 0u);
}

TEST_F(NtfsFailureRecorder, LaterKindReplacesAndKindsAccumulate) {
    token_ = ntfs_failure_scope_begin();
    ntfs_failure_record(2, 1, EIO, 1, 0xABCD000000000007ull, 0, 0);
    ntfs_failure_record(3, 6, EPERM, 0, 99, 2, 0);
    TVMNTFSOpenDiagnostic out{};
    ntfs_failure_scope_end(token_, &out);
    EXPECT_EQ(out.kind, 3u);
    EXPECT_EQ(out.detail, 6u);
    // Kinds 2 and 3 set 1 << 2 and 1 << 3, together 12, although the other fields describe the
    // later failure alone.
    EXPECT_EQ(out.observedKinds, 12u);
    // The second call passed known as 0, so its number 99 is dropped and record 7 of the first
    // call does not linger.
    EXPECT_EQ(out.recordKnown, 0u);
    EXPECT_EQ(out.mftRecord, 0u);
    EXPECT_EQ(out.journalMajor, 2u);
}

TEST_F(NtfsFailureRecorder, RecordNumberKeepsLow48Bits) {
    token_ = ntfs_failure_scope_begin();
    ntfs_failure_record(2, 2, EIO, 1, 0xABCD000000000007ull, 0, 0);
    TVMNTFSOpenDiagnostic out{};
    ntfs_failure_scope_end(token_, &out);
    EXPECT_EQ(out.recordKnown, 1u);
    EXPECT_EQ(out.mftRecord, 7u);
}

TEST_F(NtfsFailureRecorder, OutOfRangeRecordsAndRecordsOutsideAScopeAreIgnored) {
    ntfs_failure_record(1, 4, EIO, 0, 0, 0, 0);  // no scope
    token_ = ntfs_failure_scope_begin();
    // Each row breaks one argument and keeps the others in range.
    const struct {
        uint32_t kind, stage;
        int32_t error;
        uint32_t known;
    } refused[] = {{0, 4, 5, 0}, {4, 4, 5, 0}, {1, 9, 5, 0}, {1, 4, -1, 0}, {1, 4, 5, 2}};
    for (const auto& r : refused) ntfs_failure_record(r.kind, r.stage, r.error, r.known, 0, 0, 0);
    TVMNTFSOpenDiagnostic out{};
    // The odd value shows that ending an empty scope still overwrites the caller's struct.
    out.present = 77;
    ntfs_failure_scope_end(token_, &out);
    EXPECT_EQ(out.present, 0u);
    EXPECT_EQ(out.observedKinds, 0u);
    EXPECT_FALSE(ntfs_failure_take_last(&out));
}

TEST_F(NtfsFailureRecorder, NestedScopeGoesToTheOuterOne) {
    token_ = ntfs_failure_scope_begin();
    EXPECT_EQ(ntfs_failure_scope_begin(), 0u);
    TVMNTFSOpenDiagnostic out{};
    ntfs_failure_scope_end(0, &out);  // the inner end does nothing
    ntfs_failure_record(1, 5, 0, 0, 0, 0, 0);
    ntfs_failure_scope_end(token_, &out);
    EXPECT_EQ(out.detail, 5u);
    const uint64_t next = ntfs_failure_scope_begin();
    EXPECT_GT(next, token_);
    token_ = next;
    EXPECT_FALSE(ntfs_failure_take_last(&out));  // a new scope clears the last record
}

TEST_F(NtfsFailureRecorder, ErrnoSurvivesEveryCall) {
    errno = ENOSPC;
    token_ = ntfs_failure_scope_begin();
    ntfs_failure_record(1, 4, EIO, 0, 0, 0, 0);
    TVMNTFSOpenDiagnostic out{};
    ntfs_failure_scope_end(token_, &out);
    ntfs_failure_take_last(&out);
    ntfs_failure_clear_last();
    EXPECT_EQ(errno, ENOSPC);
}

TEST_F(NtfsFailureRecorder, ThreadsKeepTheirOwnRecords) {
    token_ = ntfs_failure_scope_begin();
    std::thread other([] {
        const uint64_t token = ntfs_failure_scope_begin();
        // The main thread has a scope open, so a nonzero token proves that this one is not nested
        // in it.
        EXPECT_NE(token, 0u);
        ntfs_failure_record(3, 7, EPERM, 0, 0, 2, 0);
        TVMNTFSOpenDiagnostic out{};
        ntfs_failure_scope_end(token, &out);
        EXPECT_EQ(out.kind, 3u);
    });
    other.join();
    TVMNTFSOpenDiagnostic out{};
    ntfs_failure_scope_end(token_, &out);
    EXPECT_EQ(out.present, 0u);
}

}  // namespace
