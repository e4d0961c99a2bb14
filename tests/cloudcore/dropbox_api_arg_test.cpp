/*
 * Checks how JSON text becomes a Dropbox-API-Arg header in pure ASCII. The first two tests call
 * the conversion directly and compare it with literals, the JSON library and Python. The fixture
 * tests then send headers to the fake server, once through the client and once with the header
 * swapped by hand, to show that the fake itself reads and refuses arguments properly.
 */
#include <gtest/gtest.h>

#include "base/values/hex.h"
#include "cloudcore/providers/dropbox_api_arg.h"
#include "tests/cloudcore/dropbox_test_fixture.h"
#include "tests/support/shell_command.h"

namespace tessarine {
namespace {

// Python's verdict: the header is ASCII and json.loads reads it as the same value as the UTF-8 JSON.
std::string pythonReadsDropboxArgAsTheSameValue(const std::string& header, const std::string& json) {
    return testing::run("python3 -c \"import json; h = bytes.fromhex('" + lowerHex(header) + "'); j = bytes.fromhex('" +
                        lowerHex(json) +
                        "').decode(); print(h.isascii() and json.loads(h.decode('ascii')) == json.loads(j))\"");
}

TEST(DropboxAPIArgTest, EscapesEverythingAboveASCIIAndDelete) {
    const struct {
        const char* name;
        nlohmann::json argument;
        std::string header;
    } rows[] = {
        {"ASCII unchanged", {{"path", "/Vault/a b.tvc"}}, R"({"path":"/Vault/a b.tvc"})"},
        {"quotes and backslashes stay the writer's", {{"path", "a\"b\\c"}}, R"({"path":"a\"b\\c"})"},
        {"control characters stay the writer's", {{"path", "a\tb"}}, R"({"path":"a\tb"})"},
        {"e acute", {{"path", "/caf\u00e9"}}, R"({"path":"/caf\u00e9"})"},
        {"last of the BMP", {{"path", "\uffff"}}, R"({"path":"\uffff"})"},
        {"grinning face as surrogates", {{"path", "\U0001F600"}}, R"({"path":"\ud83d\ude00"})"},
        {"last scalar", {{"path", "\U0010FFFF"}}, R"({"path":"\udbff\udfff"})"},
        {"delete", {{"path", "a\x7f"}}, R"({"path":"a\u007f"})"},
        {"non-ASCII member name", {{"\u00fc", 1}}, R"({"\u00fc":1})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // dump() escapes quotes, backslashes and control characters but leaves DEL and UTF-8 bytes
        // as they are, so those are left for the header conversion.
        const std::string json = row.argument.dump();
        const std::string header = dropboxAPIArgHeaderValue(json);
        EXPECT_EQ(header, row.header);
        EXPECT_EQ(nlohmann::json::parse(header), row.argument);
        EXPECT_EQ(pythonReadsDropboxArgAsTheSameValue(header, json), "True\n");
    }
}

TEST(DropboxAPIArgTest, BytesThatAreNoUTF8BecomeTheReplacementCharacter) {
    const struct {
        const char* name;
        std::string text;
        std::string header;
    } rows[] = {
        {"lone continuation byte", "a\x80z", "a\\ufffdz"},
        {"truncated sequence", "a\xe2\x82", "a\\ufffd"},
        {"overlong slash", "\xc0\xaf", "\\ufffd"},
        {"encoded surrogate", "\xed\xa0\x80", "\\ufffd"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string header = dropboxAPIArgHeaderValue(row.text);
        EXPECT_EQ(header, row.header);
    }
}

using DropboxAPIArgOverTheFakeTest = testing::DropboxClientFixture;

TEST_F(DropboxAPIArgOverTheFakeTest, TheFakeReadsTheHeaderAsTheArgument) {
    for (const std::string revision : {"r\u00e9v", "r\U0001F600", "r\x7f", "plain"}) {
        SCOPED_TRACE(revision);
        // The hex in the identifier keeps it ASCII and distinct, so the revision is the part that
        // carries the unusual characters.
        fake.addFile("f-" + lowerHex(revision), revision, "abc");
        EXPECT_EQ(client.readRevision(revision, 3, 1, 2, {}), (CloudBytes{'b', 'c'}));
        // back() on an empty list is undefined, so the test has to stop here if no download was
        // recorded.
        ASSERT_FALSE(fake.downloadArguments().empty());
        EXPECT_EQ(fake.downloadArguments().back(), (nlohmann::json{{"path", "rev:" + revision}}));
    }
}

TEST_F(DropboxAPIArgOverTheFakeTest, TheFakeRefusesAnArgumentThatIsNotASCIIOrNotJSON) {
    // The revision exists, so a refusal below comes from the argument and not from a missing file.
    fake.addFile("a", "r1", "abc");
    const struct {
        const char* name;
        std::string header;
    } rows[] = {
        {"raw UTF-8", "{\"path\":\"rev:r1\xc3\xa9\"}"},
        {"not JSON", "path=rev:r1"},
        {"JSON but no object", "[\"rev:r1\"]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The request starts out valid and loses just its argument header, and it goes straight to
        // the transport so that the bare status can be read. The name comparison below is
        // case-sensitive: if the client spelled the header differently, nothing would be replaced.
        CloudHTTPRequest request = client.makeRangedDownloadRequest("OLD", 0, 2, R"({"path":"rev:r1"})");
        for (auto& [name, value] : request.headers) {
            if (name == "Dropbox-API-Arg") value = row.header;
        }
        EXPECT_EQ(http->data(request, {}).response.status, 400);
    }
}

}  // namespace
}  // namespace tessarine
