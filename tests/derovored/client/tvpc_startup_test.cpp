/*
 * Tests the service's start-up: a missing segment, a log folder it cannot write, a normal stop,
 * the port argument, kernel module loading, closed standard descriptors and the signal mask handed
 * to modprobe. Most tests make the peer's segment with peer() first, launch the service with
 * options, then read its console and file logs through the fixture. ConnectionAttempts captures
 * raw IPv4 packets on loopback, and attemptedPort picks out the first SYN's port, so a test can
 * see where the data thread dials even when nothing listens there. dayFileName and
 * ownBlockedSignals give the expected log file name and signal mask.
 */
#include "tests/derovored/client/service_fixture.h"

#include "tests/support/peer_namespaces.h"
#include "tests/support/proc_status.h"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

namespace telvaron::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr const char* STARTING = "starting";

// Today's log file name, by the local date.
std::string dayFileName() {
    // The date is the local one, not UTC, because the file is named by the local day. The 64-byte
    // buffer is ample: the pattern expands to 27 characters plus the terminator.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[64];
    std::strftime(name, sizeof name, "tv_derovored_%Y-%m-%d.log", &local);
    return name;
}

// The destination port of a TCP connection attempt (a SYN without ACK) in an
// IPv4 packet; nullopt for any other packet.
std::optional<uint16_t> attemptedPort(const uint8_t* packet, size_t size) {
    // The header is copied into a local struct rather than cast in place, since the receive buffer
    // has no alignment guarantee. The size is checked before each copy.
    iphdr ip;
    if (size < sizeof ip) {
        return std::nullopt;
    }
    std::memcpy(&ip, packet, sizeof ip);
    // ihl counts 32-bit words, so ihl 5 gives 20 bytes and a header with options is longer; the
    // TCP header is read after them.
    const size_t ipSize = ip.ihl * 4u;
    tcphdr tcp;
    if (ip.version != 4 || ip.protocol != IPPROTO_TCP || size < ipSize + sizeof tcp) {
        return std::nullopt;
    }
    std::memcpy(&tcp, packet + ipSize, sizeof tcp);
    // SYN without ACK is only the opening packet of a handshake, so SYN-ACK replies and ordinary
    // segments on loopback are skipped.
    if (!tcp.syn || tcp.ack) {
        return std::nullopt;
    }
    return ntohs(tcp.dest);
}

// Sees every connection attempt on the test's own loopback, also one to a
// port on which nothing can listen, such as 0.
class ConnectionAttempts {
public:
    ConnectionAttempts() {
        // A SOCK_DGRAM packet socket strips the link-layer header, so each packet starts at the IP
        // header as attemptedPort expects. ETH_P_IP limits capture to IPv4.
        m_fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_IP);
        // if_nametoindex returns 0 when there is no "lo", which makes m_ok false instead of
        // binding to every interface.
        address.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        // The constructor never throws; callers must check ok() before relying on firstPort.
        m_ok = m_fd >= 0 && address.sll_ifindex != 0 &&
               bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~ConnectionAttempts() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    ConnectionAttempts(const ConnectionAttempts&) = delete;
    ConnectionAttempts& operator=(const ConnectionAttempts&) = delete;

    bool ok() const { return m_ok; }
    // The port of the first attempt since construction; nullopt when none
    // comes within `limit`.
    std::optional<uint16_t> firstPort(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (auto now = std::chrono::steady_clock::now(); now < deadline;
             now = std::chrono::steady_clock::now()) {
            // Rounded up so that a remainder under a millisecond still waits 1 ms. For example,
            // 0.4 ms left becomes 1, not a zero timeout that would spin; a timeout or poll error
            // just loops back to the deadline check.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            pollfd ready{m_fd, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            // 128 bytes hold the largest IPv4 header (60) plus a TCP header (20). A longer packet
            // is truncated by recv, which is harmless because only headers are read.
            uint8_t packet[128];
            const ssize_t size = recv(m_fd, packet, sizeof packet, 0);
            if (size > 0) {
                if (const auto port = attemptedPort(packet, static_cast<size_t>(size))) {
                    return port;
                }
            }
        }
        return std::nullopt;
    }

private:
    int m_fd = -1;
    bool m_ok = false;
};

class StartupTest : public ServiceTest {};

TEST_F(StartupTest, MissingSegmentEndsStartUpWithStatusOne) {
    // No peer() first, so the segment does not exist and its opening fails with the system's error
    // text.
    launch(options({"127.0.0.1", "3240"}), false);
    EXPECT_EQ(service().awaitExit(EXIT_LIMIT), 1);

    for (const auto& lines : {consoleLog(), fileLog()}) {
        const auto line = findLine(lines, "Exception: No such file or directory");
        ASSERT_TRUE(line) << service().output();
        EXPECT_EQ(line->level, "error");
        EXPECT_EQ(line->file, MAIN_SOURCE);
        EXPECT_EQ(line->logger, "tv-periphery-client");
        EXPECT_FALSE(hasLine(lines, STARTING));
    }
}

TEST_F(StartupTest, UnwritableLogFolderGivesOneLineOnStandardOutput) {
    enterPrivateNamespaces(true);
    peer();
    launch(options({"127.0.0.1", "3240"}), false);
    EXPECT_EQ(service().awaitExit(EXIT_LIMIT), 1);

    // The library's own default logger, in its own format; one line.
    EXPECT_THAT(service().output(),
                MatchesRegex(R"(\[[-0-9]+ [:.0-9]+\] \[error\] \[tvpc_main\.cpp:[0-9]+\] )"
                             R"(Exception: Failed opening file )"
                             R"(/var/log/Telvaron/tv_derovored_[-0-9]+\.log for writing: [^)"
                             "\n"
                             R"(]+)"
                             "\n"));
    // The failed open leaves no service log file behind.
    EXPECT_THAT(serviceLogFileNames(), IsEmpty());
}

TEST_F(StartupTest, StopEndsWithStatusZeroAndTheDayFileHoldsTheLines) {
    peer();
    start();
    EXPECT_EQ(stop(), 0);
    // The response left in the segment after STOP is IN_PROGRESS, and the log below records the
    // same.
    EXPECT_EQ(peer().response(), Response::IN_PROGRESS);

    EXPECT_THAT(serviceLogFileNames(), ElementsAre(dayFileName()));
    const auto console = consoleLog();
    const auto file = fileLog();
    for (const auto& lines : {console, file}) {
        const auto starting = findLine(lines, STARTING);
        ASSERT_TRUE(starting);
        EXPECT_EQ(starting->file, MAIN_SOURCE);
        EXPECT_EQ(starting->level, "info");
        const auto stop = findLine(lines, "received stop");
        ASSERT_TRUE(stop);
        // The stop line carries no source file or line, unlike the lines from main.
        EXPECT_EQ(stop->file, "");
        EXPECT_EQ(stop->line, "");
        EXPECT_TRUE(hasLine(lines, "response: IN_PROGRESS"));
    }
    // Every line reaches both sinks, so the two logs have equal counts.
    EXPECT_EQ(console.size(), file.size());
    // No colour codes on the console.
    EXPECT_EQ(service().output().find('\x1b'), std::string::npos);
}

// The command line: argument counts, and the port by the rules of std::stoul
// narrowed to 16 bits.
struct CommandLineCase {
    const char* label;
    std::vector<std::string> args;
    bool startFails;
    std::optional<uint16_t> port; // where the data thread connects; nullopt: no host
};

void PrintTo(const CommandLineCase& param, std::ostream* out) {
    *out << param.label;
}

class CommandLineTest : public ServiceTest,
                        public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, StartsWithThePortOrFailsOnIt) {
    const auto& param = GetParam();
    peer();
    addBindableDevice("1-1");
    ConnectionAttempts attempts;
    ASSERT_TRUE(attempts.ok());
    launch(options(param.args), !param.startFails);

    if (param.startFails) {
        EXPECT_EQ(service().awaitExit(EXIT_LIMIT), 1);
        const auto lines = consoleLog();
        const auto line = findLine(lines, "Exception: stoul");
        ASSERT_TRUE(line) << service().output();
        EXPECT_EQ(line->file, MAIN_SOURCE);
        EXPECT_EQ(line->level, "error");
        // The port is parsed after "starting" is logged but before the reader starts, so the first
        // line is present and the reader's is not.
        EXPECT_TRUE(hasLine(lines, STARTING));
        EXPECT_EQ(service().output().find("streaming-request started"), std::string::npos);
        return;
    }

    EXPECT_TRUE(hasLine(consoleLog(), STARTING));
    EXPECT_EQ(ask(Request::DEVICE_ATTACH, "1-1"), Response::SUCCESS);
    if (param.port) {
        // The attach starts the data thread, whose first SYN on loopback shows the narrowed port.
        // Cases with no host check nothing here.
        EXPECT_EQ(attempts.firstPort(ANSWER_LIMIT), param.port);
    }
    EXPECT_EQ(stop(), 0);
}

// Twenty nines exceed the 64-bit unsigned maximum, which has 20 digits starting with 18, so
// std::stoul throws out_of_range.
const std::string TWENTY_NINES(20, '9');

// Worked values: "-1" becomes ULONG_MAX through stoul and narrows to 65535; 70000 − 65536 = 4464;
// 65536 narrows to 0; "0x10" in base 10 stops at 'x' and gives 0; "3240abc" stops at the letters;
// a leading blank and a '+' are accepted. "abc", "-" and "" have no digits and throw
// invalid_argument.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"NoArgument", {}, false, std::nullopt},
        CommandLineCase{"OneArgument", {"127.0.0.1"}, false, std::nullopt},
        CommandLineCase{"ThreeArguments", {"127.0.0.1", "3240", "x"}, false, std::nullopt},
        CommandLineCase{"Plain", {"127.0.0.1", "3240"}, false, 3240},
        CommandLineCase{"Plus", {"127.0.0.1", "+3240"}, false, 3240},
        CommandLineCase{"LeadingBlank", {"127.0.0.1", " 3240"}, false, 3240},
        CommandLineCase{"TrailingText", {"127.0.0.1", "3240abc"}, false, 3240},
        CommandLineCase{"HexLooking", {"127.0.0.1", "0x10"}, false, 0},
        CommandLineCase{"MinusOne", {"127.0.0.1", "-1"}, false, 65535},
        CommandLineCase{"JustAbove16Bits", {"127.0.0.1", "65536"}, false, 0},
        CommandLineCase{"Seventy000", {"127.0.0.1", "70000"}, false, 4464},
        CommandLineCase{"Letters", {"127.0.0.1", "abc"}, true, std::nullopt},
        CommandLineCase{"LoneMinus", {"127.0.0.1", "-"}, true, std::nullopt},
        CommandLineCase{"Empty", {"127.0.0.1", ""}, true, std::nullopt},
        CommandLineCase{"TwentyNines", {"127.0.0.1", TWENTY_NINES}, true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// Kernel modules: whatever modprobe does, start-up goes on.
struct ModuleCase {
    const char* label;
    std::optional<std::string> modprobe; // nullopt: none on PATH
    std::optional<uid_t> user;
    std::vector<std::string> calls;
    bool warning; // "load drivers error: -1"
};

void PrintTo(const ModuleCase& param, std::ostream* out) {
    *out << param.label;
}

class ModuleLoadingTest : public ServiceTest, public ::testing::WithParamInterface<ModuleCase> {};

TEST_P(ModuleLoadingTest, StartUpGoesOn) {
    const auto& param = GetParam();
    peer();
    // Port 1 on loopback; these cases only look at module loading, not at the data connection.
    auto opts = options({"127.0.0.1", "1"});
    opts.modprobeScript = param.modprobe;
    opts.user = param.user;
    launch(opts);

    EXPECT_EQ(service().modprobeCalls(), param.calls);
    const auto lines = consoleLog();
    const auto warning = findLine(lines, "load drivers error: -1");
    EXPECT_EQ(warning.has_value(), param.warning) << service().output();
    if (warning) {
        EXPECT_EQ(warning->level, "warning");
        EXPECT_EQ(warning->file, MAIN_SOURCE);
    }
    // Exactly one warning from main in the warning case and none otherwise, so no other start-up
    // step may warn.
    EXPECT_THAT(messagesOf(lines, "warning", MAIN_SOURCE).size(), param.warning ? 1u : 0u);
    EXPECT_TRUE(hasLine(lines, STARTING));
    EXPECT_EQ(stop(), 0);
}

const std::vector<std::string> ALL_MODULES{"usbip-core", "usbip-host", "vhci-hcd"};
constexpr uid_t NOBODY = 65534;

// Expected calls follow the module order and stop after the first failure, so "exit 1" leaves only
// usbip-core. No modprobe on PATH, or a non-root user, means no calls, but only the non-root case
// logs the warning.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleLoadingTest,
    ::testing::Values(ModuleCase{"AllLoad", "exit 0", std::nullopt, ALL_MODULES, false},
                      ModuleCase{"FirstFails", "exit 1", std::nullopt, {"usbip-core"}, false},
                      ModuleCase{"NoModprobe", std::nullopt, std::nullopt, {}, false},
                      ModuleCase{"NotRoot", "exit 0", NOBODY, {}, true}),
    [](const auto& info) { return std::string(info.param.label); });

// Standard descriptors closed at start, as with `<&-`, `>&-` or `2>&-`: the
// service opens them on /dev/null before anything else, so its log file
// never takes a console number.
struct ClosedStreamsCase {
    const char* label;
    std::vector<int> closed;
};

void PrintTo(const ClosedStreamsCase& param, std::ostream* out) {
    *out << param.label;
}

class ClosedStreamsTest : public ServiceTest,
                          public ::testing::WithParamInterface<ClosedStreamsCase> {};

TEST_P(ClosedStreamsTest, AreOpenedOnDevNullAndEachLogLineIsWrittenOnce) {
    peer();
    auto opts = options({"127.0.0.1", "1"});
    opts.closedDescriptors = GetParam().closed;
    launch(opts, false);

    // A request is answered before the descriptors are checked, so start-up has certainly reopened
    // them by then.
    EXPECT_EQ(ask(Request::DEVICE_LIST), Response::SUCCESS);
    for (const int fd : GetParam().closed) {
        const auto opened = openDescriptor(service().pid(), fd);
        ASSERT_TRUE(opened) << "descriptor " << fd;
        EXPECT_EQ(opened->target, "/dev/null") << "descriptor " << fd;
        // Standard input is reopened read-only, and output and errors write-only.
        EXPECT_EQ(opened->accessMode, fd == STDIN_FILENO ? O_RDONLY : O_WRONLY)
            << "descriptor " << fd;
    }
    EXPECT_EQ(stop(), 0);

    // Written twice when the log file takes a console number.
    const auto file = fileLog();
    // If the log file took descriptor 1 or 2, the console sink would also write into it and each
    // line would appear twice.
    for (const char* message :
         {STARTING, "processing new request: 0", "response: SUCCESS", "received stop"}) {
        EXPECT_EQ(countMessage(file, message), 1u) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClosedStreamsTest,
    ::testing::Values(ClosedStreamsCase{"Input", {STDIN_FILENO}},
                      ClosedStreamsCase{"Output", {STDOUT_FILENO}},
                      ClosedStreamsCase{"Errors", {STDERR_FILENO}},
                      ClosedStreamsCase{"AllThree", {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}}),
    [](const auto& info) { return std::string(info.param.label); });

// The signal mask of the calling thread, as /proc shows it ("SigBlk:").
std::string ownBlockedSignals() {
    // thread-self, because the mask belongs to a thread and launch is expected to pass on this
    // thread's mask.
    std::ifstream status("/proc/thread-self/status");
    for (std::string line; std::getline(status, line);) {
        // rfind from position 0 is a starts-with test.
        if (line.rfind("SigBlk:", 0) == 0) {
            return line;
        }
    }
    return "";
}

// The service blocks SIGPIPE for itself; the modules' loader gets the mask
// that the service was started with, as if started from the same shell.
TEST_F(StartupTest, ModprobeRunsWithTheMaskTheServiceWasStartedWith) {
    peer();
    auto opts = options({"127.0.0.1", "1"});
    // Shell built-ins only: PATH holds no more than modprobe.
    opts.modprobeScript = "while read -r line; do case $line in SigBlk:*) echo \"$line\";; esac; "
                          "done < /proc/$$/status";
    launch(opts);
    EXPECT_EQ(stop(), 0);

    const std::string expected = ownBlockedSignals();
    ASSERT_FALSE(expected.empty());
    std::vector<std::string> masks;
    std::istringstream output(service().output());
    for (std::string line; std::getline(output, line);) {
        if (line.rfind("SigBlk:", 0) == 0) {
            masks.push_back(line);
        }
    }
    // Three lines, one per module call (the script's loop exits 0, so all three run), each equal
    // to the test thread's mask. This shows the service's SIGPIPE block does not reach its
    // children.
    EXPECT_EQ(masks, std::vector<std::string>(3, expected)) << service().output();
}

} // namespace
} // namespace telvaron::test
