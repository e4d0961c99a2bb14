/*
 * Tests the binary credential envelope from both sides. A Python script builds blobs on its own,
 * and the decoder's result for each must match the script's manifest; where the blob has no
 * planted fault, the encoder must produce the same bytes or refuse. Decoded fields are boiled down
 * to one line of lengths and a byte sum, so that the two programs can be compared as text. Further
 * tests pin the size limits, the lending of the password, the older layout, the wiping after a
 * failed encoding and the refusal to run on the main thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

#include "registry/credential_envelope.h"
#include "tests/registry/registry_test_support.h"
#include "tests/support/wipe_observer.h"

namespace tessarine {
namespace {

using namespace registrytest;
namespace envelope = SectorProbeCredentialEnvelope;

// The bytes envelope_blobs.py fills every password and item with: never zero.
Bytes fill(size_t n, int seed) {
    // With seed 1 the bytes run 2, 9, 16 and so on, and they stay within 1 to 251. The formula
    // must match the script's, or the byte comparison with the encoders fails. A zero would matter
    // in a password, which the encoders refuse if it contains one.
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t((seed + 7 * i) % 251 + 1);
    return bytes;
}

// The decoded fields as envelope_blobs.py prints them.
std::string summaryOf(const envelope::Fields& fields) {
    // Two password bytes 2 and 9 with nothing else give "P=2 K= E=0 F= S=11". Hidden factors are
    // not part of the line.
    uint64_t sum = 0;
    const auto add = [&](std::span<const uint8_t> bytes) {
        for (uint8_t b : bytes) sum += b;
    };
    // Has a side effect: besides listing the sizes it adds the items' bytes to sum.
    const auto lengths = [&](const std::vector<Bytes>& items) {
        std::string text;
        for (const auto& item : items) {
            text += (text.empty() ? "" : ",") + std::to_string(item.size());
            add(item);
        }
        return text;
    };
    add(fields.password);
    std::ostringstream out;
    out << "P=" << fields.password.size() << " K=" << lengths(fields.keyFiles)
        << " E=" << (fields.headerBackup ? fields.headerBackup->size() : 0);
    if (fields.headerBackup) add(*fields.headerBackup);
    // Depends on << evaluating its operands left to right: lengths must add the private keys to
    // sum before sum is printed.
    out << " F=" << lengths(fields.privateKeys) << " S=" << (sum & 0xFFFFFFFF);
    return out.str();
}

std::string symbolOf(int code) {
    switch (code) {
        case EINVAL:
            return "EINVAL";
        case ENOTSUP:
            return "ENOTSUP";
        case EDEADLK:
            return "EDEADLK";
        default:
            return "code " + std::to_string(code);
    }
}

// What the decode entry makes of an envelope: "ok:" and the summary, or the
// error's symbol. The flag-result form must agree.
std::string decodeOutcome(std::span<const uint8_t> blob, int expectedKind, bool permit) {
    // Decodes twice, with a body returning a string and one returning a bool, because decode is
    // generic over the body's result. Both runs must end alike.
    std::string outcome;
    try {
        outcome = "ok:" +
                  envelope::decode(blob, expectedKind, permit, [](const envelope::Fields& f) { return summaryOf(f); });
    } catch (const PlatformError& error) {
        outcome = symbolOf(error.errorCode());
    }
    const int flagCode = posixCodeOf([&] {
        EXPECT_TRUE(envelope::decode(blob, expectedKind, permit, [](const envelope::Fields&) -> bool { return true; }));
    });
    // Cuts the outcome at the colon, so "ok:P=2 ..." is compared as "ok". An error symbol has no
    // colon and is compared whole.
    EXPECT_EQ(flagCode == -1 ? std::string("ok") : symbolOf(flagCode), outcome.substr(0, outcome.find(':')));
    return outcome;
}

// "30,8" gives {30, 8}, and an empty text gives an empty list because getline then finds no item
// at all.
std::vector<size_t> lengthList(const std::string& text) {
    std::vector<size_t> lengths;
    std::istringstream stream(text);
    for (std::string item; std::getline(stream, item, ',');) lengths.push_back(std::stoul(item));
    return lengths;
}

// Keeps empty fields, so "a||b" gives three parts. The manifest needs this: an envelope without
// key files has an empty length list, and the columns after it must not shift.
std::vector<std::string> splitBars(const std::string& line) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1)
        parts.push_back(line.substr(start, bar - start));
    parts.push_back(line.substr(start));
    return parts;
}

// The boundary table over blobs built by a script from the layout table; for
// every blob with no hand-made fault, the encoders either write exactly the
// same bytes or refuse the same inputs.
TEST(CredentialEnvelope, BoundaryTableOverScriptBuiltBlobsAndTheEncoders) {
    ScratchFolder folder;
    int status = 0;
    const std::string manifest =
        runProgram({"python3", sourceFile("tests/registry/envelope_blobs.py"), folder.path()}, &status);
    ASSERT_EQ(status, 0) << manifest;
    std::istringstream lines(manifest);
    int checked = 0, encoded = 0;
    for (std::string line; std::getline(lines, line);) {
        const auto parts = splitBars(line);
        // The columns are: name, expected kind, permit flag, expected outcome, kind, password
        // length, key file lengths, private key lengths, header backup length and tweak.
        ASSERT_EQ(parts.size(), 10u) << line;
        const std::string& name = parts[0];
        SCOPED_TRACE(name);
        std::ifstream file(folder.path() + "/" + name + ".bin", std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const Bytes blob((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const int expectedKind = std::stoi(parts[1]);
        const bool permit = parts[2] == "1";
        const std::string outcome = decodeOutcome(blob, expectedKind, permit);
        EXPECT_EQ(outcome, parts[3]);
        ++checked;

        const std::string& tweak = parts[9];
        // Other tweaks mark blobs with a planted fault. No encoder input corresponds to them, so
        // their check ends with the decoder.
        if (tweak != "none" && tweak != "none+zero") continue;
        const int kind = std::stoi(parts[4]);
        Bytes password = fill(std::stoul(parts[5]), 1);
        // This tweak requires a password of at least one byte, since the zero goes in its middle.
        if (tweak == "none+zero") password[password.size() / 2] = 0;
        std::vector<Bytes> keys, privs;
        // Key files count up from seed 10, private keys from 100, and the backup uses 200. These
        // are part of the agreement with the script, just like the fill formula.
        int seed = 10;
        for (size_t n : lengthList(parts[6])) keys.push_back(fill(n, seed++));
        seed = 100;
        for (size_t n : lengthList(parts[7])) privs.push_back(fill(n, seed++));
        const size_t backupLength = std::stoul(parts[8]);
        const Bytes backup = fill(backupLength, 200);
        // Length 0 in the manifest means no backup at all. A backup that is present but empty is a
        // different input, and the encoder refuses it.
        const auto backupArgument =
            backupLength ? std::optional<std::span<const uint8_t>>(backup) : std::optional<std::span<const uint8_t>>();
        Bytes made;
        const int code = posixCodeOf([&] {
            made = kind == 6 ? envelope::encodeCertificateCredentials(password, keys, privs, backupArgument)
                             : envelope::encodeCredentials(password, keys, backupArgument);
        });
        if (code == -1) {
            EXPECT_TRUE(made == blob) << "encoder and script differ";
            // The buffer must have been sized exactly in advance; a vector that had to grow would
            // usually end with spare capacity.
            EXPECT_EQ(made.capacity(), made.size());
            ++encoded;
        } else {
            EXPECT_EQ(code, EINVAL);
            // Whatever an encoder refuses to write, the decoder must refuse to read when the
            // script writes it.
            EXPECT_NE(outcome.substr(0, 3), "ok:");
        }
    }
    // Keeps a short or empty manifest from passing with hardly anything compared.
    EXPECT_GT(checked, 40);
    EXPECT_GT(encoded, 10);
}

// The same limits from the encoders' side, and each envelope decoded back.
TEST(CredentialEnvelope, EncoderLimitsAndRoundTrips) {
    const Bytes password = fill(511, 3);
    const auto roundTrip = [](const Bytes& blob, int expectedKind, bool permit) {
        return decodeOutcome(blob, expectedKind, permit);
    };

    Bytes blob = envelope::encodeCredentials({}, std::vector<Bytes>{fill(9, 1)}, std::nullopt);
    // A 16-byte header, then 4 bytes of length and 9 of content for the key file, 29 in total. The
    // empty password adds nothing.
    EXPECT_EQ(blob.size(), 16u + 4 + 9);
    EXPECT_EQ(blob[6], 3);
    blob = envelope::encodeCredentials(password, {}, std::nullopt);
    EXPECT_EQ(blob.size(), 16u + 511);
    // Offset 12 holds the number of key files, zero here.
    EXPECT_EQ(Bytes(blob.begin() + 12, blob.begin() + 16), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(roundTrip(blob, 3, false).substr(0, 9), "ok:P=511 ");
    // 511 bytes passed above, so this is the first length beyond the limit.
    EXPECT_EQ(posixCodeOf([] { envelope::encodeCredentials(fill(512, 1), {}, std::nullopt); }), EINVAL);
    Bytes zero = fill(20, 1);
    zero[0] = 0;
    EXPECT_EQ(posixCodeOf([&] { envelope::encodeCredentials(zero, {}, std::nullopt); }), EINVAL);
    EXPECT_EQ(posixCodeOf([] { envelope::encodeCredentials({}, std::vector<Bytes>{Bytes{}}, std::nullopt); }), EINVAL);
    const Bytes emptyBackup;
    EXPECT_EQ(posixCodeOf([&] { envelope::encodeCredentials({}, {}, std::span<const uint8_t>(emptyBackup)); }), EINVAL);

    const Bytes backup = fill(70, 9);
    blob = envelope::encodeCredentials(password, std::vector<Bytes>{fill(5, 2)}, std::span<const uint8_t>(backup));
    EXPECT_EQ(blob[6], 4);
    // A header backup makes the header 20 bytes long instead of 16. The key file takes 4 + 5 = 9,
    // and the 70 backup bytes close the envelope without a length in front of them, which the next
    // check relies on.
    EXPECT_EQ(blob.size(), 20u + 511 + 9 + 70);
    EXPECT_TRUE(std::equal(backup.begin(), backup.end(), blob.end() - 70));
    EXPECT_EQ(roundTrip(blob, 4, true).substr(0, 3), "ok:");
    // Kind 4 needs both the matching expected kind and the permit flag; this line and the next
    // take away one of them.
    EXPECT_EQ(roundTrip(blob, 4, false), "EINVAL");
    EXPECT_EQ(roundTrip(blob, 3, false), "EINVAL");

    // Kind 6 without a header backup: 0 at offset 20, last bytes the last key.
    const std::vector<Bytes> sixteen(16, fill(3, 4));
    blob = envelope::encodeCertificateCredentials({}, {}, sixteen, std::nullopt);
    EXPECT_EQ(Bytes(blob.begin() + 20, blob.begin() + 24), (Bytes{0, 0, 0, 0}));
    EXPECT_TRUE(std::equal(sixteen.back().begin(), sixteen.back().end(), blob.end() - 3));
    // A caller expecting kind 3 also accepts kind 6, while one expecting kind 4 does not.
    EXPECT_EQ(roundTrip(blob, 3, false).substr(0, 3), "ok:");
    EXPECT_EQ(roundTrip(blob, 4, true), "EINVAL");
    // With the sixteen keys encoded above, these two counts mark the range as 1 to 16.
    for (size_t count : {0u, 17u})
        EXPECT_EQ(posixCodeOf([&] {
                      envelope::encodeCertificateCredentials({}, {}, std::vector<Bytes>(count, fill(3, 4)),
                                                             std::nullopt);
                  }),
                  EINVAL)
            << count;
    // Here blob is still the kind-6 envelope. Kinds 3 and 6 qualify as file credentials, an
    // envelope with a header backup does not, and malformed or empty input gives false instead of
    // an exception.
    EXPECT_EQ(envelope::isValidFileCredential(blob), true);
    EXPECT_EQ(envelope::isValidFileCredential(envelope::encodeCredentials({}, {}, std::span<const uint8_t>(backup))),
              false);
    EXPECT_EQ(envelope::isValidFileCredential(envelope::encodeCredentials(password, {}, std::nullopt)), true);
    EXPECT_EQ(envelope::isValidFileCredential(bytesOf("garbage that is long enough")), false);
    EXPECT_EQ(envelope::isValidFileCredential({}), false);

    EXPECT_EQ(posixCodeOf([] { envelope::encodeHiddenFactors({}); }), ENOTSUP);
}

TEST(CredentialEnvelope, AppendStepsKeepTheEnvelopeWithinItsLimit) {
    Bytes data;
    // The argument is wider than 32 bits, so 2^32 and -1 reach the range check instead of being
    // cut to a value that fits.
    EXPECT_EQ(posixCodeOf([&] { envelope::appendUInt32(int64_t(1) << 32, data); }), EINVAL);
    EXPECT_EQ(posixCodeOf([&] { envelope::appendUInt32(-1, data); }), EINVAL);
    envelope::appendUInt32(0xA1B2C3D4, data);
    // The most significant byte comes first.
    EXPECT_EQ(data, (Bytes{0xA1, 0xB2, 0xC3, 0xD4}));
    // 8,388,604 + 4 is exactly 8,388,608, the largest envelope. Starting one byte longer, as
    // below, the same append must fail.
    data.assign(8'388'604, 1);
    envelope::appendUInt32(7, data);
    EXPECT_EQ(data.size(), 8'388'608u);
    data.resize(8'388'605);
    EXPECT_EQ(posixCodeOf([&] { envelope::appendUInt32(7, data); }), EINVAL);

    const Bytes entry = fill(100, 5);
    // An entry costs its content plus 4 bytes of length, here 104, and so lands exactly on the
    // limit. Starting from 99 instead of 100 fewer bytes gives 8,388,609, one too many.
    data.assign(8'388'604 - 100, 1);
    envelope::appendEntry(entry, data);
    EXPECT_EQ(data.size(), 8'388'608u);
    data.assign(8'388'604 - 99, 1);
    EXPECT_EQ(posixCodeOf([&] { envelope::appendEntry(entry, data); }), EINVAL);
    data.clear();
    EXPECT_EQ(posixCodeOf([&] { envelope::appendEntry({}, data); }), EINVAL);
    // One byte over the 1,048,576 allowed for a single entry. The envelope limit is far away here,
    // so the entry limit itself is what refuses it.
    EXPECT_EQ(posixCodeOf([&] { envelope::appendEntry(Bytes(1'048'577, 1), data); }), EINVAL);
    // A refused entry leaves nothing behind, not even its length field.
    EXPECT_TRUE(data.empty());
}

TEST(CredentialEnvelope, DecodersLendThePasswordAndKindFiveParsesWhereAskedDirectly) {
    const Bytes password = fill(40, 6);
    const Bytes blob = envelope::encodeCredentials(password, std::vector<Bytes>{fill(8, 1)}, std::nullopt);
    envelope::decode(blob, 3, false, [&](const envelope::Fields& fields) {
        // The password is a view into the blob and not a copy, so it must not be used after the
        // blob is gone. Key files, in contrast, arrive as vectors of their own.
        EXPECT_GE(fields.password.data(), blob.data());
        EXPECT_LE(fields.password.data() + fields.password.size(), blob.data() + blob.size());
        EXPECT_TRUE(std::equal(password.begin(), password.end(), fields.password.begin(), fields.password.end()));
        EXPECT_EQ(fields.keyFiles, std::vector<Bytes>{fill(8, 1)});
        return 0;
    });
    // What the body throws comes back unchanged.
    EXPECT_THROW(envelope::decode(blob, 3, false, [](const envelope::Fields&) -> bool { throw std::logic_error("b"); }),
                 std::logic_error);

    // Kind 5: one factor of a 3-byte password and two key files.
    Bytes five = {'T', 'V', 'M', 'T', 'V', 'C', 5, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 'p', 'w'};
    // Reads as password length 3, two key files, "abc", then length 1 with "x" and length 2 with
    // "yz". The envelope's header before it is 20 bytes long: the 2 is the length of "pw", the 0
    // its key file count and the 1 the number of factors.
    const Bytes factor = {0, 0, 0, 3, 0, 0, 0, 2, 'a', 'b', 'c', 0, 0, 0, 1, 'x', 0, 0, 0, 2, 'y', 'z'};
    five.insert(five.end(), factor.begin(), factor.end());
    envelope::decodeLegacyLayout(five, 5, [&](const envelope::Fields& fields) {
        EXPECT_EQ(fields.password.size(), 2u);
        EXPECT_EQ(fields.hiddenFactors.size(), 1u);
        EXPECT_EQ(std::string(fields.hiddenFactors[0].password.begin(), fields.hiddenFactors[0].password.end()), "abc");
        EXPECT_EQ(fields.hiddenFactors[0].keyFiles, (std::vector<Bytes>{{'x'}, {'y', 'z'}}));
        return true;
    });
    // The general entry turns kind 5 away, although the legacy decoder has just parsed the same
    // bytes.
    EXPECT_EQ(posixCodeOf([&] { envelope::decode(five, 3, false, [](const envelope::Fields&) { return 1; }); }),
              ENOTSUP);
    // The legacy decoder meets private keys with ENOTSUP; the current one refuses hidden factors.
    const Bytes six = envelope::encodeCertificateCredentials({}, {}, std::vector<Bytes>{{1}}, std::nullopt);
    EXPECT_EQ(posixCodeOf([&] { envelope::decodeLegacyLayout(six, 6, [](const envelope::Fields&) { return 1; }); }),
              ENOTSUP);
    Bytes fiveAsSix = five;
    // Offset 6 holds the kind, so this relabels the hidden-factor envelope as kind 6 and changes
    // nothing else.
    fiveAsSix[6] = 6;
    EXPECT_EQ(posixCodeOf([&] {
                  envelope::decodeCurrentLayout(fiveAsSix, 3, false, [](const envelope::Fields&) { return 1; });
              }),
              EINVAL);
    EXPECT_EQ(posixCodeOf([&] { envelope::decodeLegacyLayout(six, 2, [](const envelope::Fields&) { return 1; }); }),
              EINVAL);
    size_t cursor = 8;
    // The length of "pw", read from offset 8. The cursor is passed by reference and moves past the
    // four bytes.
    EXPECT_EQ(envelope::readUInt32(five, cursor), 2u);
    EXPECT_EQ(cursor, 12u);
    // Three bytes remain where four are needed, so the read must stop with EINVAL instead of
    // running past the end.
    cursor = five.size() - 3;
    EXPECT_EQ(posixCodeOf([&] { envelope::readUInt32(five, cursor); }), EINVAL);
}

// Makes the encoder fail after it has already copied secrets into its output buffer, and checks
// through the observer that this buffer was overwritten with zeros.
TEST(CredentialEnvelope, AFailedCertificateEncodingLeavesNoSecretByte) {
    ScopedWipeObserver observer;
    const Bytes password = fill(300, 77);
    const std::vector<Bytes> keys = {fill(50, 1)};
    struct Failure {
        const char* name;
        std::vector<Bytes> privateKeys;
        Bytes backup;
        // Sums the 24-byte header, the 300-byte password, the key file as 4 + 50 = 54 and, where a
        // good private key came first, 4 + 30 = 34. The first and third cases therefore expect at
        // least 412 bytes, the second 378.
        size_t atLeast;  // bytes written before the failure
    };
    const Failure failures[] = {
        {"empty private key after a good one", {fill(30, 2), Bytes{}}, {}, 24 + 300 + 54 + 34},
        {"oversized private key", {Bytes(1'048'577, 9)}, {}, 24 + 300 + 54},
        {"oversized header backup", {fill(30, 2)}, Bytes(1'048'577, 9), 24 + 300 + 54 + 34},
    };
    for (const Failure& failure : failures) {
        observer.clear();
        const auto backup = failure.backup.empty() ? std::optional<std::span<const uint8_t>>()
                                                   : std::optional<std::span<const uint8_t>>(failure.backup);
        EXPECT_EQ(
            posixCodeOf([&] { envelope::encodeCertificateCredentials(password, keys, failure.privateKeys, backup); }),
            EINVAL)
            << failure.name;
        const auto wipes = observer.wipes();
        // Exactly one wipe, and at least as long as what had been written: a shorter one would
        // leave the tail of the secrets in memory.
        ASSERT_EQ(wipes.size(), 1u) << failure.name;
        EXPECT_GE(wipes[0].size, failure.atLeast) << failure.name;
        EXPECT_TRUE(wipes[0].zeroed) << failure.name;
    }
    // Refusals before the buffer is begun, and successes, have nothing to wipe.
    observer.clear();
    // No private keys is a refusal by count, made before any secret is copied. The call after it
    // succeeds, and its bytes belong to the caller, so the encoder must not wipe them.
    EXPECT_EQ(posixCodeOf([&] { envelope::encodeCertificateCredentials(password, keys, {}, std::nullopt); }), EINVAL);
    envelope::encodeCertificateCredentials(password, keys, std::vector<Bytes>{fill(4, 1)}, std::nullopt);
    EXPECT_TRUE(observer.wipes().empty());
}

TEST(CredentialEnvelope, EveryEncoderAndDecoderRefusesTheMainThread) {
    // Both envelopes have to be made before AsMainThread takes effect, since the encoders are
    // refused from then on.
    const Bytes blob = envelope::encodeCredentials(fill(5, 1), {}, std::nullopt);
    const Bytes six = envelope::encodeCertificateCredentials({}, {}, std::vector<Bytes>{{1}}, std::nullopt);
    AsMainThread main;
    const auto body = [](const envelope::Fields&) { return true; };
    EXPECT_EQ(posixCodeOf([&] { envelope::decode(blob, 3, false, body); }), EDEADLK);
    // An empty blob is malformed, yet the answer is EDEADLK: the thread is checked before the
    // contents.
    EXPECT_EQ(posixCodeOf([&] { envelope::decode(Bytes{}, 3, false, body); }), EDEADLK);
    EXPECT_EQ(posixCodeOf([&] { envelope::decodeLegacyLayout(blob, 3, body); }), EDEADLK);
    EXPECT_EQ(posixCodeOf([&] { envelope::decodeCurrentLayout(six, 3, false, body); }), EDEADLK);
    // Valid bytes still give false here, because this function reports the refusal through its
    // result and does not throw. A false from it therefore does not prove that the envelope is
    // bad.
    EXPECT_FALSE(envelope::isValidFileCredential(blob));
    EXPECT_EQ(posixCodeOf([&] { envelope::encodeCredentials(fill(5, 1), {}, std::nullopt); }), EDEADLK);
    EXPECT_EQ(
        posixCodeOf([&] { envelope::encodeCertificateCredentials({}, {}, std::vector<Bytes>{{1}}, std::nullopt); }),
        EDEADLK);
    // The thread check also comes before the ENOTSUP that this function gives elsewhere.
    EXPECT_EQ(posixCodeOf([] { envelope::encodeHiddenFactors({}); }), EDEADLK);
}

}  // namespace
}  // namespace tessarine
