// The connection state machine over a scripted transport: exact read sizes
// and boundaries that a real socket cannot be made to produce on demand.
#include "velmora/ingest/HTTPPeer.h"

#include "IngestTestSupport.h"

#include <gtest/gtest.h>

#include <deque>
#include <ostream>
#include <thread>

namespace velmora::ingest {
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
    void note() {
        log->outstandingMax = std::max(log->outstandingMax, int(log->read.has_value()) + int(log->send.has_value()));
    }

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

// The receiver closes a peer whose header block takes too long; the clock
// runs from a request's first byte until its header block is complete.
TEST_F(PeerFixture, HeadClockRunsOnlyWhileAHeaderBlockIsIncomplete) {
    using namespace std::chrono_literals;
    const std::size_t headEnd = kUpload.size() - kBody.size();
    EXPECT_FALSE(peer->headStarted());  // nothing has arrived
    read(kUpload.substr(0, 10));
    const auto first = peer->headStarted();
    ASSERT_TRUE(first);
    std::this_thread::sleep_for(2ms);
    read(kUpload.substr(10, headEnd - 11));
    EXPECT_EQ(peer->headStarted(), first);  // more bytes of it do not restart it
    read(kUpload.substr(headEnd - 1, 2));   // the header block's last byte and one of the body
    EXPECT_FALSE(peer->headStarted());      // a body has no deadline
    read(kUpload.substr(headEnd + 1) + kUpload.substr(0, 5));
    ASSERT_EQ(log->sent.size(), 1u);
    // The pipelined request's clock starts when the peer turns to it.
    ASSERT_TRUE(peer->headStarted());
    EXPECT_GT(*peer->headStarted(), *first);
    sendDone();
    read(kUpload.substr(5));
    sendDone();
    EXPECT_EQ(delivered.size(), 2u);
    EXPECT_FALSE(peer->headStarted());  // served, nothing waiting
}

// What a client sees of one connection: the responses, the packets handed
// on, whether the peer closed or still waits for bytes, and what it holds
// while it waits.
struct Served {
    std::vector<std::string> sent;
    std::vector<std::vector<float>> delivered;
    int closes = 0;
    bool reading = false;
    std::size_t waiting = 0;
    bool operator==(const Served&) const = default;
};

void PrintTo(const Served& s, std::ostream* os) {
    *os << "responses (";
    for (const auto& r : s.sent) *os << ' ' << r.substr(9, 3);
    *os << " ), " << s.delivered.size() << " packets, " << s.closes << " closes, "
        << (s.reading ? "reading" : "not reading") << ", " << s.waiting << " bytes waiting";
}

const std::vector<std::int16_t> kSamples = {5, 6};                   // kBody's
const std::vector<std::int16_t> kCRLFSamples = {0x0A0D, 0x0A0D, 7};  // read as bytes: "\r\n\r\n"
const std::string kCRLFUpload = test::upload(test::packet(kCRLFSamples));

// An upload of kBody whose header block, terminator included, is `size` bytes.
std::string uploadWithHeaderBlock(std::size_t size) {
    const auto head = [](const std::string& pad) {
        return test::request(
            {"Authorization: Bearer " + kToken, "Content-Length: " + std::to_string(kBody.size()), "X-Pad: " + pad},
            "");
    };
    return head(std::string(size - head("").size(), 'p')) + kBody;
}

TEST_F(PeerFixture, SameAnswersWhereverTheReadsEnd) {
    // Each stream is delivered in two reads split at every byte boundary (so
    // inside each header, each terminator and each body), then a byte at a
    // time; the peer must answer as it does for one read. Sends complete as
    // soon as they are made.
    const std::string openHeader = "POST /audio HTTP/1.1\r\nX-Pad: " + std::string(5000, 'p');
    struct Case {
        const char* name;
        std::string stream;
        std::vector<int> statuses;
        std::vector<std::vector<std::int16_t>> packets;  // handed on, in order
        std::size_t waiting;                             // bytes held at the end, when not rejected
    } cases[] = {
        {"pipelined uploads of different lengths, a body holding the terminator's bytes",
         kUpload + kCRLFUpload + kUpload,
         {200, 200, 200},
         {kSamples, kCRLFSamples, kSamples},
         0},
        {"upload, then a request for another path",
         kUpload + test::request({}, "", "GET / HTTP/1.1"),
         {200, 404},
         {kSamples},
         0},
        {"upload, then one with a wrong token",
         kCRLFUpload + test::upload(kBody, "0a1b2c3d4e5e"),
         {200, 401},
         {kCRLFSamples},
         0},
        {"upload, then an upload whose header block is exactly the limit",
         kUpload + uploadWithHeaderBlock(4096),
         {200, 200},
         {kSamples, kSamples},
         0},
        {"upload, then a header block one byte over the limit",
         kUpload + uploadWithHeaderBlock(4097),
         {200, 400},
         {kSamples},
         0},
        {"header block one byte over the limit", uploadWithHeaderBlock(4097), {400}, {}, 0},
        {"upload, then the limit's worth of header without its end",
         kUpload + openHeader.substr(0, 4096),
         {200},
         {kSamples},
         4096},
        {"one byte more than the limit without the end", openHeader.substr(0, 4097), {431}, {}, 0},
        {"upload, then one byte more than the limit without the end",
         kUpload + openHeader.substr(0, 4097),
         {200, 431},
         {kSamples},
         0},
    };
    for (const auto& c : cases) {
        Served expected;
        for (const int status : c.statuses) expected.sent.push_back(test::response(status));
        for (const auto& packet : c.packets) {
            auto& samples = expected.delivered.emplace_back();
            for (const auto s : packet) samples.push_back(s / 32768.0f);
        }
        const bool rejected = c.statuses.back() != 200;
        expected.closes = rejected ? 1 : 0;
        expected.reading = !rejected;
        expected.waiting = rejected ? 0 : c.waiting;

        const auto serve = [&](const std::vector<std::string>& reads) {
            makePeer();
            for (const auto& bytes : reads) {
                while (log->send) sendDone();
                if (!log->read) break;
                read(bytes);
            }
            while (log->send) sendDone();
            const bool reading = log->read.has_value();
            return Served{log->sent, delivered, closes, reading, reading ? peer->bufferedBytes() : 0};
        };
        for (std::size_t split = 1; split < c.stream.size(); ++split) {
            const auto served = serve({c.stream.substr(0, split), c.stream.substr(split)});
            if (served != expected) {  // one report per case, not one per split
                ADD_FAILURE() << c.name << ", split after byte " << split << "\n  got      "
                              << ::testing::PrintToString(served) << "\n  expected "
                              << ::testing::PrintToString(expected);
                break;
            }
        }
        std::vector<std::string> bytes;
        for (const char b : c.stream) bytes.emplace_back(1, b);
        EXPECT_EQ(serve(bytes), expected) << c.name << ", a byte at a time";
    }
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
}  // namespace velmora::ingest
