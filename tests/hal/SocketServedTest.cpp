// Whether a host serves a socket: the judgement that decides whether the
// sources a host of that socket left in PipeWire may be removed. Only a
// socket of this user's that nobody listens on, or no file at all, counts as
// unserved; anything else is not ours to judge and counts as served.
#include "velmora/hal/PipeWireHost.h"
#include "CaseName.h"
#include "ListeningSocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

// A socket file whose server is gone: bound, then closed without unlinking.
void leaveStaleSocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
}

struct ServedCase {
    const char* name;
    // Makes what stands at the path to ask about, in a fresh private
    // directory `dir`, and returns that path; `keep` holds what must live
    // while the question is asked.
    std::function<std::string(const std::string& dir, std::shared_ptr<void>& keep)> make;
    bool served;
};

class SocketServedTest : public ::testing::TestWithParam<ServedCase> {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "velmora-served-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_;
};

TEST_P(SocketServedTest, JudgesTheSocket) {
    const ServedCase& c = GetParam();
    std::shared_ptr<void> keep;
    const std::string path = c.make(dir_, keep);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(velmora::hal::pwhost::socketServed(path), c.served) << path;
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, SocketServedTest,
    ::testing::Values(ServedCase{"nothing_there", [](const std::string& d, auto&) { return d + "/halhost.sock"; },
                                 false},
                      ServedCase{"under_a_file",
                                 [](const std::string& d, auto&) {
                                     std::ofstream(d + "/file") << "x";
                                     return d + "/file/halhost.sock";
                                 },
                                 false},
                      ServedCase{"left_behind",
                                 [](const std::string& d, auto&) {
                                     leaveStaleSocket(d + "/halhost.sock");
                                     return d + "/halhost.sock";
                                 },
                                 false},
                      ServedCase{"listening",
                                 [](const std::string& d, std::shared_ptr<void>& keep) {
                                     auto socket =
                                         std::make_shared<velmora::test::ListeningSocket>(d + "/halhost.sock");
                                     EXPECT_TRUE(socket->listening());
                                     keep = socket;
                                     return socket->path();
                                 },
                                 true},
                      // Not a socket, or one that cannot be reached by its path: whoever
                      // owns it, it is not this host's to declare dead.
                      ServedCase{"a_regular_file",
                                 [](const std::string& d, auto&) {
                                     std::ofstream(d + "/halhost.sock") << "x";
                                     return d + "/halhost.sock";
                                 },
                                 true},
                      ServedCase{"a_directory",
                                 [](const std::string& d, auto&) {
                                     fs::create_directory(d + "/halhost.sock");
                                     return d + "/halhost.sock";
                                 },
                                 true},
                      ServedCase{"a_socket_too_long_to_connect_to",
                                 [](const std::string& d, auto&) {
                                     leaveStaleSocket(d + "/halhost.sock");
                                     const std::string longPath = d + "/" + std::string(120, 'x');
                                     EXPECT_EQ(::link((d + "/halhost.sock").c_str(), longPath.c_str()), 0);
                                     return longPath;
                                 },
                                 true}),
    velmora::testing::CaseName());

}  // namespace
