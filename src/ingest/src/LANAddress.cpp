/*
 * Works out the host text for a pairing link. The system's interface list is reduced to named IPv4
 * candidates, these are ranked by name and address text, and the winner is used only if the
 * pairing link accepts it; otherwise the host name stands in. Nothing is cached, so a later call
 * sees the network as it is then.
 */
#include "velmora/ingest/LANAddress.h"

#include "velmora/core/PairingLink.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <climits>

namespace velmora::ingest::LANAddress {

namespace {

// Linux names its Ethernet interfaces en* or eth* and its Wi-Fi interfaces wl*.
bool isCandidateName(std::string_view name) {
    return name.starts_with("en") || name.starts_with("eth") || name.starts_with("wl");
}

}  // namespace

std::vector<Candidate> candidates(const ifaddrs* list) {
    std::vector<Candidate> result;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // An entry's address pointer may be null, so that test has to come before the family is
        // read. An interface with several IPv4 addresses gives several candidates.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) continue;
        if (!isCandidateName(entry->ifa_name)) continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        std::array<char, 1025> host{};
        // The family check above makes the sockaddr_in size right; the numeric flag avoids a name
        // lookup.
        if (getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host.data(), socklen_t(host.size()), nullptr, 0,
                        NI_NUMERICHOST) != 0)
            continue;
        result.push_back({entry->ifa_name, host.data()});
    }
    return result;
}

std::optional<std::string> ipv4() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0 || !list) return std::nullopt;
    auto found = candidates(list);
    // The candidates hold their own string copies, so the list can be freed before the choice is
    // made.
    freeifaddrs(list);
    return selectBest(found);
}

std::optional<std::string> selectBest(const std::vector<Candidate>& candidates) {
    if (candidates.empty()) return std::nullopt;
    const Candidate* best = &candidates.front();
    int bestPriority = priority(best->name, best->address);
    for (const auto& candidate : candidates) {
        const int p = priority(candidate.name, candidate.address);
        if (p < bestPriority) best = &candidate, bestPriority = p;
    }
    return best->address;
}

int priority(std::string_view name, std::string_view ip) {
    // Fields are split at "." with empty ones dropped; fields that are not a
    // number 0-255 are dropped too.
    std::array<int, 4> numbers{};
    std::size_t count = 0;
    std::size_t start = 0;
    while (start <= ip.size()) {
        std::size_t dot = ip.find('.', start);
        if (dot == std::string_view::npos) dot = ip.size();
        const std::string_view field = ip.substr(start, dot - start);
        start = dot + 1;
        if (field.empty()) continue;
        int value = 0;
        bool ok = true;
        for (const char c : field) {
            // Stopping as soon as the value passes 255 keeps it at 2559 or less, so a long run of
            // digits cannot overflow.
            if (c < '0' || c > '9' || (value = value * 10 + (c - '0')) > 255) {
                ok = false;
                break;
            }
        }
        if (!ok) continue;
        if (count == 4) return 4;
        numbers[count++] = value;
    }
    if (count != 4) return 4;
    const int a = numbers[0], b = numbers[1];
    if (a == 169) return b == 254 ? 3 : 2;
    const bool isPrivate = a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
    if (isPrivate) return name == "en0" ? 0 : 1;
    return 2;
}

std::string hostName() {
    std::array<char, HOST_NAME_MAX + 1> buffer{};
    // The last byte is withheld from the call and stays zero, so the text is terminated even if
    // the name was cut.
    if (gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
    std::string name = buffer.data();
    if (!name.empty() && name.find('.') == std::string::npos) name += ".local";
    return name;
}

std::string pairingHost(const std::optional<std::string>& address, const std::string& hostName) {
    // The link's rule for hosts does not depend on the code, so any valid code
    // asks it whether the address would be accepted.
    constexpr const char* kAnyValidCode = "000000000000";
    // Only whether a link results matters here; the link itself is dropped.
    if (address && core::PairingLink::create(*address, kAnyValidCode)) return *address;
    return hostName;
}

std::string pairingHost() { return pairingHost(ipv4(), hostName()); }

}  // namespace velmora::ingest::LANAddress
