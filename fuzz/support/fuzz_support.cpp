/*
 * Fuzz-target helpers: sanitizer allocation limits, quiet output, a restart under umockdev's
 * preload, and fixtures that turn fuzzer bytes into the inputs a target reads. Connection and
 * MemoryFile copy the bytes into a socket or an in-memory file when constructed and close their
 * descriptors on destruction. LoopbackRemote binds one listener for its lifetime and serves each
 * answerNext() on a fresh thread that finish() joins. InputCursor reads the input front to back.
 * Setup failures go through fail(), which aborts with errno's text.
 */
#include "fuzz/support/fuzz_support.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// An allocation above 1 GiB fails, as on a machine without that memory, so
// that a size taken from the input runs the code's own failure path instead
// of ending the run with the sanitizer's out-of-memory report. Weak: the
// sysfs fixture brings its own defaults, and targets on the fixture get
// these through the environment when they restart under umockdev.
#define TVPC_FUZZ_ALLOCATION_LIMIT "allocator_may_return_null=1:max_allocation_size_mb=1024"
// The sanitizer runtime asks for these options at start-up; being weak, a strong definition linked
// elsewhere takes their place.
extern "C" __attribute__((weak)) const char* __asan_default_options() {
    return TVPC_FUZZ_ALLOCATION_LIMIT;
}
extern "C" __attribute__((weak)) const char* __tsan_default_options() {
    return TVPC_FUZZ_ALLOCATION_LIMIT;
}

namespace telvaron::fuzz {

namespace {

// Aborting rather than exiting makes a broken setup stand out to the fuzzer; errno is read here,
// so call it right after the failing call.
[[noreturn]] void fail(std::string_view what) {
    std::fprintf(stderr, "fuzz support: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
                 std::strerror(errno));
    std::abort();
}

bool umockdevLoaded() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "umockdev") != nullptr;
}

// An existing value is kept and the options are appended after a colon:
// ASAN_OPTIONS="detect_leaks=0" becomes "detect_leaks=0:" followed by the given options; an unset
// or empty variable gets the options alone.
void appendOptions(const char* variable, const std::string& options) {
    std::string value = options;
    if (const char* old = std::getenv(variable); old != nullptr && *old != '\0') {
        value = std::string(old) + ":" + options;
    }
    setenv(variable, value.c_str(), 1);
}

// For the restarted program: gcc's ASan runtime refuses to start when a
// preload comes before it, and the allocation limit holds there as well.
void sanitizerOptionsForPreload() {
    appendOptions("ASAN_OPTIONS", "verify_asan_link_order=0:" TVPC_FUZZ_ALLOCATION_LIMIT);
    appendOptions("TSAN_OPTIONS", TVPC_FUZZ_ALLOCATION_LIMIT);
}

} // namespace

void silenceOutput() {
    // Any value, even an empty one, keeps both the log and standard output.
    if (std::getenv("TVPC_FUZZ_VERBOSE") != nullptr) {
        return;
    }
    auto quiet =
        std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
    spdlog::set_default_logger(quiet);
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Only standard output is redirected, so the fuzzer's report on standard error still shows;
    // once dup2 succeeds, standard output holds its own reference and the extra descriptor can be
    // closed.
    if (devnull < 0 || dup2(devnull, STDOUT_FILENO) < 0) {
        fail("redirecting standard output");
    }
    close(devnull);
}

void runUnderUmockdev(int* argc, char*** argv) {
    // A program that is already under the preload returns here and goes on initialising, so the
    // restart happens at most once.
    if (umockdevLoaded()) {
        return;
    }
    sanitizerOptionsForPreload();
    std::vector<char*> args;
    // The original command line follows the wrapper's name, so the wrapper gets the program and
    // all its arguments to run.
    args.push_back(const_cast<char*>("umockdev-wrapper"));
    for (int i = 0; i < *argc; ++i) {
        args.push_back((*argv)[i]);
    }
    args.push_back(nullptr);
    // execvp returns only on failure, so reaching fail() means the wrapper could not be started.
    execvp(args[0], args.data());
    fail("starting umockdev-wrapper");
}

Connection::Connection(const uint8_t* data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        fail("socketpair");
    }
    m_Local = fds[0];
    m_Remote = fds[1];
    size_t sent = 0;
    while (sent < size) {
        // MSG_DONTWAIT keeps the constructor from blocking once the socket buffers are full;
        // MSG_NOSIGNAL gives an error instead of SIGPIPE.
        ssize_t n = send(m_Remote, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<size_t>(n);
    }
    // Shutting the far end's sending side makes reads on fd() see end of stream after the queued
    // bytes.
    shutdown(m_Remote, SHUT_WR);
}

Connection::~Connection() {
    close(m_Local);
    close(m_Remote);
}

LoopbackRemote::LoopbackRemote() {
    m_Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero, so the kernel picks a free one and getsockname() then reads it back
    // into address.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (m_Listener < 0 || bind(m_Listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(m_Listener, 4) != 0 ||
        getsockname(m_Listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail("loopback listener");
    }
    m_Port = ntohs(address.sin_port);
}

LoopbackRemote::~LoopbackRemote() {
    finish();
    close(m_Listener);
}

void LoopbackRemote::answerNext(const uint8_t* data, size_t size) {
    // Any earlier server thread is joined first, so at most one runs and m_Server can be
    // reassigned.
    finish();
    m_Accepted = false;
    // The bytes are copied into the lambda, so the caller's buffer may go away as soon as this
    // returns.
    m_Server = std::thread([this, bytes = std::vector<uint8_t>(data, data + size)] {
        // A caller that never connects must not leave this thread hanging.
        pollfd waiting{m_Listener, POLLIN, 0};
        // A timeout of 10000 ms means a caller that never connects ends the thread after ten
        // seconds.
        if (poll(&waiting, 1, 10000) != 1) {
            return;
        }
        int connection = accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            return;
        }
        m_Accepted = true;
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += static_cast<size_t>(n);
        }
        shutdown(connection, SHUT_WR);
        char sink[512];
        // Draining until the client closes keeps this side from closing the connection while the
        // client is still sending.
        while (recv(connection, sink, sizeof(sink), 0) > 0) {
        }
        close(connection);
    });
}

bool LoopbackRemote::finish() {
    if (m_Server.joinable()) {
        m_Server.join();
    }
    return m_Accepted;
}

uint8_t InputCursor::byte() {
    // Past the end it returns 0 without moving, so later reads keep yielding zeros.
    return m_Pos < m_Size ? m_Data[m_Pos++] : 0;
}

uint16_t InputCursor::u16() {
    uint16_t high = byte();
    // Big-endian: the bytes 0x12 then 0x34 give 0x1234. The first byte is read into its own
    // statement so the two reads happen in a fixed order.
    return static_cast<uint16_t>(high << 8 | byte());
}

std::string InputCursor::text(size_t maxLength) {
    // One byte picks the length modulo maxLength + 1, which is then clamped to what remains: with
    // maxLength 10 and byte 37, the length is 37 % 11 = 4, or 2 when only 2 bytes are left.
    size_t length = byte() % (maxLength + 1);
    length = std::min(length, restSize());
    std::string result(reinterpret_cast<const char*>(rest()), length);
    m_Pos += length;
    return result;
}

MemoryFile::MemoryFile(const uint8_t* data, size_t size) {
    m_Fd = memfd_create("fuzz-input", MFD_CLOEXEC);
    if (m_Fd < 0) {
        fail("memfd_create");
    }
    size_t written = 0;
    while (written < size) {
        ssize_t n = write(m_Fd, data + written, size - written);
        if (n <= 0) {
            fail("writing the input file");
        }
        written += static_cast<size_t>(n);
    }
    // The path opens the same descriptor through procfs: descriptor 5 gives "/proc/self/fd/5". It
    // is valid only while this object keeps the descriptor open.
    m_Path = "/proc/self/fd/" + std::to_string(m_Fd);
}

MemoryFile::~MemoryFile() {
    close(m_Fd);
}

void require(bool condition, std::string_view what) {
    if (!condition) {
        std::fprintf(stderr, "contract broken: %.*s\n", static_cast<int>(what.size()), what.data());
        std::abort();
    }
}

} // namespace telvaron::fuzz
