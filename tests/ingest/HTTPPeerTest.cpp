// The connection state machine over a scripted transport: exact read sizes
// and boundaries that a real socket cannot be made to produce on demand.
#include <gtest/gtest.h>

#include <deque>

#include "IngestTestSupport.h"
#include "velmora/ingest/HTTPPeer.h"

namespace velmora {
namespace {

using test::kToken;

// Records what the peer asks of its transport; the test completes it.
struct ScriptedConnection final : PeerConnection {
    struct Log {
        std::optional<ReadCompletion> read;
        std::size_t readSize = 0;
        std::optional<SendCompletion> send;
        std::vector<std::string> sent;
        int cancels = 0;
        int outstandingMax = 0;
    };
    explicit ScriptedConnection(std::shared_ptr<Log> log) : log(std::move(log)) {}

    void receive(std::size_t maxLength, ReadCompletion completion) override {
        log->read = std::move(completion);
        log->readSize = maxLength;
        note();
    }
    void send(std::string message, SendCompletion completion) override {
        log->sent.push_back(std::move(message));
        log->send = std::move(completion);
        note();
    }
    void cancel() override { ++log->cancels; }
    void note() { log->outstandingMax = std::max(log->outstandingMax, int(log->read.has_value()) + int(log->send.has_value())); }

    std::shared_ptr<Log> log;
};

struct PeerFixture : ::testing::Test {
    void SetUp() override { makePeer(); }

    void makePeer() {
        log = std::make_shared<ScriptedConnection::Log>();
        delivered.clear();
        sentWhenDelivered.clear();
        closes = 0;
        peer = std::make_shared<HTTPPeer>(std::make_unique<ScriptedConnection>(log), kToken);
        peer->onSamples = [this](std::vector<float> s) {
            delivered.push_back(std::move(s));
            sentWhenDelivered.push_back(log->sent.size());
        };
        peer->onClose = [this] { ++closes; };
        peer->start();
    }

    // Completes the outstanding read with `bytes`.
    void read(const std::string& bytes, bool endOfStream = false, std::error_code error = {}) {
        ASSERT_TRUE(log->read.has_value()) << "no read outstanding";
        auto completion = std::move(*log->read);
        log->read.reset();
        completion(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), endOfStream, error);
    }
    void sendDone(std::error_code error = {}) {
        ASSERT_TRUE(log->send.has_value()) << "no send outstanding";
        auto completion = std::move(*log->send);
        log->send.reset();
        completion(error);
    }

    std::shared_ptr<ScriptedConnection::Log> log = std::make_shared<ScriptedConnection::Log>();
    std::shared_ptr<HTTPPeer> peer;
    std::vector<std::vector<float>> delivered;
    std::vector<std::size_t> sentWhenDelivered;
    int closes = 0;
};

const std::string kBody = test::packet({5, 6});
const std::string kUpload = test::upload(kBody);
const std::error_code kReset = std::make_error_code(std::errc::connection_reset);

TEST_F(PeerFixture, ServesOneRequestAtATimeAndKeepsTheConnection) {
    EXPECT_EQ(log->readSize, 20000u);
    read(kUpload + kUpload);  // two pipelined requests in one read
    ASSERT_EQ(log->sent.size(), 1u);
    EXPECT_EQ(log->sent[0], test::response(200));
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(sentWhenDelivered[0], 0u);  // samples before the response
    EXPECT_FALSE(log->read.has_value());
    sendDone();
    ASSERT_EQ(log->sent.size(), 2u);  // the buffered second request, without another read
    EXPECT_EQ(delivered.size(), 2u);
    sendDone();
    EXPECT_TRUE(log->read.has_value());
    EXPECT_EQ(log->outstandingMax, 1);
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(log->cancels, 0);
    EXPECT_EQ(peer->bufferedBytes(), 0u);
}

TEST_F(PeerFixture, BufferLimitIsCheckedAfterEachRead) {
    // A complete header announcing a maximal body, part of it, then a second
    // read that brings the buffer to the given size. At the limit the buffer
    // is still parsed (the garbage body gives 422); one byte more is 413.
    const std::string head = test::request({"Authorization: Bearer " + kToken, "Content-Length: 16008"}, "");
    for (const auto& [total, status] : {std::pair{24000u, 422}, std::pair{24001u, 413}}) {
        makePeer();
        read(head + std::string(10000, 'x'));
        EXPECT_TRUE(log->sent.empty());
        read(std::string(total - head.size() - 10000, 'y'));
        ASSERT_EQ(log->sent.size(), 1u) << total;
        EXPECT_EQ(log->sent[0], test::response(status)) << total;
        EXPECT_FALSE(log->read.has_value());
        sendDone();
        EXPECT_EQ(closes, 1);
        EXPECT_GE(log->cancels, 1);
        EXPECT_FALSE(log->read.has_value());
    }
}

TEST_F(PeerFixture, RejectionClosesAfterTheSendEvenWhenTheSendFails) {
    read(test::request({}, "", "GET / HTTP/1.1"));
    ASSERT_EQ(log->sent.size(), 1u);
    EXPECT_EQ(log->sent[0], test::response(404));
    sendDone(kReset);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(delivered.empty());
}

TEST_F(PeerFixture, FailedSendOfA200Closes) {
    read(kUpload);
    sendDone(kReset);
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(log->read.has_value());
}

TEST_F(PeerFixture, ReadErrorDiscardsBytesThatCameWithIt) {
    read(kUpload, false, kReset);
    EXPECT_TRUE(log->sent.empty());
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(closes, 1);
    EXPECT_GE(log->cancels, 1);
}

TEST_F(PeerFixture, EndOfStreamAfterACompleteRequestStillAnswers) {
    read(kUpload, true);  // data and end of stream together
    ASSERT_EQ(log->sent.size(), 1u);
    EXPECT_EQ(log->sent[0], test::response(200));
    EXPECT_EQ(closes, 0);
    sendDone();
    read("", true);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(PeerFixture, EndOfStreamWithAPartialRequestClosesSilently) {
    read(kUpload.substr(0, kUpload.size() - 1));
    read("", true);
    EXPECT_TRUE(log->sent.empty());
    EXPECT_EQ(closes, 1);
}

TEST_F(PeerFixture, OneByteReadsAndActivity) {
    const auto before = peer->lastActivity();
    read("");  // an empty read is no activity
    EXPECT_EQ(peer->lastActivity(), before);
    for (const char c : kUpload) read(std::string(1, c));
    ASSERT_EQ(log->sent.size(), 1u);
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_GE(peer->lastActivity(), before);
}

TEST_F(PeerFixture, CloseTellsOnceAndLateCompletionsAreHarmless) {
    read(test::request({}, "", "GET / HTTP/1.1"));
    peer->close();  // the receiver closes it while the 404 is still being sent
    EXPECT_EQ(closes, 1);
    sendDone(std::make_error_code(std::errc::operation_canceled));
    peer->close();
    EXPECT_EQ(closes, 1);
}

TEST_F(PeerFixture, CompletionsAfterThePeerIsGoneDoNothing) {
    read(kUpload);
    auto pending = std::move(*log->send);
    log->send.reset();
    peer.reset();
    pending({});  // must not touch the released peer
    EXPECT_EQ(closes, 0);
}

}  // namespace
}  // namespace velmora
