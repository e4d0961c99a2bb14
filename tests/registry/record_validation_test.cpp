/*
 * Pins down which registrations, bindings, worker identities and receipts pass validation and
 * which POSIX code a refusal carries. In these tests EINVAL answers a malformed busy mark or mount
 * base name and ESTALE the other refusals, with EINVAL winning when both apply. The approach is
 * the same throughout: start from a valid sample, change a detail, and compare the code.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "platform/random/random_uuid.h"
#include "registry/hand_over_records.h"
#include "tests/registry/registry_test_support.h"

namespace tessarine {
namespace {

using namespace registrytest;

// Zero is free for this because the errno values in the table are positive.
constexpr int kPasses = 0;

// A registration changed by one row's edit, checked at a fixed time.
struct ValidationRow {
    const char* name;
    std::function<void(SectorProbeRegistration&)> edit;
    int expected;  // kPasses or the POSIX code
    // Rows that leave this out are checked as unexpired; the lifetime rows switch it off to
    // isolate another rule.
    bool requireUnexpired = true;
};

// The time is an argument, so rows can sit exactly on a boundary without depending on the clock.
// posixCodeOf's -1 for no error is mapped to kPasses.
int validationCode(const SectorProbeRegistration& r, ReferenceDate now, bool requireUnexpired) {
    const int code = posixCodeOf([&] { r.validate(now, uint32_t(getuid()), requireUnexpired); });
    return code == -1 ? kPasses : code;
}

TEST(RegistrationValidation, TheTableOfChecksAndTheirCodes) {
    const ReferenceDate now = ReferenceDate::fromUnix(1'800'000'000.0);
    // Builds an edit that dates creation one second before now. With 300.001 the expiry is still
    // 299.001 seconds away, so the refusal comes from the length alone. With 0 the expiry has
    // already passed, which is why that row does not require an unexpired registration: the zero
    // length itself must be refused.
    const auto lifetime = [now](double seconds) {
        return [now, seconds](SectorProbeRegistration& r) {
            r.createdAt = now.adding(-1);
            r.expiresAt = r.createdAt.adding(seconds);
        };
    };
    // Limits appear in pairs, such as a 14-byte mark ("M:" and 12 digits) that passes and a
    // 15-byte one that fails. Expiry must lie after now, as equality is refused. Version 4 has to
    // be read-only and without a busy mark. Strings with a zero byte are built with an explicit
    // length, since a plain literal would end at the zero and test a shorter, valid-looking name.
    const ValidationRow rows[] = {
        {"sample", [](auto&) {}, kPasses},
        {"lifetime 300.0 s", lifetime(300.0), kPasses},
        {"lifetime 300.001 s", lifetime(300.001), ESTALE},
        {"lifetime 0 s", lifetime(0), ESTALE, false},
        {"negative lifetime", lifetime(-5), ESTALE, false},
        {"expired, expiry not required",
         [now](auto& r) { r.createdAt = now.adding(-301), r.expiresAt = now.adding(-1); }, kPasses, false},
        {"expired, expiry required", [now](auto& r) { r.createdAt = now.adding(-301), r.expiresAt = now.adding(-1); },
         ESTALE},
        {"expires exactly now", [now](auto& r) { r.createdAt = now.adding(-300), r.expiresAt = now; }, ESTALE},
        {"created one second ahead", [now](auto& r) { r.createdAt = now.adding(1), r.expiresAt = now.adding(100); },
         ESTALE},
        {"version 0", [](auto& r) { r.version = 0; }, ESTALE},
        {"version 1", [](auto& r) { r.version = 1; }, kPasses},
        {"version 5", [](auto& r) { r.version = 5; }, ESTALE},
        {"version 4 read-only", [](auto& r) { r.version = 4, r.readOnly = true; }, kPasses},
        {"version 4 writable", [](auto& r) { r.version = 4, r.readOnly = false; }, ESTALE},
        {"foreign owner", [](auto& r) { r.owner += 1; }, ESTALE},
        {"source length 0", [](auto& r) { r.sourceLength = 0; }, ESTALE},
        {"logical size 0", [](auto& r) { r.logicalSize = 0; }, ESTALE},
        {"logical size 511", [](auto& r) { r.logicalSize = 511; }, ESTALE},
        {"logical size past the source", [](auto& r) { r.logicalSize = r.sourceLength + 512; }, ESTALE},
        {"logical size below the source", [](auto& r) { r.logicalSize = r.sourceLength - 512; }, kPasses},
        {"digest 31 bytes", [](auto& r) { r.headerDigest.resize(31); }, ESTALE},
        {"digest 33 bytes", [](auto& r) { r.headerDigest.resize(33); }, ESTALE},
        {"geometry 2048 bytes", [](auto& r) { r.geometry.assign(2048, '{'); }, kPasses},
        {"geometry 2049 bytes", [](auto& r) { r.geometry.assign(2049, '{'); }, ESTALE},
        {"geometry empty", [](auto& r) { r.geometry.clear(); }, ESTALE},
        {"busy mark of 14 bytes", [](auto& r) { r.ownedBusyMark = "M:123456789012"; }, kPasses},
        {"busy mark of 15 bytes", [](auto& r) { r.ownedBusyMark = "M:1234567890123"; }, EINVAL},
        {"busy mark m:", [](auto& r) { r.ownedBusyMark = "m:host"; }, EINVAL},
        {"busy mark with a space", [](auto& r) { r.ownedBusyMark = "M:my host"; }, EINVAL},
        {"busy mark with a zero", [](auto& r) { r.ownedBusyMark = std::string("M:a\0b", 5); }, EINVAL},
        {"busy mark on version 4", [](auto& r) { r.version = 4, r.readOnly = true, r.ownedBusyMark = "M:h"; }, EINVAL},
        {"base name of 245 bytes", [](auto& r) { r.nativeMountBaseName = std::string(245, 'n'); }, kPasses},
        {"base name of 246 bytes", [](auto& r) { r.nativeMountBaseName = std::string(246, 'n'); }, EINVAL},
        {"base name empty", [](auto& r) { r.nativeMountBaseName = ""; }, EINVAL},
        {"base name with a slash", [](auto& r) { r.nativeMountBaseName = "a/b"; }, EINVAL},
        {"base name with a zero", [](auto& r) { r.nativeMountBaseName = std::string("a\0b", 3); }, EINVAL},
        // Malformed names are reported before anything stale.
        {"bad mark and foreign owner", [](auto& r) { r.ownedBusyMark = "m:x", r.owner += 1; }, EINVAL},
        {"bad name and version 5", [](auto& r) { r.nativeMountBaseName = "", r.version = 5; }, EINVAL},
        {"bad mark and expired", [now](auto& r) { r.ownedBusyMark = "x", r.expiresAt = now.adding(-1); }, EINVAL},
    };
    for (const ValidationRow& row : rows) {
        SectorProbeRegistration r = sampleRegistration(3);
        // The starting point has 290 seconds left. The row's edit runs after these dates are set
        // so that it can replace them.
        r.createdAt = now.adding(-10);
        r.expiresAt = r.createdAt.adding(300);
        row.edit(r);
        EXPECT_EQ(validationCode(r, now, row.requireUnexpired), row.expected) << row.name;
    }
}

TEST(RegistrationValidation, BindingsIdentitiesAndReceipts) {
    SectorProbeBlockBinding binding{1, {"loop12", 7, randomUuid()}, sampleRegistration(3)};
    EXPECT_EQ(posixCodeOf([&] { binding.validate(true); }), -1);
    // The edit works on a copy, so changes do not pile up from one check to the next.
    const auto bindingCode = [&](const std::function<void(SectorProbeBlockBinding&)>& edit) {
        SectorProbeBlockBinding changed = binding;
        edit(changed);
        return posixCodeOf([&] { changed.validate(true); });
    };
    EXPECT_EQ(bindingCode([](auto& b) { b.version = 2; }), ESTALE);
    EXPECT_EQ(bindingCode([](auto& b) { b.identity.registryEntryID = 0; }), ESTALE);
    EXPECT_EQ(bindingCode([](auto& b) { b.identity.bsdName = "loop1p1"; }), ESTALE);
    EXPECT_EQ(bindingCode([](auto& b) { b.identity.bsdName = "disk2"; }), ESTALE);
    // The embedded registration's own error comes through.
    EXPECT_EQ(bindingCode([](auto& b) { b.registration.ownedBusyMark = "bad"; }), EINVAL);
    EXPECT_EQ(bindingCode([](auto& b) {
                  // The cast comes before the addition because INT64_MAX + 512 would overflow as a
                  // signed sum. The logical size is set to 4096, well inside the source, so it is
                  // not what gets refused.
                  b.registration.sourceLength = uint64_t(INT64_MAX) + 512;
                  b.registration.logicalSize = 4096;
              }),
              ESTALE);

    const auto workerCode = [](const std::function<void(SectorProbeWorkerIdentity&)>& edit) {
        SectorProbeWorkerIdentity w = sampleWorker();
        edit(w);
        return posixCodeOf([&] { w.validate(); });
    };
    EXPECT_EQ(workerCode([](auto&) {}), -1);
    EXPECT_EQ(workerCode([](auto& w) { w.processID = 0; }), ESTALE);
    EXPECT_EQ(workerCode([](auto& w) { w.processID = -4; }), ESTALE);
    EXPECT_EQ(workerCode([](auto& w) { w.startedSeconds = 0; }), ESTALE);
    EXPECT_EQ(workerCode([](auto& w) { w.startedMicroseconds = 999'999; }), -1);
    EXPECT_EQ(workerCode([](auto& w) { w.startedMicroseconds = 1'000'000; }), ESTALE);

    const auto receiptCode = [](int64_t version, const std::function<void(SectorProbeWorkerReceipt&)>& edit) {
        SectorProbeWorkerReceipt receipt = sampleReceipt(version);
        // The copy is taken before the edit, so changing the receipt's registration makes it
        // differ from the expected one.
        const SectorProbeRegistration expected = receipt.registration;
        edit(receipt);
        return posixCodeOf([&] { receipt.validate(expected); });
    };
    EXPECT_EQ(receiptCode(3, [](auto&) {}), -1);
    // A missing claimID is accepted for version 1 but not for version 2.
    EXPECT_EQ(receiptCode(1, [](auto& r) { r.claimID.reset(); }), -1);
    EXPECT_EQ(receiptCode(2, [](auto& r) { r.claimID.reset(); }), ESTALE);
    // The receipt's version changes while its registration stays as it was, so the two no longer
    // agree.
    EXPECT_EQ(receiptCode(3, [](auto& r) { r.version = 2; }), ESTALE);
    EXPECT_EQ(receiptCode(3, [](auto& r) { r.worker.owner += 1; }), ESTALE);
    EXPECT_EQ(receiptCode(3, [](auto& r) { r.worker.startedSeconds = 0; }), ESTALE);
    EXPECT_EQ(receiptCode(3, [](auto& r) { r.registration.sourceInode += 1; }), ESTALE);
    // The registration it is checked against must itself be valid.
    SectorProbeWorkerReceipt receipt = sampleReceipt(3);
    // Receipt, worker and expected registration all name the same other owner, so they agree with
    // one another. What remains to be refused is that this owner is not the current user.
    SectorProbeRegistration foreign = receipt.registration;
    foreign.owner += 1;
    receipt.registration = foreign;
    receipt.worker.owner = foreign.owner;
    EXPECT_EQ(posixCodeOf([&] { receipt.validate(foreign); }), ESTALE);
}

}  // namespace
}  // namespace tessarine
