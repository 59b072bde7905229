/*
 * Watches the engine's log for lines that begin with "connection from " and keeps the rest of the
 * last one, trimmed, as the peer text, guarded by a mutex. lastAccepted copies that text, then
 * scans this process's descriptors for an IPv4 socket whose local address ends in the given port
 * and whose peer address equals it.
 */
#include "tests/e2e/accept_watch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <string_view>

namespace telvaron::test {

namespace {

constexpr std::string_view ACCEPTED = "connection from ";

// "HOST:PORT" of an IPv4 socket's address, or "" for any other descriptor.
std::string addressText(int fd, bool peer) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    auto* a = reinterpret_cast<sockaddr*>(&addr);
    // Descriptors that are not sockets make both calls fail, and IPv6 sockets fail the family
    // check, so either gives "".
    if ((peer ? getpeername(fd, a, &len) : getsockname(fd, a, &len)) != 0 ||
        addr.sin_family != AF_INET)
        return "";
    char host[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr.sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    return text;
}

} // namespace

int AcceptWatch::lastAccepted(uint16_t localPort) const {
    std::string peer;
    {
        std::lock_guard<std::mutex> lock(m_peerMutex);
        peer = m_peer;
    }
    if (peer.empty())
        return -1;
    const std::string local = ":" + std::to_string(localPort);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename());
        const std::string own = addressText(fd, false);
        if (own.size() > local.size() &&
            own.compare(own.size() - local.size(), local.size(), local) == 0 &&
            addressText(fd, true) == peer)
            return fd;
    }
    return -1;
}

void AcceptWatch::sink_it_(const spdlog::details::log_msg& msg) {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (text.substr(0, ACCEPTED.size()) != ACCEPTED)
        return;
    std::lock_guard<std::mutex> lock(m_peerMutex);
    // The newline and trailing spaces are cut so the text compares equal with addressText's
    // "HOST:PORT".
    m_peer = trimmed(text.substr(ACCEPTED.size()));
}

} // namespace telvaron::test
