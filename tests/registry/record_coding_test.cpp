/*
 * Fixes the JSON text of the hand-over records from several sides. Values are encoded, decoded and
 * encoded again; the directly written text is compared with what nlohmann::ordered_json produces;
 * a Python script reads the same text from files; and single values are swapped for hostile or
 * borderline literals to see which ones decoding refuses. The builders at the top supply records
 * with their optionals filled and with integers near the 64-bit limit, so that a reader passing
 * numbers through a double would be noticed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "registry/hand_over_records.h"
#include "tests/registry/registry_test_support.h"

namespace tessarine {
namespace {

using namespace registrytest;

// 2023-11-14 22:13:20.25 UTC.
constexpr double kKnownUnixTime = 1'700'000'000.25;

// Both optional strings are set here, and callers reset them when they need the absent form. The
// inode is 2^64 - 1, which fits neither a signed 64-bit integer nor, exactly, a double. The expiry
// is 300 seconds after creation, 22:18:20.25, which the Python test expects literally.
SectorProbeRegistration fullRegistration() {
    SectorProbeRegistration r = sampleRegistration(3);
    r.createdAt = ReferenceDate::fromUnix(kKnownUnixTime);
    r.expiresAt = r.createdAt.adding(300);
    r.sourceInode = std::numeric_limits<uint64_t>::max();
    r.nativeMountBaseName = "Caf\xC3\xA9 Storage";
    r.ownedBusyMark = "M:host";
    return r;
}

SectorProbeBlockIdentity blockIdentity() {
    // This entry id is 18446744073709551614, one below the unsigned maximum and outside the signed
    // range.
    return {"loop7", 0xFFFF'FFFF'FFFF'FFFEull, *Uuid::parse("99999999-8888-4777-8666-555555555555")};
}

SectorProbeWorkerReceipt fullReceipt() {
    SectorProbeWorkerReceipt receipt = sampleReceipt(3);
    receipt.registration = fullRegistration();
    return receipt;
}

// Each record type with every optional present, then with every optional
// absent, and the keys that must then be missing from the text.
template <class Record>
void expectRoundTrip(const Record& record, const std::vector<std::string>& absentKeys = {}) {
    // Comparing the values alone would not be enough, because record equality treats canonically
    // equivalent strings as equal. Encoding again and comparing the text also catches a decoder
    // that changes the bytes of a name.
    const std::string text = record.encode();
    SCOPED_TRACE(text.substr(0, 300));
    const Record decoded = Record::decode(text);
    EXPECT_TRUE(decoded == record);
    EXPECT_EQ(decoded.encode(), text);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The search includes the quotes around the key, so an absent optional has to be left out of
    // the text altogether; writing it as null would fail here.
    for (const auto& key : absentKeys) EXPECT_EQ(text.find("\"" + key + "\""), std::string::npos) << key;
}

TEST(HandOverRecordCoding, EveryRecordRoundTripsWithOptionalsPresentAndAbsent) {
    SectorProbeRegistration registration = fullRegistration();
    expectRoundTrip(registration);
    registration.nativeMountBaseName.reset();
    registration.ownedBusyMark.reset();
    expectRoundTrip(registration, {"nativeMountBaseName", "ownedBusyMark"});

    expectRoundTrip(blockIdentity());
    expectRoundTrip(SectorProbeBlockBinding{1, blockIdentity(), fullRegistration()});
    expectRoundTrip(SectorProbeBlockBinding{1, blockIdentity(), registration});
    expectRoundTrip(sampleWorker());

    SectorProbeWorkerReceipt receipt = fullReceipt();
    expectRoundTrip(receipt);
    // The same receipt without its claimID, under version 1, is reused below inside a write
    // failure, so the nested form is covered with and without the optional.
    receipt.version = 1;
    receipt.claimID.reset();
    expectRoundTrip(receipt, {"claimID"});

    expectRoundTrip(SectorProbeWriteFailure{fullReceipt(), EIO});
    expectRoundTrip(SectorProbeWriteFailure{receipt, -1});
    expectRoundTrip(SectorProbeRegistry::ReaderOrigin{fullRegistration(), pattern(1000)});
    expectRoundTrip(SectorProbeRegistry::ReaderOrigin{registration, {}});

    expectRoundTrip(ContainerRegistration{"Volume", "", "6F1C2A3B-4D5E-4F60-8172-839405A6B7C8", 1});
    expectRoundTrip(ContainerRegistration{"Volume", "p\xC3\xA4ss word", std::nullopt, std::nullopt},
                    {"credentialToken", "credentialVersion"});
}

// The claim's records are written without a document; their text must be
// the document's, byte for byte, since stored records are compared as text.
template <class Record>
std::string documentText(const Record& record) {
    // An ordered document keeps keys in the order to_json adds them, whereas plain nlohmann::json
    // would sort them by name and the texts could not match. dump() without arguments writes no
    // spaces or line breaks.
    nlohmann::ordered_json json;
    to_json(json, record);
    return json.dump();
}

TEST(HandOverRecordCoding, DirectlyWrittenRecordsAreTheDocumentsText) {
    std::vector<SectorProbeRegistration> registrations = {fullRegistration(), sampleRegistration(1),
                                                          SectorProbeRegistration{}};
    // The values chosen here are ones a hand-written encoder easily gets wrong: integer extremes,
    // an empty geometry, a string holding a quote, a backslash, control characters and a four-byte
    // UTF-8 character, and a mark that is present but empty and so differs from an absent one.
    SectorProbeRegistration odd = fullRegistration();
    odd.version = std::numeric_limits<int64_t>::min();
    odd.owner = std::numeric_limits<uint32_t>::max();
    odd.sourceDevice = 0;
    odd.readOnly = true;
    odd.headerDigest = pattern(33);
    odd.geometry.clear();
    odd.createdAt = ReferenceDate{-0.1};
    odd.expiresAt = ReferenceDate{1e300};
    odd.nativeMountBaseName = "quote \" back\\slash \x01 tab\t \xF0\x9F\x92\xBE";
    odd.ownedBusyMark = "";
    registrations.push_back(odd);
    // Number formatting has to match the library's in detail: 5.0 keeps its fraction as 5.0, 1e-7
    // is written 1e-07, and NaN and infinity, which JSON cannot express, become null.
    for (const double seconds :
         {0.0, 5.0, 1e-7, 123456789.123456789, 1.0 / 3.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        odd.createdAt = ReferenceDate{seconds};
        registrations.push_back(odd);
    }
    for (const auto& registration : registrations) {
        EXPECT_EQ(registration.encode(), documentText(registration));
        SectorProbeWorkerReceipt receipt = fullReceipt();
        receipt.registration = registration;
        EXPECT_EQ(receipt.encode(), documentText(receipt));
        // Encoding does not validate, so a receipt with version -1 and no claimID still has to
        // produce the document's text.
        receipt.claimID.reset();
        receipt.version = -1;
        EXPECT_EQ(receipt.encode(), documentText(receipt));
    }
    SectorProbeWorkerIdentity worker = sampleWorker();
    EXPECT_EQ(worker.encode(), documentText(worker));
    worker.processID = std::numeric_limits<int32_t>::min();
    worker.startedSeconds = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(worker.encode(), documentText(worker));

    // Text that is no UTF-8 is refused as the document refuses it.
    odd.nativeMountBaseName = "\xC3";
    EXPECT_THROW(odd.encode(), nlohmann::json::type_error);
}

// A set makes the comparison independent of the order in which the script prints its lines, and
// repeated lines collapse into one.
std::set<std::string> linesOf(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.insert(line);
    return lines;
}

// A round trip alone would not notice an encoder and decoder that share the same mistake, so a
// separate JSON reader interprets the text. Each record goes into its own file and is passed as
// name=path; the script's output is then searched for exact lines.
TEST(HandOverRecordCoding, PythonReadsThePartKeysValuesAndReferenceDates) {
    ScratchFolder folder;
    const SectorProbeWriteFailure failure{fullReceipt(), EROFS};
    SectorProbeWorkerReceipt version1 = fullReceipt();
    // The receipt sent on its own loses its claimID, while the one inside the failure keeps it.
    // That lets the checks below expect the key under one name and its absence under the other.
    version1.claimID.reset();
    const std::vector<std::pair<std::string, std::string>> records = {
        {"SectorProbeRegistration", fullRegistration().encode()},
        {"SectorProbeBlockIdentity", blockIdentity().encode()},
        {"SectorProbeBlockBinding", SectorProbeBlockBinding{1, blockIdentity(), fullRegistration()}.encode()},
        {"SectorProbeWorkerIdentity", sampleWorker().encode()},
        {"SectorProbeWorkerReceipt", version1.encode()},
        {"SectorProbeWriteFailure", failure.encode()},
        {"ReaderOrigin", SectorProbeRegistry::ReaderOrigin{fullRegistration(), bytesOf("{\"v\":1}")}.encode()},
        {"ContainerRegistration", ContainerRegistration{"Vol", "", "TOKEN", 1}.encode()},
    };
    std::vector<std::string> arguments = {"python3", sourceFile("tests/registry/read_records.py")};
    for (const auto& [name, text] : records) arguments.push_back(name + "=" + folder.write(name + ".json", text));
    int status = 0;
    const std::string output = runProgram(arguments, &status);
    ASSERT_EQ(status, 0) << output;
    const auto lines = linesOf(output);

    const std::string nested = "SectorProbeWriteFailure.worker.registration.";
    for (const std::string& expected : {
             nested + "createdAt=2023-11-14T22:13:20.250000+00:00",
             nested + "expiresAt=2023-11-14T22:18:20.250000+00:00",
             nested + "sourceInode=18446744073709551615",
             nested + "sourceDevice=" + std::to_string(0x0000'0103'0000'0007ull),
             nested + "owner=" + std::to_string(getuid()),
             nested + "requestID=6F1C2A3B-4D5E-4F60-8172-839405A6B7C8",
             nested + "headerDigest=" +
                 [] {
                     std::string hex;
                     // Each byte becomes two lower-case hex digits, high half first, so 0x7b gives
                     // "7b". The pattern arguments must stay in step with the digest that
                     // sampleRegistration builds.
                     for (uint8_t byte : pattern(32, 7))
                         hex += "0123456789abcdef"[byte >> 4], hex += "0123456789abcdef"[byte & 15];
                     return hex;
                 }(),
             nested + "nativeMountBaseName=Caf\xC3\xA9 Storage",
             nested + "readOnly=false",
             std::string("SectorProbeWriteFailure.code=") + std::to_string(EROFS),
             std::string("SectorProbeWriteFailure.worker.worker.startedSeconds=1700000000"),
             std::string("SectorProbeWriteFailure.worker.claimID=ABCDEF01-2345-4678-89AB-CDEF01234567"),
             std::string("SectorProbeBlockBinding.identity.registryEntryID=18446744073709551614"),
             std::string("SectorProbeBlockBinding.identity.bsdName=loop7"),
             std::string("ReaderOrigin.capability=7b2276223a317d"),
             std::string("ContainerRegistration.credentialVersion=1"),
         })
        EXPECT_TRUE(lines.count(expected)) << expected << "\n" << output;
    EXPECT_FALSE(lines.count("SectorProbeWorkerReceipt.claimID"));
}

// A record's text with the value at a JSON pointer replaced by a literal.
std::string withLiteral(const std::string& text, const std::string& pointer, const std::string& literal) {
    // The literal is put in as text, because a JSON value would not preserve it:
    // 18446744073709551616 would turn into a floating-point number and 1e3 would be written back
    // differently. A marker string holds the place during dump(), then its 11 characters and two
    // quotes, 13 in all, are replaced. The marker must not occur in the record itself.
    auto json = nlohmann::ordered_json::parse(text);
    json[nlohmann::ordered_json::json_pointer(pointer)] = "@@literal@@";
    std::string out = json.dump();
    out.replace(out.find("\"@@literal@@\""), 13, literal);
    return out;
}

// Only RecordDecodingError counts as a refusal; another exception type escapes and fails the test,
// so decoders have to translate the JSON library's errors. The record name must match one of the
// lines below, since an unmatched name decodes nothing and returns true.
bool decodes(const std::string& record, const std::string& text) {
    try {
        if (record == "registration") SectorProbeRegistration::decode(text);
        if (record == "worker") SectorProbeWorkerIdentity::decode(text);
        if (record == "receipt") SectorProbeWorkerReceipt::decode(text);
        if (record == "failure") SectorProbeWriteFailure::decode(text);
        if (record == "binding") SectorProbeBlockBinding::decode(text);
        if (record == "origin") SectorProbeRegistry::ReaderOrigin::decode(text);
        if (record == "container") ContainerRegistration::decode(text);
        return true;
    } catch (const RecordDecodingError&) {
        return false;
    }
}

TEST(HandOverRecordCoding, IntegersAreCheckedAgainstTheirWidthAndSign) {
    // These texts decode as they stand, so a refusal in the table can only come from the one value
    // that was replaced.
    const std::map<std::string, std::string> texts = {
        {"registration", fullRegistration().encode()},
        {"worker", sampleWorker().encode()},
        {"receipt", fullReceipt().encode()},
        {"failure", SectorProbeWriteFailure{fullReceipt(), EIO}.encode()},
        {"binding", SectorProbeBlockBinding{1, blockIdentity(), fullRegistration()}.encode()},
        {"origin", SectorProbeRegistry::ReaderOrigin{fullRegistration(), pattern(4)}.encode()},
        {"container", ContainerRegistration{"n", "", "t", 1}.encode()},
    };
    struct Case {
        const char* record;
        const char* pointer;
        // Raw JSON, placed in the text as it is; a string value therefore carries its own escaped
        // quotes.
        const char* literal;
        bool decodes;
    };
    // Limits are tried on both sides: owner takes 4294967295 but not 4294967296. Integer fields
    // refuse 1.0 and 1e3 although both are whole, while a date accepts an integer. Null passes for
    // optional fields and fails for required ones. Base64 must be padded and canonical: "AAE=" is
    // the bytes 0 and 1, but "AAF=" sets one of the two unused low bits, and "AA-_" uses the URL
    // alphabet. A two-byte digest decodes, since its length is a matter for validation.
    const Case cases[] = {
        {"registration", "/owner", "4294967296", false},
        {"registration", "/owner", "4294967295", true},
        {"registration", "/owner", "-1", false},
        {"registration", "/owner", "1.0", false},
        {"registration", "/owner", "1e3", false},
        {"registration", "/owner", "\"7\"", false},
        {"registration", "/version", "3.5", false},
        {"registration", "/version", "-9223372036854775808", true},
        {"registration", "/version", "9223372036854775808", false},
        {"registration", "/sourceLength", "18446744073709551616", false},
        {"registration", "/sourceLength", "18446744073709551615", true},
        {"registration", "/sourceDevice", "-1", false},
        {"registration", "/logicalSize", "4.194304e6", false},
        {"registration", "/readOnly", "1", false},
        {"registration", "/readOnly", "null", false},
        {"registration", "/createdAt", "\"2023-11-14\"", false},
        {"registration", "/createdAt", "721692800", true},
        {"registration", "/headerDigest", "\"AAE=\"", true},
        {"registration", "/headerDigest", "\"AAE\"", false},
        {"registration", "/headerDigest", "\"AAF=\"", false},
        {"registration", "/headerDigest", "\"AA-_\"", false},
        {"registration", "/headerDigest", "7", false},
        {"registration", "/requestID", "\"6f1c2a3b-4d5e-4f60-8172-839405a6b7c8\"", true},
        {"registration", "/requestID", "\"6F1C2A3B4D5E4F608172839405A6B7C8\"", false},
        {"registration", "/nativeMountBaseName", "null", true},
        {"registration", "/ownedBusyMark", "7", false},
        {"worker", "/processID", "2147483648", false},
        {"worker", "/processID", "2147483647", true},
        {"worker", "/processID", "-2147483649", false},
        {"worker", "/startedSeconds", "18446744073709551615", true},
        {"worker", "/startedMicroseconds", "-1", false},
        {"failure", "/code", "2147483648", false},
        {"failure", "/code", "-2147483648", true},
        {"failure", "/worker/worker/owner", "4294967296", false},
        {"failure", "/worker/registration/owner", "4294967296", false},
        {"receipt", "/claimID", "null", true},
        {"receipt", "/claimID", "\"claim\"", false},
        {"binding", "/identity/registryEntryID", "18446744073709551616", false},
        {"binding", "/identity", "\"loop7\"", false},
        {"binding", "/registration", "null", false},
        {"origin", "/capability", "\"\"", true},
        {"container", "/credentialVersion", "1.5", false},
        {"container", "/credentialVersion", "null", true},
        {"container", "/password", "null", false},
    };
    for (const Case& c : cases) {
        const std::string text = withLiteral(texts.at(c.record), c.pointer, c.literal);
        EXPECT_EQ(decodes(c.record, text), c.decodes) << c.record << c.pointer << " = " << c.literal;
    }
}

TEST(HandOverRecordCoding, ExactValuesCaseAndAbsenceSurviveDecoding) {
    // Three edits are stacked on one text, so a single decoding has to cope with the largest
    // length, a lower-case UUID and an explicit null.
    std::string text = withLiteral(fullRegistration().encode(), "/sourceLength", "18446744073709551615");
    text = withLiteral(text, "/requestID", "\"6f1c2a3b-4d5e-4f60-8172-839405a6b7c8\"");
    text = withLiteral(text, "/nativeMountBaseName", "null");
    const auto decoded = SectorProbeRegistration::decode(text);
    EXPECT_EQ(decoded.sourceLength, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(decoded.requestID.text(), "6F1C2A3B-4D5E-4F60-8172-839405A6B7C8");
    EXPECT_FALSE(decoded.nativeMountBaseName.has_value());
    // Encoding normalises what was read: the UUID comes out in upper case and the null is dropped
    // instead of being written back, while the length keeps all its digits.
    const std::string again = decoded.encode();
    EXPECT_NE(again.find("\"sourceLength\":18446744073709551615"), std::string::npos);
    EXPECT_NE(again.find("\"requestID\":\"6F1C2A3B-4D5E-4F60-8172-839405A6B7C8\""), std::string::npos);
    EXPECT_EQ(again.find("nativeMountBaseName"), std::string::npos);

    // A later writer's extra keys are ignored; broken or non-object text is not a record.
    const auto container = ContainerRegistration::decode(
        R"({"future":{"a":[1,2,null]},"name":"V","password":"","credentialToken":"T","credentialVersion":1,"z":0})");
    EXPECT_TRUE((container == ContainerRegistration{"V", "", "T", 1}));
    // In turn: no text, the wrong top-level types, a cut-off object, a missing required key, an
    // escaped lone surrogate, and a raw byte that is not valid UTF-8.
    for (const char* bad : {"", "[]", "null", "{", R"({"name":"V"})", R"({"name":"V","password":"\udc00"})",
                            "{\"name\":\"\xC3\",\"password\":\"\"}"})
        EXPECT_FALSE(decodes("container", bad)) << bad;
    // Nesting this deep could exhaust the stack of a recursive parser or destructor; here it has
    // to end as an ordinary decoding error.
    EXPECT_FALSE(decodes("container", std::string(100000, '[') + std::string(100000, ']')));
}

}  // namespace
}  // namespace tessarine
