/*
 * Feeds hand-written JSON text to the guard's record decoders and checks what its encoders write,
 * using python's json module and sha256sum as independent readers. Most tests pair both
 * directions: a record is encoded, its keys or exact text are compared, and the bytes are decoded
 * again and compared with the original. Others decode text with one thing missing, misspelt or of
 * the wrong type and expect an empty result. Node equality ignores birth times, so a round trip
 * that has to prove them needs a stricter comparison than ==.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "guard/protocol/control_records.h"
#include "guard/protocol/diagnostic_records.h"
#include "guard/protocol/guard_json.h"
#include "guard/protocol/operation_records.h"
#include "platform/random/random_uuid.h"
#include "tests/support/interface_support.h"
#include "tests/support/shell_command.h"

namespace tessarine {
namespace {

// Copies byte for byte in both directions, with no check of the encoding, so zero bytes and
// invalid UTF-8 pass through unchanged.
std::vector<uint8_t> jsonBytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }
std::string jsonText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// What python's json module makes of the bytes, printed by `expression` over `d`.
std::string pythonReads(const std::vector<uint8_t>& bytes, const std::string& expression) {
    // The folder has to outlive the python run below, since the command reads the record from a
    // file inside it.
    testing::TemporaryFolder folder;
    const std::string file = folder.file("record.json");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // python opens the file.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    int status = 0;
    // The script stands between single quotes in the shell, so `expression` may use double quotes
    // but no single ones. The file path is not quoted at all and must hold no spaces. Commas in
    // `expression` make several arguments for print, which come out separated by single spaces.
    std::string out = testing::run(
        "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(" + expression + ")' " + file, &status);
    // EXPECT rather than ASSERT, because googletest's ASSERT macros cannot be used in a function
    // that returns a value. The output goes into the failure message, and the caller's own
    // comparison then fails as well.
    EXPECT_EQ(status, 0) << out;
    // print ends its output with a newline, which is cut so callers can compare with the bare
    // text.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Upper case matters where encoded text is compared, as the encoder is expected to write these
// same letters. The decoder takes lower case too, as one row of the status table shows.
const char* kInstance = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";

// Builds a status object holding the required keys. `extra` is pasted directly behind the
// readiness value, so it must be empty or begin with a comma.
std::string statusText(const std::string& extra, const std::string& readiness = "working") {
    return std::string(R"({"instance":")") + kInstance +
           R"(","revision":7,"esConnected":true,"subscriptionsVerified":true,"productionPolicyInstalled":true,)"
           R"("directoryIndexReady":true,"readiness":")" +
           readiness + "\"" + extra + "}";
}

TEST(GuardStatusRecord, CapabilityKeysDefaultToFalseAndAreAlwaysWritten) {
    // A null counts the same as a missing key for an optional field.
    auto status = decodeGuardRecord<StorageGuardStatus>(jsonBytes(statusText(R"(,"desiredEnabled":null)")));
    ASSERT_TRUE(status);
    // desiredEnabled is an optional, so this checks that it holds no value, not that it holds
    // false.
    EXPECT_FALSE(status->desiredEnabled);
    EXPECT_FALSE(status->readerOpenProtectionSupported);
    const auto encoded = encodeGuardRecord(*status);
    // Python dictionaries keep the order in which keys were read, so this pins the order of the
    // written keys as well as their names. desiredEnabled is not among them: an empty optional is
    // left out, while the capability flags are written even when false.
    EXPECT_EQ(pythonReads(encoded, "list(d)"),
              "['instance', 'revision', 'esConnected', 'subscriptionsVerified', 'productionPolicyInstalled', "
              "'directoryIndexReady', 'readiness', 'openStorageProtectionAlwaysOn', 'diagnosticReplyLossSupported', "
              "'managedFileOperationsSupported', 'serviceMakesOperationCalls', 'exfatCreationOwnershipSupported', "
              "'exfatCleanupDiagnosticsSupported', 'readerOpenProtectionSupported']");
    // The search covers the whole text, which works because no value in this record contains a
    // space.
    EXPECT_EQ(jsonText(encoded).find(' '), std::string::npos) << "compact";
    EXPECT_EQ(decodeGuardRecord<StorageGuardStatus>(encoded), status);

    // Decoding table: each row is a status text and whether it decodes.
    const std::pair<std::string, bool> rows[] = {
        {statusText(""), true},
        {statusText("", "Working"), false},
        {statusText("", "asleep"), false},
        {statusText(R"(,"readerOpenProtectionSupported":"yes")"), false},
        {statusText(R"(,"exfatCleanupDiagnosticsSupported":null,"future":[1,2])"), true},
        {statusText(R"(,"desiredEnabled":1)"), false},
        {R"({"instance":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","revision":0,"esConnected":false,)"
         R"("subscriptionsVerified":false,"productionPolicyInstalled":false,"directoryIndexReady":false,)"
         R"("readiness":"disabled"})",
         true},
        {R"({"instance":"x","revision":0,"esConnected":false,"subscriptionsVerified":false,)"
         R"("productionPolicyInstalled":false,"directoryIndexReady":false,"readiness":"disabled"})",
         false},
        {R"({"revision":0,"esConnected":false,"subscriptionsVerified":false,"productionPolicyInstalled":false,)"
         R"("readiness":"disabled","instance":")" +
             std::string(kInstance) + "\"}",
         false},  // no directoryIndexReady
        {statusText("").replace(statusText("").find("7"), 1, "-1"), false},
        {statusText("").replace(statusText("").find("7"), 1, "7.0"), false},
        {statusText("").replace(statusText("").find("7"), 1, "18446744073709551616"), false},
    };
    // Readiness words are matched with their exact case. A flag that may be missing or null still
    // fails the record when it has another type, such as "yes" or 1, while an unknown key like
    // "future" is passed over.
    for (const auto& [text, decodes] : rows)
        EXPECT_EQ(decodeGuardRecord<StorageGuardStatus>(jsonBytes(text)).has_value(), decodes) << text;

    // The embedding records fail with their status.
    const std::string challenge = R"({"nonce":")" + std::string(kInstance) + R"(","status":)";
    // `challenge` stops right after the status key, so the status text and one closing brace
    // complete the object. The two lines differ only in the readiness word, which shows that a bad
    // inner status takes the whole challenge down.
    EXPECT_TRUE(decodeGuardRecord<StorageGuardChallenge>(jsonBytes(challenge + statusText("") + "}")));
    EXPECT_FALSE(decodeGuardRecord<StorageGuardChallenge>(jsonBytes(challenge + statusText("", "Working") + "}")));
}

TEST(GuardStatusRecord, LargeNumbersAreExact) {
    StorageGuardStatus status;
    status.instance = *Uuid::parse(kInstance);
    // 2^53 + 1 is the first whole number a double cannot hold. A codec that went through double
    // would give 9007199254740992 instead of 9007199254740993.
    status.revision = (1ull << 53) + 1;
    const auto encoded = encodeGuardRecord(status);
    EXPECT_EQ(pythonReads(encoded, "d[\"revision\"], d[\"instance\"]"), "9007199254740993 " + std::string(kInstance));
    EXPECT_EQ(decodeGuardRecord<StorageGuardStatus>(encoded)->revision, (1ull << 53) + 1);

    // Each number sits where a narrower or differently signed type would change it: 0x80000001 is
    // negative as a signed 32-bit value, UINT64_MAX does not fit a signed 64-bit one, and -5 needs
    // a sign. 999'999'999 is the highest nanosecond count below a full second.
    StorageGuardNodeID node{0x80000001u, UINT64_MAX, -5, 999'999'999};
    const auto nodeBytes = encodeGuardRecord(node);
    EXPECT_EQ(pythonReads(nodeBytes, "d[\"device\"], d[\"inode\"], d[\"birthSeconds\"]"),
              "2147483649 18446744073709551615 -5");
    const auto back = decodeGuardRecord<StorageGuardNodeID>(nodeBytes);
    ASSERT_TRUE(back);
    // Plain == would pass even if both birth fields were lost on the way, since it looks at device
    // and inode only.
    EXPECT_TRUE(back->sameInEveryField(node));
    // birthNanoseconds is missing, and a node without it is refused rather than filled with zero.
    EXPECT_FALSE(decodeGuardRecord<StorageGuardNodeID>(jsonBytes(R"({"device":1,"inode":2,"birthSeconds":3})")));

    // Identity by device and inode only.
    const StorageGuardNodeID a{1, 2, 3, 4}, b{1, 2, 5, 6}, c{1, 3, 3, 4};
    EXPECT_EQ(a, b);
    // Unordered containers need equal keys to have equal hashes, so the hash has to leave out the
    // birth fields just as == does.
    EXPECT_EQ(std::hash<StorageGuardNodeID>()(a), std::hash<StorageGuardNodeID>()(b));
    EXPECT_NE(a, c);
}

// Rebuilds the hashed bytes by hand and lets sha256sum judge them. Path and numbers follow each
// other with no separator or length: 8 bytes of path and four numbers of 8 bytes make 40 bytes.
TEST(GuardControlRecords, DeniedSourceFingerprintIsTheSha256OfPathAndBigEndianNumbers) {
    const StorageGuardDeniedSource source{"/a/b.tvc", {1, 2, 3, 4}};
    testing::TemporaryFolder folder;
    const std::string file = folder.file("bytes");
    {
        // The inner block closes the stream, so all bytes are on disk before sha256sum reads the
        // file.
        std::ofstream out(file, std::ios::binary);
        out << "/a/b.tvc";
        // Each number is written as 64 bits with the highest byte first: 1 becomes seven zero
        // bytes and then 01. The order is device, inode, birth seconds, birth nanoseconds.
        for (uint64_t value : {1, 2, 3, 4})
            for (int i = 7; i >= 0; --i) out.put(char(value >> (8 * i)));
    }
    // sha256sum prints 64 hex digits followed by the file name; only the digits are kept.
    const std::string sum = testing::run("sha256sum " + file).substr(0, 64);
    std::string hex;
    for (uint8_t byte : source.fingerprint()) {
        // Two digits and the terminating zero.
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    EXPECT_EQ(hex, sum);
    StorageGuardDeniedSource laterBirth = source;
    laterBirth.node.birthNanoseconds = 5;
    // A denied source compares and hashes the birth time, unlike the node inside it. A new file
    // that reuses an inode is therefore another source although its node still compares equal, as
    // the last check shows.
    EXPECT_NE(laterBirth, source);
    EXPECT_NE(laterBirth.fingerprint(), source.fingerprint());
    EXPECT_EQ(laterBirth.node, source.node);
}

TEST(GuardControlRecords, NoticesKeepOnlyPlausibleSourcesAndTrashMovesOfChanges) {
    // Leaves the object open on purpose: the notice lambda adds a comma, the rest and the closing
    // brace, and the batches further down reuse the same opening inside their array.
    const std::string id = R"({"id":")" + std::string(kInstance) + "\"";
    const std::string goodSource = R"("source":{"path":"/Users/a/B.TVC","node":{"device":1,"inode":9,)"
                                   R"("birthSeconds":1,"birthNanoseconds":2}})";
    // `rest` must hold at least one key and must not begin with a comma, because the lambda adds
    // it.
    auto notice = [&](const std::string& rest) {
        return decodeGuardRecord<StorageGuardDenialNotice>(jsonBytes(id + "," + rest + "}"));
    };
    struct Row {
        std::string rest;
        bool decodes;
        bool hasSource;
        bool trashMove;
    };
    // A source that cannot be right is dropped while the notice itself survives: a bare string, a
    // relative path, another extension, inode 0, or 1000000000 nanoseconds, one past the range.
    // openStorage loses even a good source, and trashMove stays true only for a change. A
    // trashMove of the wrong type or a misspelt reason fails the whole notice.
    const Row rows[] = {
        {R"("reason":"change","trashMove":true,)" + goodSource, true, true, true},
        {R"("reason":"deletion","trashMove":true,)" + goodSource, true, true, false},
        {R"("reason":"openStorage",)" + goodSource, true, false, false},
        {R"("reason":"deletion","source":"/a.tvc")", true, false, false},
        {R"("reason":"deletion","source":{"path":"a/b.tvc","node":{"device":1,"inode":9,"birthSeconds":1,)"
         R"("birthNanoseconds":2}})",
         true, false, false},
        {R"("reason":"deletion","source":{"path":"/a/b.dmg","node":{"device":1,"inode":9,"birthSeconds":1,)"
         R"("birthNanoseconds":2}})",
         true, false, false},
        {R"("reason":"deletion","source":{"path":"/a/b.tva","node":{"device":1,"inode":0,"birthSeconds":1,)"
         R"("birthNanoseconds":2}})",
         true, false, false},
        {R"("reason":"deletion","source":{"path":"/a/b.tva","node":{"device":1,"inode":3,"birthSeconds":1,)"
         R"("birthNanoseconds":1000000000}})",
         true, false, false},
        {R"("reason":"change","trashMove":"yes")", false, false, false},
        {R"("reason":"Change")", false, false, false},
    };
    for (const auto& row : rows) {
        const auto decoded = notice(row.rest);
        ASSERT_EQ(decoded.has_value(), row.decodes) << row.rest;
        // Rows that are expected to fail have no record to look into.
        if (!decoded) continue;
        EXPECT_EQ(decoded->source.has_value(), row.hasSource) << row.rest;
        EXPECT_EQ(decoded->trashMove, row.trashMove) << row.rest;
    }

    StorageGuardDenialNotice plain{*Uuid::parse(kInstance), StorageGuardDenialNotice::Reason::deletion, {}, false, 5};
    // The exact text shows what is left out: an empty source and a false trashMove get no key at
    // all.
    EXPECT_EQ(jsonText(encodeGuardRecord(plain)),
              R"({"id":")" + std::string(kInstance) + R"(","reason":"deletion","expiresAtUptimeNanoseconds":5})");
    plain.reason = StorageGuardDenialNotice::Reason::change;
    plain.trashMove = true;
    EXPECT_NE(jsonText(encodeGuardRecord(plain)).find(R"("trashMove":true)"), std::string::npos);

    const std::string batchStart = R"({"instance":")" + std::string(kInstance) + R"(","notices":[)";
    // The notice in this batch has neither a source nor an expiry and still decodes, and
    // requiresAcknowledgement may be missing from the batch.
    auto batch = decodeGuardRecord<StorageGuardNoticeBatch>(jsonBytes(batchStart + id + R"(,"reason":"deletion"}]})"));
    ASSERT_TRUE(batch);
    EXPECT_FALSE(batch->requiresAcknowledgement);
    // One notice that fails takes the whole batch with it; it is not skipped.
    EXPECT_FALSE(decodeGuardRecord<StorageGuardNoticeBatch>(
        jsonBytes(batchStart + id + R"(,"reason":"change","trashMove":"x"}]})")));
    EXPECT_FALSE(
        decodeGuardRecord<StorageGuardNoticeBatch>(jsonBytes(R"({"instance":")" + std::string(kInstance) + "\"}")));
}

TEST(GuardControlRecords, MountRecordsAndLeases) {
    const std::string instance = "\"" + std::string(kInstance) + "\"";
    EXPECT_TRUE(
        decodeGuardRecord<StorageGuardMountReply>(jsonBytes(R"({"instance":)" + instance + R"(,"accepted":false})")));
    // `accepted` has to be present. A reply without it is refused rather than read as a refusal to
    // mount.
    EXPECT_FALSE(decodeGuardRecord<StorageGuardMountReply>(jsonBytes(R"({"instance":)" + instance + "}")));
    EXPECT_FALSE(decodeGuardRecord<StorageGuardMountRequest>(
        jsonBytes(R"({"instance":)" + instance + R"(,"lease":)" + instance + R"(,"action":"Reserve"})")));
    StorageGuardMountRequest request{*Uuid::parse(kInstance),
                                     randomUuid(),
                                     StorageGuardMountRequest::Action::reserve,
                                     "/m/x.tvc",
                                     std::nullopt,
                                     StorageGuardNodeID{1, 2, 3, 4},
                                     true};
    const auto bytes = encodeGuardRecord(request);
    // The mount point was given as nullopt and so has no key; the others follow in a fixed order.
    EXPECT_EQ(pythonReads(bytes, "list(d)"), "['instance', 'lease', 'action', 'path', 'expected', 'readOnlySource']");
    const auto back = decodeGuardRecord<StorageGuardMountRequest>(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->path, request.path);
    // Compares device and inode only, so the birth times of the expected node are not covered by
    // this check.
    EXPECT_EQ(back->expected, request.expected);

    const StorageGuardMountLease one{request.instance, request.lease, {1, 2, 3, 4}, true};
    StorageGuardMountLease other = one;
    other.node.birthSeconds = 99;
    // Leases compare their nodes with the node's own ==, so another birth time leaves them equal.
    // An empty readerProtected, in contrast, differs from true.
    EXPECT_EQ(one, other);
    other.readerProtected.reset();
    EXPECT_NE(one, other);
}

// Folder names are bytes: a path that is not UTF-8 text must reach the service
// exactly, and text paths keep the plain field older readers know.
TEST(GuardControlRecords, MountRequestPathsKeepEveryByte) {
    // `text` says which spelling the encoder must choose: the plain key when the path is valid
    // UTF-8, the Bytes key otherwise.
    struct Case {
        const char* name;
        std::string path;
        bool text;
    };
    // A hex escape in a C++ literal swallows every hex digit that follows it. The escapes here are
    // followed by a slash, a backslash or the end of the literal, so they stay one byte each; keep
    // that when adding rows.
    const Case cases[] = {
        {"ascii", "/m/x.tvc", true},
        {"accented text", "/m/caf\xc3\xa9/x.tvc", true},
        {"latin-1 byte", "/m/caf\xe9/x.tvc", false},
        {"lone continuation byte", "/m/\x80/x.tvc", false},
        {"overlong slash", "/m/\xc0\xaf/x.tvc", false},
        {"surrogate", "/m/\xed\xa0\x80/x.tvc", false},
        {"truncated sequence at the end", "/m/x.tvc\xe2\x82", false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        StorageGuardMountRequest request;
        request.instance = *Uuid::parse(kInstance);
        request.lease = randomUuid();
        request.action = StorageGuardMountRequest::Action::activate;
        request.path = item.path;
        // The suffix starts with an ASCII byte, which cannot complete a truncated sequence. The
        // mount point is thus text exactly when the path is, and both must take the same spelling.
        request.mountPoint = item.path + "-point";
        const auto bytes = encodeGuardRecord(request);
        // Lists every key of either spelling, so a record that wrote both forms of a path would
        // show up as extra entries.
        EXPECT_EQ(pythonReads(bytes, "sorted(k for k in d if k.startswith(\"path\") or k.startswith(\"mount\"))"),
                  item.text ? "['mountPoint', 'path']" : "['mountPointBytes', 'pathBytes']");
        const auto back = decodeGuardRecord<StorageGuardMountRequest>(bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->path, request.path);
        EXPECT_EQ(back->mountPoint, request.mountPoint);
    }

    // The longest path the service takes still fits the service's 8192-byte request.
    StorageGuardMountRequest longest{*Uuid::parse(kInstance),
                                     randomUuid(),
                                     StorageGuardMountRequest::Action::reserve,
                                     "/" + std::string(4095, '\xff'),
                                     std::nullopt,
                                     StorageGuardNodeID{1, 2, 3, 4},
                                     true};
    const auto longBytes = encodeGuardRecord(longest);
    // The byte 0xff never occurs in UTF-8, so this path has to travel as base64: 4096 bytes become
    // 5464 characters, which leaves 2728 for everything else. Nearly all of those characters are
    // slashes, so a JSON writer that escaped each slash with a backslash would break the limit.
    EXPECT_LE(longBytes.size(), 8192u);
    EXPECT_EQ(decodeGuardRecord<StorageGuardMountRequest>(longBytes)->path, longest.path);
}

TEST(GuardControlRecords, MountRequestPathBytesMustBeTheOneCleanForm) {
    // Ends in a comma, so each case below supplies only its path fields.
    const std::string start = R"({"instance":")" + std::string(kInstance) + R"(","lease":")" + std::string(kInstance) +
                              R"(","action":"reserve",)";
    const std::string latin1 = R"("L20vY2Fm6Q==")";  // "/m/caf\xe9"
    ASSERT_TRUE(decodeGuardRecord<StorageGuardMountRequest>(jsonBytes(start + R"("pathBytes":)" + latin1 + "}")));
    EXPECT_EQ(decodeGuardRecord<StorageGuardMountRequest>(jsonBytes(start + R"("pathBytes":)" + latin1 + "}"))->path,
              "/m/caf\xe9");
    // A path has one accepted spelling on the wire. Giving both keys for the same path is refused,
    // and so is base64 that differs from what the encoder would write or that is not a string.
    for (const std::string& fields : {
             R"("path":"/m/x","pathBytes":)" + latin1,
             R"("mountPoint":"/m/x","mountPointBytes":)" + latin1,
             std::string(R"("pathBytes":"L20vY2Fm6Q")"),     // padding missing
             std::string(R"("pathBytes":"L20v Y2Fm6Q==")"),  // not base64
             std::string(R"("pathBytes":"L20veC50dmM=")"),   // "/m/x.tvc": text goes as text
             std::string(R"("mountPointBytes":7)"),
         })
        EXPECT_FALSE(decodeGuardRecord<StorageGuardMountRequest>(jsonBytes(start + fields + "}"))) << fields;
}

TEST(GuardDiagnosticRecords, ModesReceiptsAndProgress) {
    // rawValue gives a C string, so the characters are compared; EXPECT_EQ would compare pointers.
    EXPECT_STREQ(rawValue(StorageGuardCleanupDiagnosticMode::replyLoss), "reply-loss");
    EXPECT_EQ(cleanupDiagnosticMode("reply-loss"), StorageGuardCleanupDiagnosticMode::replyLoss);
    // Only the hyphenated spelling is known; the name of the enumerator is not accepted.
    EXPECT_FALSE(cleanupDiagnosticMode("replyLoss"));
    const std::string instance = "\"" + std::string(kInstance) + "\"";
    // The receipt's own identifier may be missing, but the next check shows that replyDiscarded
    // may not.
    EXPECT_TRUE(decodeGuardRecord<StorageGuardCleanupDiagnosticReceipt>(
        jsonBytes(R"({"instance":)" + instance + R"(,"grantIssued":false,"replyDiscarded":false})")));
    EXPECT_FALSE(decodeGuardRecord<StorageGuardCleanupDiagnosticReceipt>(
        jsonBytes(R"({"instance":)" + instance + R"(,"grantIssued":false})")));
    const auto progress = decodeGuardRecord<StorageGuardSecurityProgress>(jsonBytes(R"({"check":"issue_challenge"})"));
    ASSERT_TRUE(progress);
    // Fields that were not given are not written back, so the text returns unchanged.
    EXPECT_EQ(jsonText(encodeGuardRecord(*progress)), R"({"check":"issue_challenge"})");
}

TEST(GuardOperationRecords, SpecsRequestsAndReplies) {
    const std::string node = R"({"device":1,"inode":2,"birthSeconds":3,"birthNanoseconds":4})";
    // One node serves as both source and parent. Decoding does not mind that, as it looks at the
    // form of the fields and leaves their combination to isValid.
    auto spec = [&](const std::string& action, const std::string& extra = "") {
        return decodeGuardRecord<StorageGuardOperationSpec>(jsonBytes(R"({"action":")" + action +
                                                                      R"(","sourcePath":"/a/b.tvc","source":)" + node +
                                                                      R"(,"sourceParent":)" + node + extra + "}"));
    };
    // The rename carries no destination here and still decodes.
    for (const char* action : {"delete", "rename", "trash"}) EXPECT_TRUE(spec(action)) << action;
    for (const char* action : {"Delete", "move"}) EXPECT_FALSE(spec(action)) << action;
    const auto nullDestination = spec("delete", R"(,"destinationPath":null)");
    ASSERT_TRUE(nullDestination);
    EXPECT_FALSE(nullDestination->destinationPath);
    // Null is read as absent and then left out, so it does not come back as null.
    EXPECT_EQ(jsonText(encodeGuardRecord(*nullDestination)).find("destinationPath"), std::string::npos);

    // Dereferenced without a check, relying on the loop above having shown that this text decodes.
    StorageGuardOperationSpec a = *spec("delete");
    StorageGuardOperationSpec b = a;
    b.source.birthSeconds = 77;
    // The birth time of the source does not count, while the path counts to the letter: b.tvc and
    // B.tvc are different operations.
    EXPECT_EQ(a, b);
    b.sourcePath = "/a/B.tvc";
    EXPECT_NE(a, b);

    const std::string instance = "\"" + std::string(kInstance) + "\"";
    // Embeds the encoded form of `a` as it stands when the lambda is called, because `a` is
    // captured by reference.
    auto request = [&](const std::string& token) {
        return decodeGuardRecord<StorageGuardOperationRequest>(
            jsonBytes(R"({"instance":)" + instance + R"(,"expectedRevision":1,"challenge":)" + instance +
                      R"(,"peerAuditToken":")" + token + R"(","operation":)" + jsonText(encodeGuardRecord(a)) + "}"));
    };
    EXPECT_FALSE(request("not base64!"));
    const auto sixteen = request("AAAAAAAAAAAAAAAAAAAAAA==");
    ASSERT_TRUE(sixteen);
    // 24 base64 characters stand for 18 bytes, less 2 for the padding. The decoder accepts this
    // length; the creation receipts are stricter and keep only 32-byte tokens.
    EXPECT_EQ(sixteen->peerAuditToken.size(), 16u);

    // An unknown key is passed over, but `consumed` must be there even when the operation was not
    // accepted.
    EXPECT_TRUE(decodeGuardRecord<StorageGuardOperationReply>(
        jsonBytes(R"({"instance":)" + instance + R"(,"accepted":false,"consumed":false,"future":1})")));
    EXPECT_FALSE(decodeGuardRecord<StorageGuardOperationReply>(
        jsonBytes(R"({"instance":)" + instance + R"(,"accepted":false})")));
}

TEST(GuardOperationRecords, OperationPathRule) {
    // The limit is 3000 bytes with the leading slash counted: 1 + 2999 passes and 1 + 3000 does
    // not. Three dots are an ordinary name, unlike one or two. The row with the zero byte gives
    // its length explicitly, since the literal would otherwise end at "/a".
    const std::pair<std::string, bool> rows[] = {
        {"/Users/a/b.tvc", true},
        {"/", false},
        {"a/b", false},
        {"/a/", false},
        {"/a//b", false},
        {"/a/./b", false},
        {"/a/../b", false},
        {"/a/.../b", true},
        {std::string("/a\0b", 4), false},
        {"/" + std::string(2999, 'x'), true},
        {"/" + std::string(3000, 'x'), false},
    };
    for (const auto& [path, wellFormed] : rows) EXPECT_EQ(isWellFormedOperationPath(path), wellFormed) << path;
}

}  // namespace
}  // namespace tessarine
