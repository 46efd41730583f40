// The machine's address on the local network, for the pairing link: the best
// IPv4 address of an Ethernet or Wi-Fi interface (names beginning with "en",
// "eth" or "wl") that is up and not a loopback interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ifaddrs;

namespace velmora::ingest::LANAddress {

struct Candidate {
    std::string name;     // interface name
    std::string address;  // numeric IPv4 text
};

// Enumerates the interfaces now and returns the best address, or nothing.
std::optional<std::string> ipv4();

// The candidates of an interface list, in list order.
std::vector<Candidate> candidates(const ifaddrs* list);

// The address of the candidate with the lowest priority; the earlier one wins
// a tie. Nothing for an empty list.
std::optional<std::string> selectBest(const std::vector<Candidate>& candidates);

// 0: private address on "en0"; 1: private address elsewhere; 2: any other
// four-part address (and 169.x.y.z with x other than 254); 3: link-local
// 169.254.x.y; 4: not four numbers 0-255.
int priority(std::string_view name, std::string_view ip);

// The host name as published on the local network: the system's host name,
// with ".local" appended when it has no dot. Empty when it cannot be read.
std::string hostName();

// The host the pairing link names, chosen in this one place for every form of
// the application: the LAN address when a pairing link accepts it (a private
// or link-local address), otherwise the host name. A machine whose only
// address is public still gets a link through its ".local" name.
std::string pairingHost();
// The same decision from given answers, so it can be checked without the
// machine's interfaces.
std::string pairingHost(const std::optional<std::string>& address, const std::string& hostName);

}  // namespace velmora::ingest::LANAddress
