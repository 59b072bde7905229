/*
 * Checks the printf-style bridge log_info, log_dbg and log_err into spdlog's default logger. Each
 * call must give one record at its level, carrying the bridge's own source file, a line and the
 * bridge function's name, with the formatted message cut to 1023 characters and braces kept
 * literal. Every test reads the records through a LogCapture of its own, and the tests also cover
 * level filtering, a missing default logger and two threads logging at once.
 */
#include "derovored/usbip/spdlog_wrapper.h"

#include <cctype>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace {

using telvaron::test::LogCapture;
using telvaron::test::LogRecord;

using LogFn = void (*)(const char*, ...);

// Keeps what follows the last '/', or the whole path when there is none.
std::string base_name(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct LevelCase {
    const char* function;
    LogFn log;
    spdlog::level::level_enum level;
    const char* levelText;
};

void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << c.function;
}

class BridgeLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(BridgeLevel, OneRecordAtItsLevelWithTheBridgesOwnLocation) {
    const LevelCase& c = GetParam();
    LogCapture logs;

    c.log("x");

    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    const LogRecord& r = records[0];
    EXPECT_EQ(r.message, "x");
    EXPECT_EQ(r.level, c.level);
    // The location is the bridge's own file, not this test's, and it also appears in the record's
    // formatted text.
    EXPECT_EQ(base_name(r.file), "spdlog_wrapper.cpp");
    EXPECT_GT(r.line, 0);
    EXPECT_EQ(r.function, c.function);
    const std::string source = "[spdlog_wrapper.cpp:" + std::to_string(r.line) + "]";
    EXPECT_NE(r.text.find(source), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("[tv-periphery-client]"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find(std::string("[") + c.levelText + "] x"), std::string::npos) << r.text;
}

// log_dbg is expected at info level, the same as log_info.
INSTANTIATE_TEST_SUITE_P(
    Levels, BridgeLevel,
    ::testing::Values(LevelCase{"log_info", log_info, spdlog::level::info, "info"},
                      LevelCase{"log_dbg", log_dbg, spdlog::level::info, "info"},
                      LevelCase{"log_err", log_err, spdlog::level::err, "error"}),
    [](const auto& info) { return std::string(info.param.function); });

struct TextCase {
    const char* name;
    std::string text;     // handed over through "%s"
    std::string expected; // the record's message
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class BridgeText : public ::testing::TestWithParam<TextCase> {};

TEST_P(BridgeText, MessageIsTheFormattedTextCutTo1023) {
    const TextCase& c = GetParam();
    LogCapture logs;

    log_info("%s", c.text.c_str());

    EXPECT_EQ(logs.messages(), std::vector<std::string>{c.expected});
}

// 1023 characters pass whole, while 1024 already loses the last one; text handed through "%s" is
// not read again as a format, so its braces stay.
INSTANTIATE_TEST_SUITE_P(
    Texts, BridgeText,
    ::testing::Values(TextCase{"Empty", "", ""},
                      TextCase{"Exactly1023", std::string(1023, 'a'), std::string(1023, 'a')},
                      TextCase{"Exactly1024", std::string(1024, 'b'), std::string(1023, 'b')},
                      TextCase{"Far beyond", std::string(5000, 'c'), std::string(1023, 'c')},
                      TextCase{"Braces", "a {} b {0} {{ }", "a {} b {0} {{ }"},
                      TextCase{"Format specs of fmt", "{:>10} {:x}", "{:>10} {:x}"},
                      TextCase{"Trailing newline", "detached!\n", "detached!\n"}),
    [](const auto& info) {
        // Test names may only hold letters, digits and underscores, so "Far beyond" becomes
        // "Far_beyond".
        std::string name = info.param.name;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    });

TEST(Bridge, FormatsPrintfStyleAndKeepsTheNewline) {
    LogCapture logs;

    log_err("Port %d is already detached!\n", 3);
    // "%#0x" of 3 gives "0x3", as printf does.
    log_dbg("unexpected pdu %#0x for %#0x", 3, 5);
    log_info("%-20s = %x", "bcdDevice", 0x100);

    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Port 3 is already detached!\n",
                                                         "unexpected pdu 0x3 for 0x5",
                                                         "bcdDevice            = 100"}));
}

TEST(Bridge, BracesInTheFormatItselfAreLiteral) {
    LogCapture logs;

    // Braces in the format string itself are not treated as fmt placeholders.
    log_info("{} %d {}", 7);

    EXPECT_EQ(logs.messages(), std::vector<std::string>{"{} 7 {}"});
}

TEST(Bridge, RecordsOnlyWhatTheDefaultLoggersLevelAdmits) {
    LogCapture logs;
    // At error level only the log_err record passes.
    spdlog::default_logger()->set_level(spdlog::level::err);

    log_info("info");
    log_dbg("dbg");
    log_err("err");

    EXPECT_EQ(logs.messages(), std::vector<std::string>{"err"});
}

TEST(Bridge, NoDefaultLoggerMeansNoRecordAndNoCrash) {
    LogCapture logs; // brings the previous default logger back afterwards
    // With no default logger, all three calls must return without a record and without a crash.
    spdlog::set_default_logger(nullptr);

    log_info("info");
    log_dbg("dbg");
    log_err("err");

    EXPECT_TRUE(logs.records().empty());
}

const int PER_THREAD = 500;

TEST(Bridge, TwoThreadsEachGetWholeRecords) {
    LogCapture logs;
    // 1000 characters stay under the 1023 cut, so any message equal to neither text is a mix of
    // two threads' records.
    const std::string a(1000, 'a');
    const std::string b(1000, 'b');

    // The strings are passed by pointer and outlive both threads, which are joined before the
    // check.
    auto writer = [](const std::string* text) {
        for (int i = 0; i < PER_THREAD; ++i) {
            log_info("%s", text->c_str());
        }
    };
    std::thread ta(writer, &a);
    std::thread tb(writer, &b);
    ta.join();
    tb.join();

    int seenA = 0;
    int seenB = 0;
    for (const auto& message : logs.messages()) {
        if (message == a) {
            ++seenA;
        } else if (message == b) {
            ++seenB;
        } else {
            ADD_FAILURE() << "mixed record: " << message.substr(0, 40);
        }
    }
    EXPECT_EQ(seenA, PER_THREAD);
    EXPECT_EQ(seenB, PER_THREAD);
}

} // namespace
