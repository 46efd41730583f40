/*
 * Checks how this machine's LAN address is chosen and offered for pairing. Interfaces are filtered
 * into candidates, each candidate is ranked by interface name and address class, the best one is
 * selected, and a pairing host is picked from that address or the host name. Most tests feed fixed
 * tables or a hand-built interface list, so their results do not depend on the network. The last
 * one queries the real machine and can therefore check only that the answers agree with each
 * other.
 */
#include "velmora/ingest/LANAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <deque>

namespace velmora::ingest {
namespace {

using LANAddress::Candidate;

TEST(LANAddress, PriorityFollowsTheAddressClass) {
    struct Case {
        const char* name;
        const char* ip;
        int priority;
    } cases[] = {
        {"en0", "192.168.1.5", 0},
        {"en0", "10.1.2.3", 0},
        {"en0", "172.20.0.1", 0},
        {"en1", "192.168.1.5", 1},
        {"wlan0", "10.0.0.7", 1},
        {"eth0", "172.31.0.1", 1},
        {"en0", "203.0.113.9", 2},
        {"en0", "127.0.0.1", 2},
        {"en0", "100.64.0.1", 2},
        {"en0", "224.0.0.1", 2},
        {"en0", "169.1.2.3", 2},
        {"en0", "172.32.0.1", 2},
        {"en0", "169.254.1.1", 3},
        {"en1", "169.254.9.9", 3},
        {"en0", "192.168.1", 4},
        {"en0", "192.168.1.256", 4},
        {"en0", "", 4},
        {"en0", "fe80::1", 4},
        {"en0", "192.168.1.5.7", 4},
        {"en0", "x.192.168.1.5", 0},
        {"en0", "192..168.1.5", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(LANAddress::priority(c.name, c.ip), c.priority) << c.name << " " << c.ip;
}

TEST(LANAddress, SelectBestPrefersLowerPriorityAndEarlierOnTies) {
    struct Case {
        std::vector<Candidate> candidates;
        std::optional<std::string> best;
    } cases[] = {
        {{}, std::nullopt},
        {{{"en0", "192.168.1.5"}, {"en1", "10.0.0.7"}}, "192.168.1.5"},
        {{{"en1", "10.0.0.7"}, {"en0", "192.168.1.5"}}, "192.168.1.5"},
        {{{"en5", "10.0.0.7"}, {"en1", "10.0.0.8"}}, "10.0.0.7"},
        {{{"en0", "169.254.1.1"}, {"en1", "203.0.113.9"}}, "203.0.113.9"},
        {{{"en0", "bogus"}, {"en1", "169.254.1.1"}}, "169.254.1.1"},
        {{{"en0", "bogus"}}, "bogus"},
    };
    for (const auto& c : cases) EXPECT_EQ(LANAddress::selectBest(c.candidates), c.best);
}

// A hand-built interface list.
class InterfaceList {
public:
    void add(const char* name, const char* ipv4, unsigned flags) {
        auto& address = addresses_.emplace_back();
        address.sin_family = AF_INET;
        inet_pton(AF_INET, ipv4, &address.sin_addr);
        append(name, reinterpret_cast<sockaddr*>(&address), flags);
    }
    void addIPv6(const char* name, const char* ipv6, unsigned flags) {
        auto& address = addresses6_.emplace_back();
        address.sin6_family = AF_INET6;
        inet_pton(AF_INET6, ipv6, &address.sin6_addr);
        append(name, reinterpret_cast<sockaddr*>(&address), flags);
    }
    // The system may list an interface with a null address, so the filter has to test the pointer
    // before it reads the address family.
    void addWithoutAddress(const char* name, unsigned flags) { append(name, nullptr, flags); }
    // The pointer refers into this object, so it is valid only while the list lives. An empty list
    // is null, as an ifaddrs chain expects.
    const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front(); }

private:
    void append(const char* name, sockaddr* address, unsigned flags) {
        // The new entry is zeroed, so its null ifa_next ends the chain until another entry is
        // appended.
        auto& entry = entries_.emplace_back();
        // Only the pointer is kept, so the name must outlive the list; the tests pass string
        // literals.
        entry.ifa_name = const_cast<char*>(name);
        entry.ifa_addr = address;
        entry.ifa_flags = flags;
        if (entries_.size() > 1) entries_[entries_.size() - 2].ifa_next = &entry;
    }
    // Deques keep references to existing elements valid when one is added at the end. In a vector,
    // growth would leave ifa_next and ifa_addr dangling.
    std::deque<ifaddrs> entries_;
    std::deque<sockaddr_in> addresses_;
    std::deque<sockaddr_in6> addresses6_;
};

TEST(LANAddress, CandidatesAreUpEthernetAndWiFiIPv4Interfaces) {
    constexpr unsigned up = IFF_UP | IFF_RUNNING;
    InterfaceList list;
    list.add("lo", "127.0.0.1", up | IFF_LOOPBACK);
    list.add("docker0", "172.17.0.1", up);
    list.add("br-1234", "192.168.49.1", up);
    list.add("tun0", "10.8.0.2", up);
    list.add("virbr0", "192.168.122.1", up);
    list.add("enp3s0", "192.168.1.5", up);
    list.add("eth1", "10.0.0.9", up);
    list.add("wlp2s0", "10.1.0.3", up);
    list.add("en7", "10.9.9.9", IFF_RUNNING);          // down
    list.add("enx1", "127.0.0.2", up | IFF_LOOPBACK);  // loopback
    list.addIPv6("enp3s0", "fe80::1", up);
    list.addWithoutAddress("wlan9", up);

    const auto found = LANAddress::candidates(list.head());
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].name, "enp3s0");
    EXPECT_EQ(found[0].address, "192.168.1.5");
    EXPECT_EQ(found[1].name, "eth1");
    EXPECT_EQ(found[1].address, "10.0.0.9");
    EXPECT_EQ(found[2].name, "wlp2s0");
    EXPECT_EQ(found[2].address, "10.1.0.3");
    // None of the three is en0, so all rank 1 and the first in list order wins.
    EXPECT_EQ(LANAddress::selectBest(found), "192.168.1.5");

    InterfaceList none;
    none.add("lo", "127.0.0.1", up | IFF_LOOPBACK);
    none.add("docker0", "172.17.0.1", up);
    none.add("en0", "192.168.1.2", 0);
    EXPECT_TRUE(LANAddress::candidates(none.head()).empty());
    EXPECT_EQ(LANAddress::selectBest(LANAddress::candidates(none.head())), std::nullopt);
}

TEST(LANAddress, PairingHostIsTheAddressOnlyWhenALinkAcceptsIt) {
    struct Case {
        std::optional<std::string> address;
        std::string hostName;
        std::string expected;
    } cases[] = {
        {"192.168.1.5", "studio.local", "192.168.1.5"},
        {"10.0.0.7", "studio.local", "10.0.0.7"},
        {"172.16.0.1", "", "172.16.0.1"},
        {"169.254.3.4", "studio.local", "169.254.3.4"},
        // A public, carrier-grade or loopback-range address gives no link:
        // the host name, which can, is used instead.
        {"203.0.113.9", "studio.local", "studio.local"},
        {"100.64.0.1", "studio.local", "studio.local"},
        {"127.0.0.2", "studio.local", "studio.local"},
        {std::nullopt, "studio.local", "studio.local"},
        // The host name is the fallback even when no link accepts it either;
        // it is still what the user is shown as this machine's address.
        {"8.8.8.8", "build.example.com", "build.example.com"},
        {std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LANAddress::pairingHost(c.address, c.hostName), c.expected)
            << c.address.value_or("(none)") << " / " << c.hostName;
    }
}

TEST(LANAddress, LiveAnswersAreConsistent) {
    // Whatever this machine has, the answer is one of its candidates.
    if (const auto address = LANAddress::ipv4()) {
        // The address comes without its interface name, so a fixed one is passed; 4 would mean
        // malformed text.
        EXPECT_NE(LANAddress::priority("en1", *address), 4) << *address;
    }

    const std::string host = LANAddress::hostName();
    char raw[256] = {};
    // The last byte is held back and stays zero, so the name is terminated even if it was cut
    // short.
    ASSERT_EQ(gethostname(raw, sizeof raw - 1), 0);
    const std::string system = raw;
    // A bare name such as "studio" becomes "studio.local"; one that already has a dot is kept
    // unchanged.
    if (system.find('.') == std::string::npos)
        EXPECT_EQ(host, system + ".local");
    else
        EXPECT_EQ(host, system);

    EXPECT_EQ(LANAddress::pairingHost(), LANAddress::pairingHost(LANAddress::ipv4(), host));
}

}  // namespace
}  // namespace velmora::ingest
