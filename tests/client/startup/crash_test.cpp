#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/startup/crash.hpp"
#include "client/data/config.hpp"
#include "client/data/data_dir.hpp"
#include "client/data/disc.hpp"
#include "client/startup/assembly.hpp"
#include "engine/platform.hpp"
#include "support/support.hpp"
#include "test_disc/test_disc.hpp"
#include "util/thread.hpp"

namespace {

using testing::HasSubstr;
using testing::StartsWith;

std::string read_text(const std::filesystem::path& p) {
    auto bytes = support::read_file(p);
    return std::string(bytes.begin(), bytes.end());
}

// Installs the crash hook over a quiet previous hook for one test, with the data folder in a
// scratch folder and message boxes recorded; everything is put back afterwards.
class CrashHook : public testing::Test {
protected:
    void SetUp() override {
        saved_ = util::take_hook();
        util::set_hook([this](const util::PanicInfo& info) {
            std::lock_guard lock(mutex_);
            previous_saw_log_.push_back(std::filesystem::exists(client::crash_log_path()));
            previous_.push_back(info.message);
        });
        client::crash::install();
        client::set_data_dir_override(tmp_ / "data" / "brumak");
        engine::platform::set_message_box([this](std::string_view title, std::string_view text) {
            std::lock_guard lock(mutex_);
            boxes_.push_back(fmt::format("{}|{}", title, text));
        });
    }
    void TearDown() override {
        engine::platform::set_message_box(nullptr);
        client::set_data_dir_override(std::nullopt);
        util::set_hook(saved_);
        util::set_thread_name("");
    }
    std::filesystem::path log_path() const { return tmp_ / "data" / "brumak" / "crash.log"; }

    support::TempDir tmp_;
    util::PanicHook saved_;
    std::mutex mutex_;
    std::vector<std::string> previous_, boxes_;
    std::vector<bool> previous_saw_log_;
};

TEST_F(CrashHook, MainThreadPanicWritesTheLogAfterThePreviousHookAndShowsTheBox) {
    util::set_thread_name("main");
    int line = __LINE__ + 3;
    util::PanicInfo info;
    try {
        util::panic("the disc is located first");
    } catch (const util::Panic& p) {
        info = p.info();
    }
    std::string description =
        fmt::format("panicked at {}:{}:{}:\nthe disc is located first", __FILE__, line, info.column);
    std::string log = read_text(log_path());  // the missing folders were made
    EXPECT_THAT(log, StartsWith(description + "\n\n"));
    // The backtrace names the functions that led to the panic, and where each stands: at its source
    // line when the program carries line tables, else in the program's file.
    EXPECT_THAT(log, HasSubstr("client::crash::panic_hook"));
    EXPECT_THAT(log, HasSubstr("util::panic_with"));
    const std::string body = "_MainThreadPanicWritesTheLogAfterThePreviousHookAndShowsTheBox_Test::TestBody()\n";
    const std::size_t at = log.find(body);
    ASSERT_NE(at, std::string::npos) << log;
    const std::size_t where = at + body.size();
    const std::string place = log.substr(where, log.find('\n', where) - where);
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_THAT(place, testing::AnyOf(testing::EndsWith(fmt::format("crash_test.cpp:{}", line)),
                                      testing::EndsWith("at " + program)));
    EXPECT_EQ(previous_, std::vector<std::string>{"the disc is located first"});
    EXPECT_EQ(previous_saw_log_, std::vector<bool>{false});
    EXPECT_EQ(boxes_, std::vector<std::string>{fmt::format("brumak|brumak crashed: {}\n\nDetails: {}", description,
                                                            log_path().string())});
}

TEST_F(CrashHook, OtherThreadsWriteTheLogWithoutABoxAndOnlyTheLastPanicStays) {
    util::set_thread_name("main");  // the joiner is the main thread, the panicking one is not
    for (const char* name : {"net", ""}) {
        util::Thread worker(name, [name] { util::panic(fmt::format("a long first message from '{}'", name)); });
        EXPECT_THROW(worker.join(), util::Panic);
    }
    util::Thread second("net", [] { util::panic("short"); });
    EXPECT_THROW(second.join(), util::Panic);
    std::string log = read_text(log_path());
    EXPECT_THAT(log, StartsWith("panicked at "));
    EXPECT_THAT(log, HasSubstr(":\nshort\n\n"));
    EXPECT_THAT(log, testing::Not(HasSubstr("first message")));
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(previous_.size(), 3u);
}

TEST_F(CrashHook, SimultaneousPanicsLeaveOneWholeReport) {
    std::vector<util::Thread> threads;
    std::set<std::string> messages;
    for (int i = 0; i < 8; ++i) {
        std::string message(2000, static_cast<char>('a' + i));
        messages.insert(message);
        threads.emplace_back("", [message] { util::panic(message); });
    }
    for (auto& t : threads) EXPECT_THROW(t.join(), util::Panic);
    std::string log = read_text(log_path());
    std::size_t start = log.find(":\n") + 2;
    std::string message = log.substr(start, 2000);
    EXPECT_TRUE(messages.count(message)) << message.substr(0, 40);
    EXPECT_EQ(log.find("panicked at", 1), std::string::npos);
    EXPECT_EQ(log.substr(start + 2000, 2), "\n\n");
}

TEST_F(CrashHook, AnUnwritableLogStillShowsTheBox) {
    support::write_file(tmp_ / "data", std::string("a file where the folder should be"));
    util::set_thread_name("main");
    EXPECT_THROW(util::panic("x"), util::Panic);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_THAT(boxes_[0], HasSubstr("Details: " + log_path().string()));
}

// The process entry, as the real program runs it, in a child process.
TEST(CrashEntry, APanicEndsTheProcessWithCode101AndLeavesCrashLog) {
    // The child is a fork of this process, so it writes where this test looks.
    testing::FLAGS_gtest_death_test_style = "fast";
    support::TempDir tmp;
    const char* old = std::getenv("XDG_DATA_HOME");
    std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    client::set_data_dir_override(std::nullopt);
    std::filesystem::path log = tmp / "brumak" / "crash.log";

    struct Case {
        std::function<void()> body;
        const char* message;
    } cases[] = {
        {[] { util::panic("settings exploded"); }, "settings exploded"},
        {[] { throw std::runtime_error("vector::at"); }, "uncaught exception: vector::at"},
    };
    for (auto& c : cases) {
        EXPECT_EXIT(std::exit(client::crash::run_main(c.body)), testing::ExitedWithCode(101),
                    testing::AllOf(HasSubstr(fmt::format("thread 'main' panicked at ")),
                                   HasSubstr(fmt::format("brumak: brumak crashed: panicked at ")),
                                   HasSubstr(fmt::format("{}\n\nDetails: {}", c.message, log.string()))));
        std::string text = read_text(log);
        EXPECT_THAT(text, HasSubstr(fmt::format(":\n{}\n\n", c.message)));
        EXPECT_THAT(text, HasSubstr("util::panic_with"));  // a backtrace follows
    }
    EXPECT_EQ(client::crash::run_main([] {}), 0);

    if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
}

// A panic on one of the workers that make the disc's files, in start-up as main runs it: the worker
// records it without a box, and the main thread panics after the join and shows its box.
TEST(CrashEntry, APanicOnAPreparationWorkerShowsTheBoxAndEndsWith101) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "the files are made on this thread alone";
    testing::FLAGS_gtest_death_test_style = "fast";
    support::TempDir tmp;
    const auto& made = test_disc::shared_default();
    const char* old = std::getenv("XDG_DATA_HOME");
    std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    setenv("ZKR_BIN", made.bin.c_str(), 1);
    client::set_data_dir_override(std::nullopt);
    const std::filesystem::path log = tmp / "brumak" / "crash.log";

    const auto start = [] {
        engine::platform::set_message_box([](std::string_view title, std::string_view text) {
            std::fputs(fmt::format("box {}: {}\n", title, text).c_str(), stderr);
        });
        // The main thread holds its first group until a worker has panicked over another, so the
        // panic is a worker's however the groups fall to the threads.
        static std::atomic<bool> worker_panicked{false};
        client::disc::set_group_hook([] {
            if (util::thread_name() != "main") {
                worker_panicked = true;
                worker_panicked.notify_all();
                util::panic("a worker's fault");
            }
            worker_panicked.wait(false);
        });
        client::config::Config config = client::config::Config::load();
        client::assembly::start_up(config);
    };
    EXPECT_EXIT(std::exit(client::crash::run_main(start)), testing::ExitedWithCode(101),
                testing::AllOf(HasSubstr(":\na worker's fault\n"),
                               HasSubstr("box brumak: brumak crashed: panicked at "),
                               HasSubstr(fmt::format(":\na scoped thread panicked\n\nDetails: {}\n", log.string()))));
    EXPECT_THAT(read_text(log), HasSubstr(":\na scoped thread panicked\n\n"));

    unsetenv("ZKR_BIN");
    if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
}

}  // namespace
