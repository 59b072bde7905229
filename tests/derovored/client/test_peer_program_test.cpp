/*
 * Runs the test peer binary as a child process with pipes on its standard input and output and
 * checks a whole conversation with the service that the fixture starts. PeerProgram writes one
 * command line and reads one reply line per call, and kills and reaps the child when destroyed.
 * The test walks a table of commands and expected replies, then ends the service and checks its
 * exit status.
 */
#include "tests/derovored/client/service_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace telvaron::test {
namespace {

// The test peer program, spoken to line by line over its standard input and
// output.
class PeerProgram {
public:
    PeerProgram() {
        int toChild[2];
        int fromChild[2];
        // On pipe failure no child is started and both streams stay null, so line() reports
        // "<closed>".
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
            return;
        }
        m_Pid = fork();
        // The child replaces its standard input and output with the pipe ends and drops the
        // parent's ends; _exit(127) after a failed exec skips the copied process's exit handlers.
        if (m_Pid == 0) {
            dup2(toChild[0], STDIN_FILENO);
            dup2(fromChild[1], STDOUT_FILENO);
            close(toChild[1]);
            close(fromChild[0]);
            execl(TVPC_TEST_PEER_BINARY, TVPC_TEST_PEER_BINARY, static_cast<char*>(nullptr));
            _exit(127);
        }
        // The parent closes the child's ends, so that when the child exits fgets() sees end of
        // file instead of waiting.
        close(toChild[0]);
        close(fromChild[1]);
        m_In = fdopen(toChild[1], "w");
        m_Out = fdopen(fromChild[0], "r");
    }
    ~PeerProgram() {
        if (m_In) {
            fclose(m_In);
        }
        if (m_Out) {
            fclose(m_Out);
        }
        if (m_Pid > 0) {
            // SIGKILL then waitpid() reaps the child even if it ignores its closed input.
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
        }
    }
    // One line from the program, without its newline.
    std::string line() {
        // A reply longer than 511 bytes comes back split over several calls.
        char text[512] = {};
        if (!m_Out || !fgets(text, sizeof text, m_Out)) {
            return "<closed>";
        }
        std::string result(text);
        if (!result.empty() && result.back() == '\n') {
            result.pop_back();
        }
        return result;
    }
    std::string command(const std::string& text) {
        fprintf(m_In, "%s\n", text.c_str());
        // The flush is needed because stdio buffers writes to a pipe, and the program would not
        // see the command.
        fflush(m_In);
        return line();
    }

private:
    pid_t m_Pid = -1;
    FILE* m_In = nullptr;
    FILE* m_Out = nullptr;
};

class PeerProgramTest : public ServiceTest {};

// A conversation: each command with the reply that it must get.
struct Step {
    const char* command;
    const char* reply;
};

TEST_F(PeerProgramTest, DrivesTheServiceLineByLine) {
    addBindableDevice("1-1");
    PeerProgram program;
    // The program reports ready before the service is started.
    ASSERT_EQ(program.line(), "ok ready");
    start();

    const Step steps[] = {
        {"post 7", "ok"},
        {"await-answer 20000", "ok UNKNOW_REQUEST"},
        {"destroy response", "ok"},
        {"post 0", "ok"},
        {"await-answer 20000", "ok SUCCESS"},
        {"devices", "ok 1"},
        {"", "1-1\tSanDisk Corp. : Cruzer Blade (0781:5567)\t1921\t21863\t0"},
        {"destroy usb-flash-devices", "ok"},
        {"destroy response", "ok"},
        {"post 3 busid=9-9", "ok"},
        {"await-answer 20000", "ok FAILED"},
        {"busid", "ok 9-9"},
        {"destroy busid", "ok"},
        {"destroy response", "ok"},
        {"exists response", "ok no"},
        {"bogus", "error unknown command"},
    };
    for (const auto& step : steps) {
        // An empty command sends nothing and reads the next line, as for the device row that
        // follows "ok 1".
        const std::string reply = *step.command ? program.command(step.command) : program.line();
        EXPECT_EQ(reply, step.reply) << step.command;
    }

    // After "post 10" the service exits with status 0, and the response left in the segment still
    // reads IN_PROGRESS.
    EXPECT_EQ(program.command("post 10"), "ok");
    EXPECT_EQ(service().awaitExit(EXIT_LIMIT), 0);
    EXPECT_EQ(program.command("response"), "ok IN_PROGRESS");
}

} // namespace
} // namespace telvaron::test
