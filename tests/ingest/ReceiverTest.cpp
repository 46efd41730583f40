// The real receiver over loopback sockets.
#include "velmora/ingest/Receiver.h"

#include "IngestTestSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace velmora::ingest {
namespace {

using namespace std::chrono_literals;
using test::kToken;
using test::response;
using test::upload;

// Waits (generously) for a condition that another thread makes true.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 20s) {
    // The predicate runs before the clock is looked at, so it is tried at least once even with a
    // zero limit. The steady clock keeps the deadline unaffected by changes to the wall clock.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A blocking loopback client. Reads give up after a generous timeout so that
// a fault shows as a failure, not a hang.
class Client {
public:
    explicit Client(std::uint16_t port, int family = AF_INET) {
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // 30 seconds bounds a blocked call in both directions. A timed-out recv or send returns
        // -1, which the methods below treat as a failure.
        timeval timeout{30, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        int one = 1;
        // Without TCP_NODELAY, Nagle's algorithm could hold back small writes, and the tests that
        // trickle single bytes at a set pace would no longer control when those bytes leave.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (family == AF_INET6) {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            address.sin6_addr = in6addr_loopback;
            // The outcome is stored, not asserted, because some tests need a refused connection:
            // after stop(), or on a machine without IPv6.
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        }
    }
    ~Client() {
        // close() leaves -1 behind, so a client closed early in a test does not close a descriptor
        // number that may have been reused since.
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            // A blocking send may still take only part of the bytes, hence the loop. MSG_NOSIGNAL
            // turns a write to a closed connection into an error return; otherwise SIGPIPE would
            // end the whole test program.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(std::size_t(n));
        }
        return true;
    }

    // One response header block, or "" when the connection ended first.
    std::string readResponse() {
        for (;;) {
            // One recv may bring several pipelined answers at once. The first complete block is
            // cut off, and the rest stays in pending_ for the next call, so successive calls
            // return the answers in order.
            const auto end = pending_.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::string head = pending_.substr(0, end + 4);
                pending_.erase(0, end + 4);
                return head;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            // End of stream, reset and timeout all give "", and whatever part of a block had
            // arrived remains in pending_, where closedByServer() will see it.
            if (n <= 0) return {};
            pending_.append(chunk, std::size_t(n));
        }
    }

    // True when the server ended the connection with nothing more to read;
    // with `wait` false, only when it has done so already.
    bool closedByServer(bool wait = true) {
        // Bytes already read but not yet returned count as something more to read, so an
        // unexpected extra answer makes this false even if the connection has ended.
        if (!pending_.empty()) return false;
        char byte;
        // A byte received here is dropped and makes the result false, so this belongs after the
        // last expected answer. With `wait`, the call blocks until data, the end or the 30-second
        // timeout; a timeout also gives false.
        const ssize_t n = ::recv(fd_, &byte, 1, wait ? 0 : MSG_DONTWAIT);
        // A reset counts as closed too: TCP may send one instead of an orderly end when a socket
        // is closed with received data still unread, as happens when a peer is dropped in the
        // middle of a request.
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    // Ends the sending direction alone, so the server sees the end of input while answers can
    // still be read.
    void shutdownSending() { ::shutdown(fd_, SHUT_WR); }
    void close() {
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string pending_;
};

// A started receiver on a free port with recording callbacks.
struct ReceiverFixture : ::testing::Test {
    void startReceiver(ReceiverTiming timing = {}) {
        // Callbacks are installed before start(), since from then on another thread may call them
        // and onSamples is fixed at that point.
        receiver = std::make_unique<Receiver>(timing);
        receiver->onSamples = [this](std::vector<float> samples) {
            // The gate runs before the mutex is taken. A test that blocks in it can therefore
            // still call deliveredCount() without a deadlock.
            if (gate) gate(samples);
            std::lock_guard lock(mutex);
            delivered.push_back(std::move(samples));
        };
        receiver->onReady = [this] { ++ready; };
        receiver->onFailure = [this](std::string description) {
            std::lock_guard lock(mutex);
            failures.push_back(std::move(description));
        };
        // Port 0 lets the system choose a free port, so tests can run side by side; port() gives
        // the number chosen.
        receiver->start(0, kToken);
        ASSERT_NE(receiver->port(), 0);
        ASSERT_TRUE(eventually([&] { return ready == 1; }));
    }
    void TearDown() override {
        // The callbacks use the mutex, vectors and counter declared after `receiver`, and members
        // are destroyed in reverse order. Without stopping here, those would be gone before the
        // receiver.
        if (receiver) receiver->stop();
    }
    std::size_t deliveredCount() {
        std::lock_guard lock(mutex);
        return delivered.size();
    }
    std::vector<std::vector<float>> deliveredSoFar() {
        std::lock_guard lock(mutex);
        // Returns a copy made under the lock, so a test can walk through it while the receiver's
        // thread goes on appending.
        return delivered;
    }
    std::uint16_t port() const { return receiver->port(); }

    std::unique_ptr<Receiver> receiver;
    std::function<void(const std::vector<float>&)> gate;  // runs on the receiver's thread
    std::mutex mutex;
    std::vector<std::vector<float>> delivered;
    std::vector<std::string> failures;
    std::atomic<int> ready{0};
};

// Three samples make a 14-byte body: 8 bytes ahead of the samples and 2 for each sample. The
// literal lengths of 14 in the cases below depend on this.
const std::string kBody = test::packet({1000, -1000, 7});
// A 16-bit sample is divided by 32768, so 1000 becomes about 0.0305. A power of two as divisor
// makes the result exact, which is why the tests can compare floats with ==.
const std::vector<float> kSamples{1000 / 32768.0f, -1000 / 32768.0f, 7 / 32768.0f};
const std::string kAuth = "Authorization: Bearer " + kToken;
const std::string kLength = "Content-Length: " + std::to_string(kBody.size());

std::string headerOfSize(std::size_t size) {
    // The base already holds the X-Pad name with an empty value, so each added 'p' lengthens the
    // block by exactly one byte. `size` must not be below the base's size, or the unsigned
    // subtraction wraps round.
    const std::string base = test::request({kAuth, kLength, "X-Pad: "}, "");
    return test::request({kAuth, kLength, "X-Pad: " + std::string(size - base.size(), 'p')}, "");
}

// Every answer, and the order of the checks: each case breaks a later rule
// too, so a check run out of order gives the wrong status.
TEST_F(ReceiverFixture, AnswersEveryRequestAsTheProtocolSays) {
    startReceiver();
    const std::string te = "Transfer-Encoding: chunked";
    // 0xC3 opens a two-byte sequence, but 0x28 is '(' and not a continuation byte, which makes the
    // line invalid UTF-8.
    const std::string badUTF8 = "X-Name: \xC3\x28";
    // Two size limits meet in these cases. More than 4096 bytes without a terminator give 431,
    // while a block whose terminator ends at byte 4097 gives 400. In the latter, the 23 taken off
    // are the 16-byte request line with its line break, the 3 bytes "X: " and the 4-byte
    // terminator. Lengths 9 and 16009 are refused from the header alone, as no body is sent; the
    // largest packet is 8 + 2 * 8000 = 16008 bytes.
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    } cases[] = {
        {"valid upload", upload(kBody), 200},
        {"capitalised authorization name", test::request({"AUTHORIZATION: Bearer " + kToken, kLength}, kBody), 200},
        {"padded authorization value", test::request({"Authorization:\t Bearer " + kToken + "  ", kLength}, kBody),
         200},
        {"header block of exactly 4096 bytes", headerOfSize(4096) + kBody, 200},
        {"no terminator past 4096 bytes", "POST /audio HTTP/1.1\r\nX-Pad: " + std::string(5000, 'p'), 431},
        {"terminator ending at byte 4097, wrong line",
         "GET / HTTP/1.1\r\nX: " + std::string(4097 - 23, 'p') + "\r\n\r\n", 400},
        {"header block of 4097 bytes", headerOfSize(4097) + kBody, 400},
        {"invalid UTF-8, wrong line", test::request({badUTF8}, "", "GET /audio HTTP/1.1"), 400},
        {"lower-case method", test::request({kAuth, kLength}, kBody, "post /audio HTTP/1.1"), 404},
        {"HTTP/1.0", test::request({kAuth, kLength}, kBody, "POST /audio HTTP/1.0"), 404},
        {"slash after path", test::request({kAuth, kLength}, kBody, "POST /audio/ HTTP/1.1"), 404},
        {"query string", test::request({kAuth, kLength}, kBody, "POST /audio?x=1 HTTP/1.1"), 404},
        {"trailing space in request line", test::request({kAuth, kLength}, kBody, "POST /audio HTTP/1.1 "), 404},
        {"wrong line, no colon, no token", test::request({"broken"}, "", "GET /audio HTTP/1.1"), 404},
        {"line without colon, no token", test::request({"broken"}, ""), 400},
        {"repeated name, no token", test::request({kLength, "content-length: 14"}, kBody), 400},
        {"no authorization, chunked", test::request({te, kLength}, kBody), 401},
        {"wrong token, chunked", test::request({"Authorization: Bearer ffffffffffff", te}, ""), 401},
        {"lower-case prefix", test::request({"Authorization: bearer " + kToken, kLength}, kBody), 401},
        {"space before colon in authorization", test::request({"Authorization : Bearer " + kToken, kLength}, kBody),
         401},
        {"chunked, bad length", test::request({kAuth, te, "Content-Length: x"}, ""), 400},
        {"transfer-encoding of any value", test::request({kAuth, "Transfer-Encoding: identity", kLength}, kBody), 400},
        {"no content length", test::request({kAuth}, kBody), 400},
        {"space before colon in content length", test::request({kAuth, "Content-Length : 14"}, kBody), 400},
        {"content length 9, no body", test::request({kAuth, "Content-Length: 9"}, ""), 400},
        {"content length 16009, no body", test::request({kAuth, "Content-Length: 16009"}, ""), 400},
        {"content length not a number", test::request({kAuth, "Content-Length: 1e3"}, ""), 400},
        {"content length with plus sign, no body", test::request({kAuth, "Content-Length: +16008"}, ""), 400},
        {"count does not match length", test::request({kAuth, kLength}, test::packet({1, 2, 3}, 2)), 422},
        {"wrong magic", upload("VL02" + kBody.substr(4)), 422},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own connection, because any answer other than 200 ends it.
        Client client(port());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(c.bytes));
        EXPECT_EQ(client.readResponse(), response(c.status));
        if (c.status == 200) {
            // Still open for the next request.
            ASSERT_TRUE(client.send(upload(kBody)));
            EXPECT_EQ(client.readResponse(), response(200));
        } else {
            EXPECT_TRUE(client.closedByServer());
        }
    }
    // Every accepted upload in this test carries kBody, so a packet from a rejected request, such
    // as the one with samples 1, 2, 3, would show up here as a mismatch.
    for (const auto& samples : deliveredSoFar()) EXPECT_EQ(samples, kSamples);
}

TEST_F(ReceiverFixture, SamplesArriveBeforeTheResponseAndInOrder) {
    startReceiver();
    Client client(port());
    for (std::int16_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(client.send(upload(test::packet({i}))));
        ASSERT_EQ(client.readResponse(), response(200));
        // Reading the 200 first is what gives the check its meaning: the count is taken without
        // polling, so a delivery made after the answer could be missed and fail the test.
        EXPECT_EQ(deliveredCount(), std::size_t(i));  // delivered before the 200 was written
    }
    // Two requests in one write, and a third split across the boundary.
    const std::string third = upload(test::packet({6, 6}));
    // The third request is cut inside its header block. The receiver has to answer the two
    // complete ones and keep the remaining 20 bytes until the rest comes.
    ASSERT_TRUE(client.send(upload(test::packet({4})) + upload(test::packet({5})) + third.substr(0, 20)));
    EXPECT_EQ(client.readResponse(), response(200));
    EXPECT_EQ(client.readResponse(), response(200));
    ASSERT_TRUE(client.send(third.substr(20)));
    EXPECT_EQ(client.readResponse(), response(200));
    const auto got = deliveredSoFar();
    ASSERT_EQ(got.size(), 6u);
    // Packet i + 1 carried the single sample i + 1, so index 0 must hold 1/32768 and index 4 must
    // hold 5/32768. This proves the order as well as the values.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(got[i], std::vector<float>{float(i + 1) / 32768.0f});
    EXPECT_EQ(got[5], (std::vector<float>{6 / 32768.0f, 6 / 32768.0f}));
}

TEST_F(ReceiverFixture, RequestSentOneByteAtATime) {
    startReceiver();
    Client client(port());
    const std::string bytes = upload(test::packet(std::vector<std::int16_t>(100, -5)));
    // The header block and the 208-byte body may arrive in a great many pieces, so both must be
    // put together across reads.
    for (const char c : bytes) ASSERT_TRUE(client.send(std::string_view(&c, 1)));
    EXPECT_EQ(client.readResponse(), response(200));
    // Exactly one packet: an incomplete body must not be delivered, nor the finished one twice.
    EXPECT_EQ(deliveredCount(), 1u);
}

TEST_F(ReceiverFixture, MaximalPacketAndHalfClose) {
    startReceiver();
    std::vector<std::int16_t> samples(8000);
    // The product leaves the 16-bit range and wraps, so negative values occur too: the last one is
    // 7999 * 7 = 55993, stored as 55993 - 65536 = -9543.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::int16_t(i * 7);
    Client client(port());
    ASSERT_TRUE(client.send(upload(test::packet(samples))));
    // The end of the client's input must not discard the complete request in front of it; the
    // answer still has to come before the receiver closes.
    client.shutdownSending();
    EXPECT_EQ(client.readResponse(), response(200));
    EXPECT_TRUE(client.closedByServer());
    // The client can see the connection end before the peer count is updated, hence the polling.
    ASSERT_TRUE(eventually([&] { return receiver->peerCount() == 0; }));
    const auto got = deliveredSoFar();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 8000u);
    EXPECT_EQ(got[0][7999], float(std::int16_t(7999 * 7)) / 32768.0f);
}

// The buffer limit is reached only when pipelined data piles up behind a
// request whose body is still incomplete: the first packet's delivery is held
// until everything behind it has been written.
TEST_F(ReceiverFixture, PipelinedDataBeyondTheBufferLimitIs413) {
    std::promise<void> written;
    // A shared future can be waited on through a const reference inside the callback without being
    // used up.
    auto writtenFuture = written.get_future().share();
    std::atomic<int> gated{0};
    gate = [&](const std::vector<float>&) {
        // Holds back the first delivery alone. Later ones see a count above zero and pass straight
        // through.
        if (gated++ == 0) writtenFuture.wait();
    };
    startReceiver();
    Client client(port());
    ASSERT_TRUE(client.send(upload(kBody)));
    // Once the gate is entered, the receiver's thread reads nothing more, so all that is sent next
    // piles up in the kernel's socket buffers.
    ASSERT_TRUE(eventually([&] { return gated.load() == 1; }));
    // 10 KB request, then a maximal one, then more: after the first 20000
    // bytes, ~10 KB of the maximal request wait for their body and the next
    // read takes the buffer past 24000 bytes.
    const std::string medium = upload(test::packet(std::vector<std::int16_t>(4950, 3)));
    const std::string large = upload(test::packet(std::vector<std::int16_t>(8000, 4)));
    // The bodies and the filler come to 9908 + 16008 + 10000 bytes, about 36 KB with headers.
    // Taking away the medium request leaves some 26 KB, which is over the limit. The whole write
    // has to fit in the socket buffers, as nobody reads until the gate opens.
    ASSERT_TRUE(client.send(medium + large + std::string(10000, 'z')));
    written.set_value();
    // The two 200s belong to the gated packet and the medium one. The large request is lost to the
    // 413 although it is itself valid, so the delivery count stays at 2.
    EXPECT_EQ(client.readResponse(), response(200));
    EXPECT_EQ(client.readResponse(), response(200));
    EXPECT_EQ(client.readResponse(), response(413));
    EXPECT_TRUE(client.closedByServer());
    EXPECT_EQ(deliveredCount(), 2u);
}

TEST_F(ReceiverFixture, EightPeersAtMost) {
    startReceiver();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<Client>(port()));
        ASSERT_TRUE(clients.back()->connected());
    }
    // A connection succeeds as soon as the kernel has queued it, possibly before the receiver has
    // taken it in. Waiting for the count makes sure that the eight slots are really occupied.
    ASSERT_TRUE(eventually([&] { return receiver->peerCount() == 8; }));

    Client ninth(port());
    ASSERT_TRUE(ninth.connected());  // the kernel accepts; the receiver closes it at once
    EXPECT_TRUE(ninth.closedByServer());
    EXPECT_EQ(receiver->peerCount(), 8u);

    // The eight must still be served after the ninth was turned away.
    for (auto& client : clients) {
        ASSERT_TRUE(client->send(upload(kBody)));
        EXPECT_EQ(client->readResponse(), response(200));
    }

    clients.front()->close();
    // The freed slot has to be noticed first; a replacement connecting too early would be closed
    // like the ninth.
    ASSERT_TRUE(eventually([&] { return receiver->peerCount() == 7; }));
    Client replacement(port());
    ASSERT_TRUE(replacement.send(upload(kBody)));
    EXPECT_EQ(replacement.readResponse(), response(200));
    EXPECT_EQ(receiver->peerCount(), 8u);
    EXPECT_EQ(deliveredCount(), 9u);
}

TEST_F(ReceiverFixture, RejectedPeerLeavesOthersAlone) {
    startReceiver();
    Client good(port());
    Client bad(port());
    // Leaves this peer in the middle of its request while the other one is being rejected, so its
    // buffered part must survive that.
    ASSERT_TRUE(good.send(upload(kBody).substr(0, 30)));
    // 30000 zero bytes contain no header terminator, so the 4096-byte limit applies and the answer
    // is 431.
    ASSERT_TRUE(bad.send(std::string(30000, '\0')));
    EXPECT_EQ(bad.readResponse(), response(431));
    EXPECT_TRUE(bad.closedByServer());
    ASSERT_TRUE(good.send(upload(kBody).substr(30)));
    EXPECT_EQ(good.readResponse(), response(200));
}

TEST_F(ReceiverFixture, SilentPeersAreClosedChattyOnesKept) {
    // Limits well below the defaults keep the test short, and the sweep is ten times finer than
    // the limits, so closing follows soon after a limit has passed.
    startReceiver({.sweepPeriod = 250ms, .idleLimit = 2500ms, .headLimit = 2500ms});
    Client silent(port());
    Client chatty(port());
    Client steady(port());
    ASSERT_TRUE(eventually([&] { return receiver->peerCount() == 3; }));
    // For two idle (and head) limits: chatty sends its header block at once,
    // then its body a byte every 100 ms (a body has no deadline); steady
    // sends one request after another, each header block spread over 0.9 s
    // (each request's header block has a deadline of its own).
    const std::string bytes = upload(test::packet(std::vector<std::int16_t>(30, -2)));
    // The body is 8 + 2 * 30 = 68 bytes. The loop sends 50 of them in about 5 seconds, twice the
    // 2.5-second limits, and the last 18 complete the request after it.
    const std::size_t bodyStart = bytes.size() - (8 + 2 * 30);
    ASSERT_TRUE(chatty.send(bytes.substr(0, bodyStart)));
    for (std::size_t i = 0; i < 50; ++i) {
        ASSERT_TRUE(chatty.send(bytes.substr(bodyStart + i, 1)));
        // Ten rounds make up one request of steady: 20 bytes in the first round and the rest nine
        // pauses later. Its connection outlives the header limit while no single header block
        // does.
        if (i % 10 == 0) {
            ASSERT_TRUE(steady.send(bytes.substr(0, 20)));
        }
        if (i % 10 == 9) {
            ASSERT_TRUE(steady.send(bytes.substr(20)));
            ASSERT_EQ(steady.readResponse(), response(200));
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(silent.closedByServer());
    EXPECT_EQ(receiver->peerCount(), 2u);
    ASSERT_TRUE(chatty.send(bytes.substr(bodyStart + 50)));
    EXPECT_EQ(chatty.readResponse(), response(200));
    // Once they fall silent, they go too.
    EXPECT_TRUE(chatty.closedByServer());
    EXPECT_TRUE(steady.closedByServer());
    EXPECT_EQ(receiver->peerCount(), 0u);
}

// Eight clients that each send a header byte every 100 ms, never idle, hold
// every slot only until their header blocks' deadline; then a phone gets in.
TEST_F(ReceiverFixture, SlowHeaderBlocksLoseTheirSlots) {
    startReceiver({.sweepPeriod = 250ms, .idleLimit = 2500ms, .headLimit = 2500ms});
    // The block has no terminator and is 22 + 7 + 4000 = 4029 bytes long. Even sent in full it
    // would stay under 4096, so the deadline and not the 431 answer must end these connections.
    const std::string endless = "POST /audio HTTP/1.1\r\nX-Pad: " + std::string(4000, 'p');
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<Client>(port()));
        ASSERT_TRUE(slow.back()->send(endless.substr(0, 1)));
    }
    ASSERT_TRUE(eventually([&] { return receiver->peerCount() == 8; }));
    Client early(port());
    EXPECT_TRUE(early.closedByServer());

    // Trickling on until the receiver has closed them all (or, when it never
    // does, for a generous while).
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    // At one byte per 100 ms, 30 seconds use up some 300 bytes, so `next` stays far inside the
    // text and substr() cannot throw.
    for (std::size_t next = 1; receiver->peerCount() > 0 && std::chrono::steady_clock::now() < giveUp; ++next) {
        for (auto& client : slow) client->send(endless.substr(next, 1));  // fails once closed
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(receiver->peerCount(), 0u);
    // An answer would be read as a byte and make closedByServer() false, so this also proves that
    // nothing was sent.
    for (auto& client : slow) EXPECT_TRUE(client->closedByServer());  // without an answer

    Client phone(port());
    ASSERT_TRUE(phone.send(upload(kBody)));
    EXPECT_EQ(phone.readResponse(), response(200));
    EXPECT_EQ(deliveredCount(), 1u);
}

TEST_F(ReceiverFixture, IdleAndSlowHeaderClosingAtTheApplicationTiming) {
    startReceiver();  // 5-second sweep, 10-second idle and header limits
    Client silent(port());
    Client chatty(port());
    Client slowHead(port());
    // chatty: its header block at once, then its body a byte a second;
    // slowHead: a header byte a second until it is closed.
    const std::string bytes = upload(test::packet(std::vector<std::int16_t>(10, 3)));
    // The body has 8 + 2 * 10 = 28 bytes: 16 go out in the loop, one a second, and the remaining
    // 12 after it.
    const std::size_t bodyStart = bytes.size() - (8 + 2 * 10);
    ASSERT_TRUE(chatty.send(bytes.substr(0, bodyStart)));
    const std::string endless = "POST /audio HTTP/1.1\r\nX-Pad: " + std::string(100, 'p');
    bool slowClosed = false;
    // At least 16 rounds carry chatty past the 10-second limit plus one full 5-second sweep.
    // Further rounds run only while slowHead is still open, up to 40, which stays within the 129
    // characters of `endless`.
    for (std::size_t i = 0; i < 16 || (!slowClosed && i < 40); ++i) {
        if (i < 16) {
            ASSERT_TRUE(chatty.send(bytes.substr(bodyStart + i, 1)));
        }
        slowHead.send(endless.substr(i, 1));  // fails once closed
        std::this_thread::sleep_for(1s);
        // Asks without waiting, as a blocking read would upset the one-second pace. Once true, the
        // result is kept and the socket is not read again.
        slowClosed = slowClosed || slowHead.closedByServer(false);
    }
    EXPECT_TRUE(slowClosed);
    EXPECT_TRUE(silent.closedByServer());
    ASSERT_TRUE(chatty.send(bytes.substr(bodyStart + 16)));
    EXPECT_EQ(chatty.readResponse(), response(200));
}

TEST_F(ReceiverFixture, StopClosesEverythingAndSilencesCallbacks) {
    startReceiver();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<Client>(port()));
    // The three clients are in different states when stop() comes: one between requests, one in
    // the middle of a request and one that has sent nothing.
    ASSERT_TRUE(clients[0]->send(upload(kBody)));
    ASSERT_EQ(clients[0]->readResponse(), response(200));
    ASSERT_TRUE(clients[1]->send(upload(kBody).substr(0, 50)));
    ASSERT_TRUE(eventually([&] { return receiver->peerCount() == 3; }));

    const std::uint16_t oldPort = port();
    receiver->stop();
    // The counter is noted after the first stop(), so a callback coming later would show as a
    // difference below.
    const int readyAtStop = ready;
    EXPECT_EQ(receiver->peerCount(), 0u);
    for (auto& client : clients) EXPECT_TRUE(client->closedByServer());
    // Nobody listens any more.
    Client late(oldPort);
    EXPECT_FALSE(late.connected());
    receiver->stop();  // again: nothing happens
    EXPECT_EQ(ready, readyAtStop);
    EXPECT_EQ(deliveredCount(), 1u);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(failures.empty());
}

TEST(Receiver, StopRightAfterStartAndDestructionWithoutStart) {
    for (int i = 0; i < 20; ++i) {
        std::atomic<int> calls{0};
        Receiver receiver;
        receiver.onReady = [&] { ++calls; };
        receiver.onFailure = [&](std::string) { ++calls; };
        receiver.start(0, kToken);
        receiver.stop();
        const int atStop = calls;
        // Stop races with the start-up here, so onReady may or may not have run, and both are
        // accepted. The twenty rounds give different timings a chance to occur.
        EXPECT_LE(atStop, 1);
        EXPECT_EQ(receiver.peerCount(), 0u);
        // Whatever the count was when stop() returned, it must not grow afterwards.
        EXPECT_EQ(calls, atStop);
    }
    { Receiver unused; }
    Receiver twice;
    twice.start(0, kToken);
    // A second start() on a running receiver is a caller's mistake and throws, unlike a port that
    // is taken, which is reported through onFailure.
    EXPECT_THROW(twice.start(0, kToken), std::logic_error);
}

TEST(Receiver, PortInUseIsReportedOnceThroughOnFailure) {
    Receiver first;
    std::atomic<int> firstReady{0};
    first.onReady = [&] { ++firstReady; };
    first.start(0, kToken);
    // The second receiver can only fail for the intended reason if the first one already holds the
    // port.
    ASSERT_TRUE(eventually([&] { return firstReady == 1; }));

    Receiver second;
    std::mutex mutex;
    std::vector<std::string> failures;
    std::atomic<int> secondReady{0};
    second.onReady = [&] { ++secondReady; };
    second.onFailure = [&](std::string description) {
        std::lock_guard lock(mutex);
        failures.push_back(std::move(description));
    };
    ASSERT_NO_THROW(second.start(first.port(), kToken));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !failures.empty();
    }));
    // Stopping first means that no further report can slip in between the checks. The mutex is
    // locked afterwards, so a callback still running during stop() can get it.
    second.stop();
    std::lock_guard lock(mutex);
    ASSERT_EQ(failures.size(), 1u);
    // The description is the system's own text for the error, with no prefix, so it is compared
    // with the same source and not with a literal.
    EXPECT_EQ(failures[0], std::system_category().message(EADDRINUSE));
    EXPECT_EQ(secondReady, 0);

    // The first listener is unaffected.
    Client client(first.port());
    ASSERT_TRUE(client.send(upload(kBody)));
    EXPECT_EQ(client.readResponse(), response(200));
}

TEST(Receiver, AcceptsIPv6AndIPv4OnOnePort) {
    Receiver receiver;
    std::atomic<int> packets{0};
    receiver.onSamples = [&](std::vector<float>) { ++packets; };
    receiver.start(0, kToken);
    // There is no wait for onReady here: the port must accept connections once start() has
    // returned.
    Client v4(receiver.port(), AF_INET);
    ASSERT_TRUE(v4.connected());
    ASSERT_TRUE(v4.send(upload(kBody)));
    EXPECT_EQ(v4.readResponse(), response(200));

    Client v6(receiver.port(), AF_INET6);
    // The skip comes after the IPv4 checks, so those still count on a machine without IPv6.
    if (!v6.connected()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    ASSERT_TRUE(v6.send(upload(kBody)));
    EXPECT_EQ(v6.readResponse(), response(200));
    EXPECT_EQ(packets, 2);
}

TEST(Receiver, OnSamplesIsFixedWhenStarted) {
    Receiver receiver;
    std::atomic<int> first{0}, later{0};
    receiver.onSamples = [&](std::vector<float>) { ++first; };
    receiver.start(0, kToken);
    // Replaced while running. Both clients connect after this line, and still their packets must
    // reach the first callback.
    receiver.onSamples = [&](std::vector<float>) { ++later; };
    Client a(receiver.port()), b(receiver.port());
    for (Client* c : {&a, &b}) {
        ASSERT_TRUE(c->send(upload(kBody)));
        EXPECT_EQ(c->readResponse(), response(200));
    }
    EXPECT_EQ(first, 2);
    EXPECT_EQ(later, 0);
}

TEST(Receiver, OwnerMayDropTheReceiverFromItsCallbacks) {
    enum class From { ready, samples };
    for (const From from : {From::ready, From::samples}) {
        SCOPED_TRACE(from == From::ready ? "onReady" : "onSamples");
        auto receiver = std::make_unique<Receiver>();
        // The callback resets `receiver` on another thread, so reading that pointer from here
        // after start() would be a data race. `raw` is good only until the callback may have run.
        Receiver* raw = receiver.get();  // after start, only the callback touches `receiver`
        std::promise<void> dropped;
        auto drop = [&] {
            // The receiver is destroyed from inside its own callback, so the destructor runs on
            // the receiver's thread and cannot wait for that thread to finish. The promise is set
            // only after the destructor has returned.
            receiver.reset();
            dropped.set_value();
        };
        if (from == From::ready)
            raw->onReady = drop;
        else
            raw->onSamples = [&](std::vector<float>) { drop(); };
        raw->start(0, kToken);
        if (from == From::samples) {
            // The port is copied before the upload, because `raw` may dangle from the moment the
            // samples are delivered.
            const std::uint16_t port = raw->port();  // still alive: nothing has been sent yet
            Client client(port);
            ASSERT_TRUE(client.send(upload(kBody)));
            // Closed with the receiver, before any answer.
            EXPECT_EQ(client.readResponse(), "");
            ASSERT_EQ(dropped.get_future().wait_for(30s), std::future_status::ready);
            // The listening socket may go away slightly after the destructor returns, so the
            // refusal is polled for.
            EXPECT_TRUE(eventually([&] { return !Client(port).connected(); }));
        } else {
            ASSERT_EQ(dropped.get_future().wait_for(30s), std::future_status::ready);
        }
    }
}

TEST(Receiver, StartThrowsWhenNoSocketCanBeCreated) {
    Receiver receiver;
    std::atomic<int> reports{0};
    receiver.onReady = [&] { ++reports; };
    receiver.onFailure = [&](std::string) { ++reports; };

#ifdef __SANITIZE_ADDRESS__
    // The address build also checks object types, which needs descriptors
    // of its own while types are first seen; it cannot run out of them.
    GTEST_SKIP() << "needs a build without the type-checking sanitizer";
#endif
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // A new descriptor takes the lowest free number; a limit at that number
    // leaves none for the socket.
    const int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again.
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::string what;
    try {
        receiver.start(0, kToken);
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        what = e.what();
        // Shown as it is in either language: the system's text alone.
        EXPECT_EQ(what, e.code().message());
    }
    // Restored before anything else is tried, as the second start, the client socket and later
    // tests need descriptors.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(what.empty());

    // Nothing changed: the same receiver can still be started.
    EXPECT_EQ(receiver.port(), 0);
    receiver.start(0, kToken);
    // The failed start reported by exception alone, so the one report awaited here belongs to the
    // retry.
    ASSERT_TRUE(eventually([&] { return reports == 1; }));
    Client client(receiver.port());
    ASSERT_TRUE(client.send(upload(kBody)));
    EXPECT_EQ(client.readResponse(), response(200));
}

}  // namespace
}  // namespace velmora::ingest
