#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Helpers shared by the fuzz targets: quiet logging, one connection's bytes
// on a socket, a sysfs testbed, and a cursor over the fuzzer's input.
namespace telvaron::fuzz {

// Backend log lines go to a logger without sinks and standard output to
// /dev/null, so that a run prints only the fuzzer's own report; with
// TVPC_FUZZ_VERBOSE set both stay, to see what an input does.
void silenceOutput();

// Restarts the program under umockdev's preload when it is not loaded yet, so
// that libudev and open() of /sys paths see a testbed instead of the machine.
// Call first thing in LLVMFuzzerInitialize.
void runUnderUmockdev(int* argc, char*** argv);

// A connected socket pair whose far end has sent `bytes` and then shut its
// sending side, as a remote that sends one message and waits. Bytes beyond
// what the socket buffers hold are dropped. Answers sent on fd() stay in the
// buffers unread; both ends are closed on destruction.
class Connection {
public:
    Connection(const uint8_t* data, size_t size);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return m_Local; }

private:
    int m_Local = -1;
    int m_Remote = -1;
};

// A remote on loopback TCP that answers the next connection made to port()
// with the given bytes, then shuts its sending side and reads until the
// other side closes: one message sent, whatever comes back ignored.
class LoopbackRemote {
public:
    LoopbackRemote();
    ~LoopbackRemote();
    LoopbackRemote(const LoopbackRemote&) = delete;
    LoopbackRemote& operator=(const LoopbackRemote&) = delete;

    uint16_t port() const { return m_Port; }
    // Serves one connection with `bytes` on a thread of its own until finish().
    void answerNext(const uint8_t* data, size_t size);
    // Waits until that connection is over; true when one was accepted.
    bool finish();

private:
    int m_Listener = -1;
    uint16_t m_Port = 0;
    std::thread m_Server;
    bool m_Accepted = false;
};

// Takes the input apart front to back; every read past the end yields zeros
// or an empty text.
class InputCursor {
public:
    InputCursor(const uint8_t* data, size_t size) : m_Data(data), m_Size(size) {}

    uint8_t byte();
    uint16_t u16();
    // A text of at most `maxLength` bytes, its length taken from one byte.
    std::string text(size_t maxLength);
    const uint8_t* rest() const { return m_Data + m_Pos; }
    size_t restSize() const { return m_Size - m_Pos; }

private:
    const uint8_t* m_Data;
    size_t m_Size;
    size_t m_Pos = 0;
};

// A file with the given content, named by a path that open() accepts, kept
// in memory and removed on destruction.
class MemoryFile {
public:
    MemoryFile(const uint8_t* data, size_t size);
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    const std::string& path() const { return m_Path; }

private:
    int m_Fd = -1;
    std::string m_Path;
};

// Aborts with `what` when `condition` is false, so that the fuzzer reports
// a broken contract like a crash.
void require(bool condition, std::string_view what);

} // namespace telvaron::fuzz
