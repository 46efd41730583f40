// The request parser on its own: limits at their exact boundaries and the
// accepted forms of header names and values. The check order and every status
// over real connections are in ReceiverTest.
#include "velmora/ingest/HTTPPeer.h"
#include "IngestTestSupport.h"

#include <gtest/gtest.h>

namespace velmora::ingest {
namespace {

using test::kToken;

RequestOutcome parse(const std::string& bytes, const std::string& token = kToken) {
    return parseRequest(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), token);
}

const std::string kBody = test::packet({1, -1, 300});

// A valid upload whose header block, terminator included, is exactly `size` bytes.
std::string uploadWithHeaderSize(std::size_t size) {
    std::string base = test::request(
        {"Authorization: Bearer " + kToken, "Content-Length: " + std::to_string(kBody.size()), "X-Pad: "}, "");
    return test::request({"Authorization: Bearer " + kToken, "Content-Length: " + std::to_string(kBody.size()),
                          "X-Pad: " + std::string(size - base.size(), 'p')},
                         kBody);
}

TEST(HTTPParser, HeaderLimitBoundaries) {
    EXPECT_EQ(parse(uploadWithHeaderSize(4096)).status, 200);
    EXPECT_EQ(parse(uploadWithHeaderSize(4097)).status, 400);

    // Without a terminator: wait up to 4096 bytes, reject past them.
    const std::string open = "POST /audio HTTP/1.1\r\nX-Pad: " + std::string(5000, 'p');
    EXPECT_FALSE(parse(open.substr(0, 4096)).complete);
    EXPECT_EQ(parse(open.substr(0, 4097)).status, 431);
    // A terminator anywhere in the buffer decides, even far past the limit.
    EXPECT_EQ(parse(open + "\r\n\r\n").status, 400);
}

TEST(HTTPParser, ContentLengthForms) {
    struct Case {
        std::string value;
        int status;  // 0: waits for the body
    } cases[] = {
        {"14", 200},
        {"014", 200},
        {"  14\t", 200},
        {"14 ", 200},
        {"0000000000000000000000014", 200},  // leading zeros do not overflow
        // Digits only: a sign, inner spaces or another base are no length.
        {"+14", 400},
        {"+16008", 400},
        {"++14", 400},
        {"-14", 400},
        {"-0", 400},
        {"+", 400},
        {"", 400},
        {"1 4", 400},
        {"1\t4", 400},
        {"0x0e", 400},
        {"0e", 400},
        {"14.0", 400},
        {"1e3", 400},
        {"\xD9\xA1\xD9\xA4", 400},  // "14" in Arabic-Indic digits
        {"9", 400},
        {"10", 422},
        {"16008", 0},
        {"16009", 400},
        {"9223372036854775807", 400},
        {"9223372036854775808", 400},
        {"-9223372036854775808", 400},
        {"99999999999999999999999", 400},
    };
    for (const auto& c : cases) {
        const auto outcome =
            parse(test::request({"Authorization: Bearer " + kToken, "Content-Length:" + c.value}, kBody));
        if (c.status == 0)
            EXPECT_FALSE(outcome.complete) << "'" << c.value << "'";
        else
            EXPECT_EQ(outcome.status, c.status) << "'" << c.value << "'";
    }
}

TEST(HTTPParser, HeaderNamesAndValues) {
    const std::string length = "Content-Length: " + std::to_string(kBody.size());
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        int status;
    } cases[] = {
        {"capitalised name", {"AUTHORIZATION: Bearer " + kToken, length}, 200},
        {"value padded with spaces and tabs", {"Authorization: \t Bearer " + kToken + " \t", length}, 200},
        {"no space after colon", {"Authorization:Bearer " + kToken, length}, 200},
        {"colons in other values", {"Host: [::1]:8439", "Authorization: Bearer " + kToken, length}, 200},
        {"empty header value", {"X-Empty:", "Authorization: Bearer " + kToken, length}, 200},
        {"lower-case prefix", {"Authorization: bearer " + kToken, length}, 401},
        {"two spaces after prefix", {"Authorization: Bearer  " + kToken, length}, 401},
        {"token in capitals", {"Authorization: Bearer 0A1B2C3D4E5F", length}, 401},
        {"token with extra character", {"Authorization: Bearer " + kToken + "0", length}, 401},
        {"token missing last character", {"Authorization: Bearer " + kToken.substr(0, 11), length}, 401},
        {"prefix only", {"Authorization: Bearer", length}, 401},
        {"space before colon", {"Authorization : Bearer " + kToken, length}, 401},
        {"duplicate in other case", {"Authorization: Bearer " + kToken, length, "content-LENGTH: 14"}, 400},
        {"duplicate unknown name", {"X-A: 1", "x-a: 2", "Authorization: Bearer " + kToken, length}, 400},
        {"non-ASCII names differing in case are one name",
         {"X-\xC3\x84: 1", "x-\xC3\xA4: 2", "Authorization: Bearer " + kToken, length},
         400},
        {"dotted capital I is not a plain i", {"AUTHOR\xC4\xB0ZATION: Bearer " + kToken, length}, 401},
        {"blank line ends the header block early", {"Authorization: Bearer " + kToken, "", length}, 400},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(test::request(c.headers, kBody)).status, c.status) << c.name;
}

TEST(HTTPParser, HeaderBlockMustBeValidUTF8) {
    struct Case {
        const char* name;
        std::string value;
        int status;
    } cases[] = {
        {"two-byte character", "caf\xC3\xA9", 200}, {"four-byte character", "\xF0\x9F\x8E\xA4", 200},
        {"lone continuation byte", "\x80", 400},    {"overlong slash", "\xC0\xAF", 400},
        {"surrogate", "\xED\xA0\x80", 400},         {"beyond U+10FFFF", "\xF4\x90\x80\x80", 400},
        {"truncated sequence", "\xE2\x82", 400},    {"byte FF", "\xFF", 400},
    };
    // Each value at every offset within eight bytes, as the check may take
    // ASCII runs a word at a time.
    for (const auto& c : cases) {
        for (std::size_t shift = 0; shift < 8; ++shift) {
            const std::string bytes =
                test::request({"X-Name: " + std::string(shift, 'a') + c.value, "Authorization: Bearer " + kToken,
                               "Content-Length: " + std::to_string(kBody.size())},
                              kBody);
            EXPECT_EQ(parse(bytes).status, c.status) << c.name << ", shifted by " << shift;
        }
    }
    // The body is binary and never checked as text.
    EXPECT_EQ(parse(test::upload(test::packet({-1, -128, 0x7FFF}))).status, 200);
}

TEST(HTTPParser, AcceptedRequestReportsItsLengthAndSamples) {
    const std::string first = test::upload(kBody);
    const auto outcome = parse(first + "POST /aud");
    ASSERT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.length, first.size());
    EXPECT_EQ(outcome.samples, (std::vector<float>{1 / 32768.0f, -1 / 32768.0f, 300 / 32768.0f}));
    // Missing the last body byte: wait.
    EXPECT_FALSE(parse(first.substr(0, first.size() - 1)).complete);
}

TEST(HTTPParser, EmptyTokenNeverAuthorises) {
    EXPECT_EQ(parse(test::upload(kBody, ""), "").status, 401);
    EXPECT_FALSE(authorizationMatches("Bearer", ""));
    EXPECT_TRUE(authorizationMatches("Bearer ", ""));
    EXPECT_TRUE(authorizationMatches("Bearer abc", "abc"));
    EXPECT_FALSE(authorizationMatches("Bearer abd", "abc"));
    EXPECT_FALSE(authorizationMatches("Bearer ab", "abc"));
    EXPECT_FALSE(authorizationMatches("", "abc"));
}

// The longest token a receiver can accept, in the shortest header block that
// carries it; one character more and no header block can.
TEST(HTTPParser, LongestAcceptableToken) {
    const auto shortest = [](const std::string& token) {
        return test::request({"Authorization:Bearer " + token, "Content-Length:10"}, test::packet({42}));
    };
    const std::string longest(HTTPLimits::maxTokenLength, 'k');
    EXPECT_EQ(parse(shortest(longest), longest).status, 200);
    const std::string tooLong = longest + "k";
    EXPECT_EQ(parse(shortest(tooLong), tooLong).status, 400);
}

TEST(HTTPParser, ResponseBytes) {
    EXPECT_EQ(formatResponse(200), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
    for (int status : {400, 401, 404, 413, 422, 431})
        EXPECT_EQ(formatResponse(status),
                  "HTTP/1.1 " + std::to_string(status) + " Rejected\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace velmora::ingest
