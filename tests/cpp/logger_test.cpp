#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <regex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/facade.hpp"
#include "core/random.hpp"
#include "log/log_file.hpp"
#include "log/log_fork.hpp"
#include "log/log_stream.hpp"
#include "log/logger.hpp"
#include "fault_injection.hpp"
#include "seccomp_support.hpp"
#include "test_util.hpp"

using namespace std::chrono_literals;
using zorv::FileSystem;
using zorv::LogConfig;
using zorv::LogEntry;
using zorv::LogFlushPolicy;
using zorv::Logger;
using zorv::LogLevel;
using zorv::testing::FailAllocations;
using zorv::testing::FileSizeLimit;
using zorv::testing::lines_of;
using zorv::testing::slurp;
using zorv::testing::TempDir;
using zorv::testing::thread_count;
namespace stdfs = std::filesystem;

// A forked child of a process with other threads starts threads of its own:
// ThreadSanitizer refuses that, and GCC 12's AddressSanitizer takes no lock of
// its own allocator around fork.
#if defined(__SANITIZE_THREAD__)
#define SKIP_FORKS_OF_THREADS_UNDER_SANITIZERS() \
    GTEST_SKIP() << "ThreadSanitizer refuses new threads in the child of a multi-threaded fork"
#elif defined(__SANITIZE_ADDRESS__)
#define SKIP_FORKS_OF_THREADS_UNDER_SANITIZERS() \
    GTEST_SKIP() << "AddressSanitizer's allocator lock may be held by another thread at the fork"
#else
#define SKIP_FORKS_OF_THREADS_UNDER_SANITIZERS() (void)0
#endif

namespace {

// A data root in a fresh directory and a logger configuration writing there.
struct LogFixture : ::testing::Test {
    TempDir dir;
    FileSystem fs{dir.path()};
    LogConfig config;
    stdfs::path logs() const { return dir / ".zov/logs"; }
    std::vector<std::string> lines(const std::string& name = "zov.log") const { return lines_of(slurp(logs() / name)); }

    // The log file as a FIFO that nobody has opened yet.
    stdfs::path make_fifo() const {
        stdfs::create_directories(logs());
        const stdfs::path fifo = logs() / "zov.log";
        if (::mkfifo(fifo.c_str(), 0600) != 0)
            throw std::system_error(errno, std::generic_category(), "mkfifo " + fifo.string());
        return fifo;
    }

    // Every line of the log file and its rotated copies.
    size_t lines_across_files(size_t* files = nullptr) const {
        size_t total = 0, count = 0;
        for (const auto& f : stdfs::directory_iterator(logs())) {
            std::string text = slurp(f.path());
            EXPECT_TRUE(text.empty() || text.back() == '\n') << f.path();
            for (const auto& line : lines_of(text)) {
                EXPECT_TRUE(line.starts_with("{\"event\":\"load\",\"level\":\"INFO\",\"message\":\"entry "))
                    << "split line in " << f.path() << ": " << line;
                ++total;
            }
            ++count;
        }
        if (files) *files = count;
        return total;
    }
};

LogEntry entry(LogLevel level, std::string target, std::string message) {
    return LogEntry{5'042'000'000, level, std::move(target), std::move(message), {}};
}

std::string text_line(const LogEntry& e) {
    std::string out;
    zorv::append_text_line(out, e);
    return out;
}

std::string json_line(const LogEntry& e) {
    std::string out;
    zorv::append_json_line(out, e);
    return out;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// Counts its formatting.
int formatted = 0;
struct Costly {};

}  // namespace

template <>
struct fmt::formatter<Costly> : fmt::formatter<std::string_view> {
    auto format(Costly, fmt::format_context& ctx) const {
        ++formatted;
        return fmt::formatter<std::string_view>::format("costly", ctx);
    }
};

// --- line formats, byte for byte -------------------------------------------

TEST(LogLine, TextLines) {
    struct Case {
        LogEntry e;
        const char* line;
    };
    const Case cases[] = {
        {entry(LogLevel::Info, "ZORV.LogAnalytics", "M"),
         R"(5.042Z [INFO] ZORV.LogAnalytics event=ZORV.LogAnalytics - "M" ctx={ event="ZORV.LogAnalytics" })"},
        {entry(LogLevel::Error, "ZORV.Runtime", "module=db phase=init error=boom"),
         R"(5.042Z [ERROR] ZORV.Runtime event=ZORV.Runtime - "module=db phase=init error=boom" ctx={ event="ZORV.Runtime" })"},
        {entry(LogLevel::Warn, "t", "line\nbreak \"q\" back\\slash\ttab\r\x01"),
         R"(5.042Z [WARN] t event=t - "line\nbreak \"q\" back\\slash\ttab\r\u{1}" ctx={ event="t" })"},
        {entry(LogLevel::Debug, "t", std::string("nul\0", 4)),
         R"(5.042Z [DEBUG] t event=t - "nul\0" ctx={ event="t" })"},
        {entry(LogLevel::Info, "t", "e\xCC\x81 caf\xC3\xA9"),  // combining acute accent escaped
         "5.042Z [INFO] t event=t - \"e\\u{301} caf\xC3\xA9\" ctx={ event=\"t\" }"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_line(c.e), c.line);
}

TEST(LogLine, JsonLinesEscapeTheMessageOnce) {
    auto e = entry(LogLevel::Warn, "api", "say \"hi\"\nnext\\");
    std::string line = json_line(e);
    EXPECT_EQ(line,
              R"({"event":"api","level":"WARN","message":"say \"hi\"\nnext\\","target":"api","timestamp":"5.042Z"})");
    EXPECT_EQ(nlohmann::json::parse(line)["message"], e.message);
}

TEST(LogLine, ContextPairsJoinTheLine) {
    auto e = entry(LogLevel::Info, "svc", "m");
    e.context = {{"parent_span_id", "p"}, {"request", "r1"}, {"span_id", "s"}, {"trace_id", "t"}};
    EXPECT_EQ(text_line(e),
              R"(5.042Z [INFO] svc event=svc trace_id="t" span_id="s" - "m" ctx={ event="svc", parent_span_id="p", request="r1" })");
    EXPECT_EQ(json_line(e),
              R"({"event":"svc","level":"INFO","message":"m","parent_span_id":"p","request":"r1","span_id":"s","target":"svc","timestamp":"5.042Z","trace_id":"t"})");
    e.context = {{"span_id", "s"}};
    EXPECT_EQ(text_line(e), R"(5.042Z [INFO] svc event=svc span_id="s" - "m" ctx={ event="svc" })");
}

TEST(LogLine, Timestamps) {
    const std::pair<int64_t, const char*> cases[] = {
        {5'042'000'000, "5.042Z"}, {0, "0.000Z"}, {999'999, "0.000Z"}, {1'700'000'000'007'900'000, "1700000000.007Z"}, {-5, "0.000Z"}};
    for (auto [ns, text] : cases) {
        std::string out;
        zorv::append_timestamp(out, ns);
        EXPECT_EQ(out, text);
    }
}

// --- filter and sampling ----------------------------------------------------

TEST(LoggerFilter, LevelFilter) {
    TempDir dir;
    LogConfig config;
    config.level = LogLevel::Error;
    {
        Logger logger(config, FileSystem(dir.path()));
        for (auto level : {LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error})
            logger.log_message(level, "ZORV.Runtime", std::string(zorv::log_level_name(level)));
        EXPECT_FALSE(logger.admits(LogLevel::Warn, "error"));
    }
    auto lines = lines_of(slurp(dir / ".zov/logs/zov.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[ERROR] ZORV.Runtime"), std::string::npos);
}

TEST(LoggerFilter, OnlyAdmittedEntriesAreFormatted) {
    TempDir dir;
    LogConfig config;
    config.level = LogLevel::Warn;
    config.sampling_default = 0.0f;
    Logger logger(config, FileSystem(dir.path()));
    formatted = 0;
    logger.log(LogLevel::Info, "ZORV.Runtime", "{}", Costly{});  // below the level
    logger.log(LogLevel::Error, "other", "{}", Costly{});        // lost to sampling
    EXPECT_EQ(formatted, 0);
    logger.log(LogLevel::Error, "error", "{}", Costly{});
    EXPECT_EQ(formatted, 1);
}

TEST(LoggerSampling, SeededDrawsRepeat) {
    TempDir dir;
    LogConfig config;
    config.sampling_default = 0.3f;
    Logger logger(config, FileSystem(dir.path()));
    auto run = [&](const char* target) {
        zorv::seed_thread_rng(7);
        std::vector<bool> kept;
        for (int i = 0; i < 2000; ++i) kept.push_back(logger.admits(LogLevel::Info, target));
        return kept;
    };
    auto count = [](const std::vector<bool>& v) { return std::count(v.begin(), v.end(), true); };
    struct Case {
        const char* target;
        double rate;
    };
    for (auto [target, rate] : {Case{"warning", 0.8}, Case{"api_request", 0.5}, Case{"database_query", 0.1},
                                Case{"cache_hit", 0.05}, Case{"ZORV.Runtime", 0.3}}) {
        auto first = run(target);
        EXPECT_EQ(first, run(target)) << target;
        EXPECT_NEAR(count(first) / 2000.0, rate, 0.04) << target;
    }
    // "error" and "cache_miss" are kept without drawing.
    zorv::seed_thread_rng(7);
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(logger.admits(LogLevel::Info, "error"));
        EXPECT_TRUE(logger.admits(LogLevel::Info, "cache_miss"));
    }
    std::mt19937_64 fresh(7);
    EXPECT_EQ(zorv::thread_rng()(), fresh());
}

TEST(LoggerSampling, DefaultRateBoundsAndNaN) {
    TempDir dir;
    struct Case {
        float rate;
        bool other_kept;
    };
    for (auto [rate, kept] : {Case{0.0f, false}, Case{-1.0f, false}, Case{1.0f, true}, Case{2.0f, true},
                              Case{std::numeric_limits<float>::quiet_NaN(), true}}) {
        LogConfig config;
        config.sampling_default = rate;
        Logger logger(config, FileSystem(dir.path()));
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(logger.admits(LogLevel::Info, "ZORV.Lifecycle"), kept) << rate;
            ASSERT_TRUE(logger.admits(LogLevel::Info, "error"));
        }
        EXPECT_EQ(std::isnan(rate) ? 1.0f : rate, logger.sampling_default());
    }
}

// --- the flush thread ---------------------------------------------------------

TEST_F(LogFixture, NothingLoggedCreatesNothing) {
    config.level = LogLevel::Warn;
    {
        Logger logger(config, fs, {10ms, 1000});
        logger.log_message(LogLevel::Info, "t", "filtered");
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(stdfs::exists(dir / ".zov"));
}

TEST_F(LogFixture, ConsoleOnlyWritesNoFile) {
    std::vector<std::string> seen;
    std::mutex mu;
    zorv::facade::set_sink([&](zorv::facade::Level, std::string_view target, std::string_view msg) {
        std::lock_guard g(mu);
        seen.push_back(std::string(target) + "|" + std::string(msg));
    }, zorv::facade::Level::Info);
    config.file_enabled = false;
    {
        Logger logger(config, fs);
        logger.log_message(LogLevel::Info, "a", "one");
        logger.log_message(LogLevel::Warn, "b", "two");
    }
    zorv::facade::set_sink({}, zorv::facade::Level::Off);
    EXPECT_FALSE(stdfs::exists(dir / ".zov"));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].starts_with("zorv::log|")) << seen[0];
    EXPECT_TRUE(seen[1].ends_with(R"([WARN] b event=b - "two" ctx={ event="b" })")) << seen[1];
}

TEST_F(LogFixture, DroppingTheLastHandleWritesEverything) {
    size_t before = thread_count();
    {
        Logger logger(config, fs, {std::chrono::hours(1), 1000});
        EXPECT_EQ(thread_count(), before);  // started by the first entry
        Logger copy = logger;  // shares the thread
        for (int i = 0; i < 10; ++i) logger.log_message(LogLevel::Info, "a", "from logger " + std::to_string(i));
        EXPECT_EQ(thread_count(), before + 1);
        { Logger gone = std::move(logger); }
        for (int i = 0; i < 5; ++i) copy.log_message(LogLevel::Info, "b", "from copy " + std::to_string(i));
        EXPECT_EQ(thread_count(), before + 1);
        EXPECT_FALSE(stdfs::exists(logs() / "zov.log"));
    }
    EXPECT_EQ(zorv::testing::settled_thread_count(before), before);
    auto got = lines();
    ASSERT_EQ(got.size(), 15u);
    EXPECT_NE(got[0].find("\"from logger 0\""), std::string::npos);
    EXPECT_NE(got[14].find("\"from copy 4\""), std::string::npos);
}

TEST_F(LogFixture, EarlyFlushAtBatchSize) {
    Logger logger(config, fs, {std::chrono::hours(1), 1000});
    for (int i = 0; i < 999; ++i) logger.log_message(LogLevel::Info, "t", "m");
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(stdfs::exists(logs() / "zov.log"));
    logger.log_message(LogLevel::Info, "t", "m");
    EXPECT_TRUE(eventually([&] { return stdfs::exists(logs() / "zov.log") && lines().size() == 1000; }));
}

TEST_F(LogFixture, IntervalFlushWithoutADrop) {
    Logger logger(config, fs, {20ms, 1000});
    logger.log_message(LogLevel::Info, "t", "soon");
    EXPECT_TRUE(eventually([&] { return stdfs::exists(logs() / "zov.log") && lines().size() == 1; }));
}

TEST_F(LogFixture, FlushAllLoggersAtExit) {
    size_t before = thread_count();
    Logger logger(config, fs, {std::chrono::hours(1), 1000});
    logger.log_message(LogLevel::Info, "t", "queued");
    zorv::flush_all_loggers();
    EXPECT_EQ(zorv::testing::settled_thread_count(before), before);
    EXPECT_EQ(lines().size(), 1u);
    // A later entry starts a writer again; the next end writes it and stops it.
    logger.log_message(LogLevel::Info, "t", "late");
    zorv::flush_all_loggers();
    EXPECT_EQ(lines().size(), 2u);
    EXPECT_EQ(zorv::testing::settled_thread_count(before), before);
}

TEST(LoggerThreads, ThousandLoggersLeaveNoThreads) {
    TempDir dir;
    size_t before = thread_count();
    for (int i = 0; i < 1000; ++i) Logger logger(LogConfig{}, FileSystem(dir.path()));
    EXPECT_EQ(zorv::testing::settled_thread_count(before), before);
}

// --- rotation -------------------------------------------------------------------

TEST_F(LogFixture, RotationRules) {
    struct Case {
        const char* rotate_when;
        uint64_t max_bytes;
        size_t existing;
        bool rotates;
    };
    const Case cases[] = {
        {"size", 100, 100, true},  {"SIZE", 100, 150, true},  {"size", 100, 99, false},
        {"size", 0, 5000, false},  {"daily", 100, 5000, false}, {"size ", 100, 5000, false},
    };
    for (const auto& c : cases) {
        stdfs::remove_all(logs());
        stdfs::create_directories(logs());
        const std::string existing = std::string(c.existing - 1, 'x') + "\n";  // whole lines
        std::ofstream(logs() / "zov.log") << existing;
        config.rotate_when = c.rotate_when;
        config.max_bytes = c.max_bytes;
        { Logger(config, fs).log_message(LogLevel::Info, "t", "next"); }
        std::vector<stdfs::path> rotated;
        for (const auto& f : stdfs::directory_iterator(logs()))
            if (f.path().filename() != "zov.log") rotated.push_back(f.path());
        SCOPED_TRACE(std::string(c.rotate_when) + " " + std::to_string(c.max_bytes));
        if (c.rotates) {
            ASSERT_EQ(rotated.size(), 1u);
            EXPECT_TRUE(std::regex_match(rotated[0].filename().string(), std::regex(R"(zov\.log\.\d{13,})")));
            EXPECT_EQ(stdfs::file_size(rotated[0]), c.existing);
            EXPECT_EQ(lines().size(), 1u);
        } else {
            EXPECT_TRUE(rotated.empty());
            std::string text = slurp(logs() / "zov.log");
            EXPECT_TRUE(text.starts_with(existing));
            EXPECT_TRUE(text.ends_with(R"( - "next" ctx={ event="t" })" "\n"));
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
        }
    }
}

TEST_F(LogFixture, EightThreadsAllLinesArriveAcrossRotations) {
    config.json_format = true;
    config.max_bytes = 64 * 1024;  // a rotation at nearly every batch, many in one millisecond
    constexpr int kThreads = 8, kPerThread = 50'000;
    {
        Logger logger(config, fs);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&logger, t] {
                for (int i = 0; i < kPerThread; ++i)
                    logger.log_message(LogLevel::Info, "load", "entry " + std::to_string(t) + "/" + std::to_string(i));
            });
        for (auto& th : threads) th.join();
    }
    size_t files = 0;
    EXPECT_EQ(lines_across_files(&files), size_t{kThreads} * kPerThread);
    EXPECT_GT(files, 1u);  // how many depends on batch sizes, hence on timing
}

// --- many callers -------------------------------------------------------------

namespace {

// "<thread>/<n>" numbers of every line, per thread, in file order.
std::map<int, std::vector<int>> numbers_per_thread(const std::vector<std::string>& lines) {
    static const std::regex number(R"re("(\d+)/(\d+)")re");
    std::map<int, std::vector<int>> seen;
    for (const auto& line : lines) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(line, m, number)) << line;
        seen[std::stoi(m[1])].push_back(std::stoi(m[2]));
    }
    return seen;
}

void expect_all_in_order(const std::map<int, std::vector<int>>& seen, int threads, int per_thread) {
    ASSERT_EQ(seen.size(), size_t(threads));
    for (const auto& [t, numbers] : seen) {
        ASSERT_EQ(numbers.size(), size_t(per_thread)) << "thread " << t;
        for (int i = 0; i < per_thread; ++i) ASSERT_EQ(numbers[size_t(i)], i) << "thread " << t;
    }
}

}  // namespace

TEST_F(LogFixture, EachThreadsLinesKeepTheirOrder) {
    // Threads that come and go (their queues retire) beside long-lived ones.
    constexpr int kThreads = 12, kPerThread = 20'000;
    config.max_bytes = 0;  // one file
    {
        Logger logger(config, fs, {5ms, 1000});
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&logger, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    logger.log_message(LogLevel::Info, "t", std::to_string(t) + "/" + std::to_string(i));
                    if (t % 3 == 0 && i % 5000 == 0) std::this_thread::sleep_for(2ms);
                }
            });
        for (auto& th : threads) th.join();
        // A long message and a context take another path through the queue.
        zorv::log_context()["request"] = "r1";
        logger.log_message(LogLevel::Info, "t", std::string(5000, 'x'));
        zorv::log_context().clear();
    }
    auto got = lines();
    ASSERT_EQ(got.size(), size_t(kThreads) * kPerThread + 1);
    EXPECT_NE(got.back().find(std::string(5000, 'x') + "\" ctx={ event=\"t\", request=\"r1\" }"), std::string::npos)
        << got.back().substr(0, 120);
    got.pop_back();
    expect_all_in_order(numbers_per_thread(got), kThreads, kPerThread);
}

TEST_F(LogFixture, LinesFollowTheOrderOfTheCalls) {
    // Threads take turns through a lock, so each call happens after the one
    // before it on another thread: the file shows the turns in order, across
    // many small batches written meanwhile (and a long line now and then,
    // which takes another path through the queue).
    constexpr int kThreads = 6, kPerThread = 5'000;
    config.max_bytes = 0;
    std::mutex turn;
    int next = 0;
    {
        Logger logger(config, fs, {1ms, 64});
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < kPerThread; ++i) {
                    std::lock_guard g(turn);
                    std::string n = std::to_string(next++);
                    logger.log_message(LogLevel::Info, "t", next % 97 == 0 ? n + "/" + std::string(300, 'x') : n);
                }
            });
        for (auto& th : threads) th.join();
    }
    auto got = lines();
    ASSERT_EQ(got.size(), size_t(kThreads) * kPerThread);
    static const std::regex number(R"re(- "(\d+))re");
    for (size_t i = 0; i < got.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(got[i], m, number)) << got[i];
        ASSERT_EQ(std::stoul(m[1]), i) << "line " << i;
    }
}

TEST_F(LogFixture, ACallerAheadOfAStuckWriterWaitsAndLosesNothing) {
    // The console sink runs on the flush thread: holding it there stalls
    // every write while callers keep logging.
    std::mutex gate;
    std::unique_lock hold(gate);
    std::atomic<int> sink_calls{0};
    zorv::facade::set_sink([&](zorv::facade::Level, std::string_view, std::string_view) {
        if (sink_calls.fetch_add(1) == 0) std::lock_guard pass(gate);
    }, zorv::facade::Level::Info);
    constexpr int kThreads = 2, kPerThread = 200'000;
    config.max_bytes = 0;
    std::atomic<int> finished{0};
    {
        Logger logger(config, fs, {1ms, 1000});
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i)
                    logger.log_message(LogLevel::Info, "t", std::to_string(t) + "/" + std::to_string(i));
                finished.fetch_add(1);
            });
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(finished.load(), 0);  // held back, not queueing without bound
        hold.unlock();
        for (auto& th : threads) th.join();
    }
    zorv::facade::set_sink({}, zorv::facade::Level::Off);
    expect_all_in_order(numbers_per_thread(lines()), kThreads, kPerThread);
}

TEST_F(LogFixture, StoppingWhileThreadsLogLosesNothing) {
    constexpr int kThreads = 4, kPerThread = 50'000;
    config.max_bytes = 0;
    {
        Logger logger(config, fs, {std::chrono::hours(1), 1000});
        std::atomic<int> started{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    if (i == 100) started.fetch_add(1);
                    logger.log_message(LogLevel::Info, "t", std::to_string(t) + "/" + std::to_string(i));
                }
            });
        while (started.load() < kThreads) std::this_thread::yield();
        zorv::flush_all_loggers();  // callers from here on start a writer again
        for (auto& th : threads) th.join();
        logger.flush();
        EXPECT_EQ(lines().size(), size_t(kThreads) * kPerThread);
    }
    expect_all_in_order(numbers_per_thread(lines()), kThreads, kPerThread);
}

TEST_F(LogFixture, ForkedChildWritesItsOwnLinesOnly) {
    // A child forked while the busy thread allocates could wait forever on
    // the allocator's lock under AddressSanitizer.
    SKIP_FORKS_OF_THREADS_UNDER_SANITIZERS();
    config.max_bytes = 0;  // one file
    Logger logger(config, fs, {std::chrono::hours(1), 1000});
    logger.log_message(LogLevel::Info, "t", "queued before the fork");
    // Another thread logging while the fork happens.
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        for (int i = 0; !stop.load(); ++i) {
            logger.log_message(LogLevel::Info, "busy", "n" + std::to_string(i));
            if (i % 64 == 0) std::this_thread::sleep_for(10us);
        }
    });
    std::this_thread::sleep_for(5ms);
    pid_t pid = ::fork();
    if (pid == 0) {
        // The parent's threads are gone here: logging, flushing and dropping
        // the logger must neither hang nor abort.
        logger.log_message(LogLevel::Info, "t", "from the child");
        logger.flush();
        Logger copy = logger;
        copy.log_message(LogLevel::Info, "t", "child, after the flush");
        zorv::flush_all_loggers();
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    stop.store(true);
    busy.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    logger.flush();
    std::string text = slurp(logs() / "zov.log");
    auto count = [&](const std::string& s) {
        size_t n = 0;
        for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("\"queued before the fork\""), 1u);
    EXPECT_EQ(count("\"from the child\""), 1u);
    EXPECT_EQ(count("\"child, after the flush\""), 1u);
    // Each busy line once: the child wrote none of the parent's.
    auto busy_lines = lines();
    std::set<std::string> unique;
    for (const auto& l : busy_lines)
        if (l.find("[INFO] busy") != std::string::npos) EXPECT_TRUE(unique.insert(l.substr(l.find(" - "))).second) << l;
}

TEST_F(LogFixture, EntryTimesFollowTheWallClock) {
    // Entries over a few re-anchorings of the calling clock, from two threads;
    // each line's time lies between the wall clock before and after its call.
    config.json_format = true;
    auto ms_now = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    };
    std::vector<std::pair<int64_t, int64_t>> bounds[2];
    {
        Logger logger(config, fs, {1ms, 1000});
        auto work = [&](int t) {
            for (int i = 0; i < 40; ++i) {
                int64_t before = ms_now();
                logger.log_message(LogLevel::Info, "t", std::to_string(t) + "/" + std::to_string(i));
                bounds[t].emplace_back(before, ms_now());
                std::this_thread::sleep_for(i % 10 == 0 ? 60ms : 1ms);
            }
        };
        std::thread other(work, 1);
        work(0);
        other.join();
    }
    auto got = lines();
    ASSERT_EQ(got.size(), 80u);
    for (const auto& line : got) {
        auto j = nlohmann::json::parse(line);
        std::string msg = j["message"], ts = j["timestamp"];
        int t = std::stoi(msg.substr(0, msg.find('/')));
        int i = std::stoi(msg.substr(msg.find('/') + 1));
        int64_t shown = std::stoll(ts.substr(0, ts.find('.'))) * 1000 + std::stoll(ts.substr(ts.find('.') + 1, 3));
        auto [lo, hi] = bounds[t][size_t(i)];
        // A millisecond of slack: the scaled TSC may differ from the wall
        // clock by microseconds, enough to cross a millisecond boundary.
        EXPECT_GE(shown, lo - 1) << line;
        EXPECT_LE(shown, hi + 1) << line;
    }
}

// --- memory running out ------------------------------------------------------

TEST_F(LogFixture, CallsThatFindNoMemoryAreCountedNotThrown) {
    // A thread's first entry needs its queue's first block (32 KiB).
    Logger logger(config, fs, {1h, 100'000});
    const std::string wide(20'000, 'y');
    std::thread([&] {
        {
            FailAllocations fail(16 * 1024);
            for (int i = 0; i < 3; ++i) logger.log_message(LogLevel::Info, "t", "lost " + std::to_string(i));
            logger.log(LogLevel::Info, "t", "lost {}", wide);  // the formatting fails
        }
        logger.log_message(LogLevel::Info, "t", "kept");
    }).join();
    logger.flush();
    EXPECT_EQ(logger.unwritten(), 4u);
    auto got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find(R"([WARN] ZORV.Logger event=ZORV.Logger - "lost_entries=4")"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find("\"kept\""), std::string::npos) << got[1];
}

TEST_F(LogFixture, TheWriterCountsWhatItFoundNoMemoryFor) {
    // A 1 MiB line makes the flush thread's buffer grow past what memory
    // allows: the thread lives on, counts what it had taken, and writes the rest.
    config.max_bytes = 0;
    constexpr size_t kLogged = 21 + 5;
    Logger logger(config, fs, {1ms, 1000});
    std::string huge(1 << 20, 'z');
    {
        FailAllocations fail(512 * 1024);
        for (int i = 0; i < 10; ++i) logger.log_message(LogLevel::Info, "t", "before " + std::to_string(i));
        logger.log_message(LogLevel::Info, "t", std::move(huge));
        for (int i = 0; i < 10; ++i) logger.log_message(LogLevel::Info, "t", "after " + std::to_string(i));
        EXPECT_TRUE(eventually([&] { return logger.unwritten() > 0; }));
    }
    for (int i = 0; i < 5; ++i) logger.log_message(LogLevel::Info, "t", "later " + std::to_string(i));
    logger.flush();
    // The losses are told in the file, before the lines that follow them.
    std::vector<std::string> got;
    uint64_t told = 0;
    static const std::regex report(R"re( - "lost_entries=(\d+)")re");
    for (auto& line : lines()) {
        std::smatch m;
        if (std::regex_search(line, m, report)) told += std::stoull(m[1]);
        else got.push_back(std::move(line));
    }
    EXPECT_EQ(got.size() + logger.unwritten(), kLogged);
    EXPECT_EQ(told, logger.unwritten());
    ASSERT_GE(got.size(), 5u);
    EXPECT_NE(got.back().find("\"later 4\""), std::string::npos) << got.back();
    for (const auto& line : got) EXPECT_LT(line.size(), 1000u);
}

// --- a write cut short ---------------------------------------------------------

TEST_F(LogFixture, AWriteCutShortLeavesWholeLinesAndReportsTheLoss) {
    struct Case {
        bool json;
        uint64_t max_bytes;  // 1: every write goes to a fresh file
        LogLevel level;      // the report is written below the minimum level too
    };
    const Case cases[] = {{true, 0, LogLevel::Info}, {false, 0, LogLevel::Error}, {true, 1, LogLevel::Info}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.json ? "json" : "text") + " max_bytes=" + std::to_string(c.max_bytes));
        stdfs::remove_all(logs());
        config.json_format = c.json;
        config.max_bytes = c.max_bytes;
        config.level = c.level;
        Logger logger(config, fs, {std::chrono::hours(1), 1'000'000});
        auto log = [&](const char* batch, int n) {
            for (int i = 0; i < n; ++i) logger.log_message(LogLevel::Error, "t", batch + std::to_string(i));
            logger.flush();
        };
        log("a", 3);
        const uint64_t line = stdfs::file_size(logs() / "zov.log") / 3;  // lines of one length
        // The size the next write starts from.
        auto start = [&] { return c.max_bytes == 1 ? 0 : stdfs::file_size(logs() / "zov.log"); };
        {
            FileSizeLimit limit(start() + line + line / 2);
            ASSERT_TRUE(limit.ok);
            log("b", 4);  // b0 whole, b1 cut
            EXPECT_EQ(logger.unwritten(), 3u);
        }
        {
            FileSizeLimit limit(start() + line / 2);
            ASSERT_TRUE(limit.ok);
            log("c", 2);  // cut in the report that leads them
            EXPECT_EQ(logger.unwritten(), 5u);
        }
        logger.flush();  // nothing queued: the report alone
        log("d", 1);
        EXPECT_EQ(logger.unwritten(), 5u);

        // Every file in the order written: rotated names sort by time.
        std::vector<stdfs::path> files;
        for (const auto& f : stdfs::directory_iterator(logs()))
            if (f.path().filename() != "zov.log") files.push_back(f.path());
        std::sort(files.begin(), files.end());
        files.push_back(logs() / "zov.log");
        static const std::regex text_line(
            R"re(\d+\.\d{3}Z \[(\w+)\] (\S+) event=\2 - "([^"\\]*)" ctx=\{ event="\2" \})re");
        std::vector<std::string> seen;
        for (const auto& f : files) {
            std::string text = slurp(f);
            EXPECT_TRUE(text.empty() || text.back() == '\n') << f;
            for (const auto& l : lines_of(text)) {
                if (c.json) {
                    auto j = nlohmann::json::parse(l, nullptr, false);
                    ASSERT_FALSE(j.is_discarded()) << f << ": " << l;
                    EXPECT_EQ(j["event"], j["target"]) << l;
                    seen.push_back(j["level"].get<std::string>() + " " + j["target"].get<std::string>() + " " +
                                   j["message"].get<std::string>());
                } else {
                    std::smatch m;
                    ASSERT_TRUE(std::regex_match(l, m, text_line)) << f << ": " << l;
                    seen.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
                }
            }
        }
        const std::vector<std::string> expected = {"ERROR t a0", "ERROR t a1", "ERROR t a2", "ERROR t b0",
                                                   "WARN ZORV.Logger lost_entries=5", "ERROR t d0"};
        EXPECT_EQ(seen, expected);
    }
}

// --- one file, several writers ----------------------------------------------------

namespace {

// A forked child running `body` (its result is the exit code), waited for
// within a bound: one that overruns is killed and the wait says so.
class Child {
public:
    template <class F>
    explicit Child(F body) {
        pid_ = ::fork();
        if (pid_ == 0) {
            int rc = 1;
            try {
                rc = body();
            } catch (...) {
            }
            ::_exit(rc);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }

    // The exit code; -1 when it died by a signal or did not end in time.
    int wait(std::chrono::steady_clock::time_point deadline) {
        int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (fd < 0) return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        int ready;
        do ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        while (ready < 0 && errno == EINTR);
        ::close(fd);
        if (ready != 1) return -1;  // the destructor kills it
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

// Every line of every file under `dir`, oldest file first (rotated names sort
// by time, the live file last), each file checked to end on a line end.
std::vector<std::string> lines_in_write_order(const stdfs::path& dir, const std::string& live = "zov.log") {
    std::vector<stdfs::path> files;
    for (const auto& f : stdfs::directory_iterator(dir))
        if (f.path().filename() != live) files.push_back(f.path());
    std::sort(files.begin(), files.end(), [](const stdfs::path& a, const stdfs::path& b) {
        // zov.log.<ms>[.<n>]: by the numbers, not as text
        auto key = [](const stdfs::path& p) {
            std::string s = p.filename().string();
            std::vector<uint64_t> k;
            for (size_t at = s.find('.', s.find(".log") + 1); at != std::string::npos; at = s.find('.', at + 1))
                k.push_back(std::stoull(s.substr(at + 1)));
            return k;
        };
        return key(a) < key(b);
    });
    if (stdfs::exists(dir / live)) files.push_back(dir / live);
    std::vector<std::string> out;
    for (const auto& f : files) {
        std::string text = slurp(f);
        EXPECT_TRUE(text.empty() || text.back() == '\n') << f << " ends in half a line";
        for (auto& l : lines_of(text)) out.push_back(std::move(l));
    }
    return out;
}

}  // namespace

TEST_F(LogFixture, ProcessesSharingOneFileNeverCutOrTearEachOthersLines) {
    // Three processes append to one JSON-lines file that rotates every 4 KiB.
    // One may not grow a file past 2 KiB: each time the file crosses that
    // size its write is cut short, and while the file stays above it its
    // writes fail. It loses lines of its own and says how many; the other
    // writers lose none, and every line in the files is whole.
    constexpr int kWriters = 3, kLimited = 2, kRounds = 1500, kPerRound = 4;
    constexpr int kLines = kRounds * kPerRound;
    config.json_format = true;
    config.max_bytes = 4096;
    int start[2], results[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(results), 0);
    const stdfs::path err = dir / "limited.stderr";
    std::vector<std::unique_ptr<Child>> children;
    for (int w = 0; w < kWriters; ++w) {
        children.push_back(std::make_unique<Child>([&, w] {
            ::close(start[1]);
            char go;
            while (::read(start[0], &go, 1) < 0 && errno == EINTR) {
            }
            std::optional<FileSizeLimit> limit;
            if (w == kLimited) {
                int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0 || ::dup2(fd, 2) < 0) return 2;
                limit.emplace(2048);
                if (!limit->ok) return 3;
            }
            uint64_t lost = 0;
            {
                Logger logger(config, fs, {std::chrono::hours(1), 1'000'000});
                const std::string target = "w" + std::to_string(w);
                for (int r = 0; r < kRounds; ++r) {
                    for (int i = 0; i < kPerRound; ++i)
                        logger.log_message(LogLevel::Info, target, std::to_string(r * kPerRound + i));
                    logger.flush();
                }
                lost = logger.unwritten();
            }
            std::string line = std::to_string(w) + " " + std::to_string(lost) + "\n";
            return ::write(results[1], line.data(), line.size()) == ssize_t(line.size()) ? 0 : 4;
        }));
        ASSERT_TRUE(children.back()->started());
    }
    ::close(start[0]);
    ::close(start[1]);  // all start together
    ::close(results[1]);
    auto deadline = std::chrono::steady_clock::now() + 120s;
    for (int w = 0; w < kWriters; ++w) ASSERT_EQ(children[size_t(w)]->wait(deadline), 0) << "writer " << w;
    uint64_t lost[kWriters] = {};
    {
        std::string text;
        char buf[256];
        for (ssize_t n; (n = ::read(results[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
        ::close(results[0]);
        for (const auto& l : lines_of(text)) lost[std::stoi(l)] = std::stoull(l.substr(l.find(' ') + 1));
    }

    std::vector<std::vector<int>> numbers(kWriters);
    uint64_t told_in_file = 0;
    size_t torn = 0;
    for (const auto& l : lines_in_write_order(logs())) {
        auto j = nlohmann::json::parse(l, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j["target"].is_string() || !j["message"].is_string()) {
            if (++torn <= 3) ADD_FAILURE() << "not a whole line: " << l;
            continue;
        }
        std::string target = j["target"], message = j["message"];
        if (target == "ZORV.Logger") told_in_file += std::stoull(message.substr(message.find('=') + 1));
        else numbers[size_t(std::stoi(target.substr(1)))].push_back(std::stoi(message));
    }
    EXPECT_EQ(torn, 0u);
    for (int w = 0; w < kWriters; ++w) {
        auto& got = numbers[size_t(w)];
        std::sort(got.begin(), got.end());
        EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "writer " << w << ": a line twice";
        if (w == kLimited) continue;
        EXPECT_EQ(lost[w], 0u) << "writer " << w;
        EXPECT_EQ(got.size(), size_t(kLines)) << "writer " << w << " lost lines";
    }
    // The limited writer met its limit and accounts for every line: written,
    // or counted in a warning in the file or, at its end, on standard error.
    EXPECT_GT(lost[kLimited], 0u);
    EXPECT_EQ(numbers[kLimited].size() + lost[kLimited], size_t(kLines));
    uint64_t told_on_stderr = 0;
    std::string said = slurp(err);
    static const std::regex report(R"re(^zorv: (\d+) log entries could not be written to (.+)\n)re");
    std::smatch m;
    if (std::regex_search(said, m, report)) {
        told_on_stderr = std::stoull(m[1]);
        EXPECT_NE(m[2].str().find((logs() / "zov.log").string()), std::string::npos) << said;
        EXPECT_EQ(m.suffix().str(), "") << "said more than once: " << said;
    } else {
        EXPECT_EQ(said, "");
    }
    EXPECT_EQ(told_in_file + told_on_stderr, lost[kLimited]) << said;
}

TEST_F(LogFixture, AHalfLineLeftByAnotherWriterIsEndedNotJoined) {
    // A process that died in the middle of a line left the file without its
    // line end: the next lines start on a line of their own, and a file moved
    // aside by rotation ends on a line end too. The half line is not ours to
    // remove.
    struct Case {
        const char* name;
        uint64_t max_bytes;
    };
    for (auto [name, max_bytes] : {Case{"appended to", 0}, Case{"rotated first", 1}}) {
        SCOPED_TRACE(name);
        stdfs::remove_all(logs());
        stdfs::create_directories(logs());
        {
            std::ofstream(logs() / "zov.log", std::ios::binary) << "{\"whole\":1}\n{\"half";
        }
        config.json_format = true;
        config.max_bytes = max_bytes;
        {
            Logger logger(config, fs, {std::chrono::hours(1), 1'000'000});
            logger.log_message(LogLevel::Info, "t", "after");
        }
        std::vector<std::string> got;
        for (const auto& l : lines_in_write_order(logs())) {
            auto j = nlohmann::json::parse(l, nullptr, false);
            got.push_back(j.is_object() && j.contains("message") ? "entry " + j["message"].get<std::string>() : l);
        }
        EXPECT_EQ(got, (std::vector<std::string>{"{\"whole\":1}", "{\"half", "entry after"}));
    }
}

namespace {

// For the calling thread and the threads it starts from now on (in a forked
// child: the rest of the process): truncating a file fails with EPERM, as on
// a file marked append-only, and opening one for reading and writing fails
// with EACCES, as for a file we may only write.
bool refuse_truncation_and_reading() {
    return zorv::testing::refuse({{__NR_ftruncate, EPERM},
                                  {__NR_openat, EACCES, 2, O_RDWR},
                                  {__NR_open, EACCES, 1, O_RDWR}});
}

}  // namespace

TEST_F(LogFixture, AHalfLineThatCannotBeCutIsEndedBeforeTheNextLine) {
    // Our write was cut short and the file cannot be cut back (an append-only
    // file); it can only be opened for writing, so its last byte cannot be
    // read either. The next write still starts on a fresh line, and a
    // rotation moves a file that ends on a line end.
    struct Case {
        const char* name;
        bool rotate;  // before the batch after the cut
    };
    for (auto [name, rotate] : {Case{"appended to", false}, Case{"rotated first", true}}) {
        SCOPED_TRACE(name);
        stdfs::remove_all(logs());
        config.json_format = true;
        Child child([&, rotate = rotate] {
            if (!refuse_truncation_and_reading()) return 2;
            // The lines are all of one length; after the first batch the file
            // holds three, and with `rotate` it is moved aside once it holds
            // more than that.
            config.max_bytes = 0;
            std::optional<Logger> logger;
            logger.emplace(config, fs, LogFlushPolicy{std::chrono::hours(1), 1'000'000});
            auto log = [&](const char* batch, int n) {
                for (int i = 0; i < n; ++i) logger->log_message(LogLevel::Info, "t", batch + std::to_string(i));
                logger->flush();
            };
            log("a", 3);
            const uint64_t size = stdfs::file_size(logs() / "zov.log"), line = size / 3;
            if (rotate) {
                config.max_bytes = size + 1;
                logger.emplace(config, fs, LogFlushPolicy{std::chrono::hours(1), 1'000'000});
            }
            {
                FileSizeLimit limit(size + line + line / 2);
                if (!limit.ok) return 3;
                log("b", 4);  // b0 whole, b1 cut
            }
            log("c", 1);
            return logger->unwritten() == 3 ? 0 : 4;
        });
        ASSERT_TRUE(child.started());
        ASSERT_EQ(child.wait(std::chrono::steady_clock::now() + 60s), 0);
        // b1's line as written, but for the digits of its time.
        auto digits_as_9 = [](std::string s) {
            std::replace_if(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }, '9');
            return s;
        };
        LogEntry b1{std::chrono::system_clock::now().time_since_epoch() / 1ns, LogLevel::Info, "t", "b1", {}};
        const std::string b1_line = digits_as_9(json_line(b1));
        std::vector<std::string> got;
        for (const auto& l : lines_in_write_order(logs())) {
            auto j = nlohmann::json::parse(l, nullptr, false);
            if (j.is_object()) got.push_back(j["message"]);
            else got.push_back(l.size() < b1_line.size() && b1_line.starts_with(digits_as_9(l)) ? "half of b1" : l);
        }
        EXPECT_EQ(got, (std::vector<std::string>{"a0", "a1", "a2", "b0", "half of b1", "lost_entries=3", "c0"}));
    }
}

// --- a log file that is a pipe, and a lock nobody releases ----------------------

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` has something to read (or its writers are gone); false
// at the deadline.
bool readable_by(int fd, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// Reads from the non-blocking `fd` until `bytes` bytes or `lines` line feeds
// have come, the writers have gone, or the deadline.
std::string read_from(int fd, size_t bytes, size_t lines, Clock::time_point deadline) {
    std::string got;
    char buf[4096];
    while (got.size() < bytes && size_t(std::count(got.begin(), got.end(), '\n')) < lines) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, bytes - got.size()));
        if (n > 0) got.append(buf, size_t(n));
        else if (n == 0) break;
        else if (errno != EAGAIN && errno != EINTR) break;
        else if (!readable_by(fd, deadline)) break;
    }
    return got;
}

// What a child said, line by line, and how it ended: "exit <code>", or
// "killed or died by a signal" (also when it overran its time).
std::vector<std::string> run_in_child(const stdfs::path& err, std::chrono::seconds limit,
                                      const std::function<void(const std::function<void(const std::string&)>&)>& body) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {"no pipe"};
    int rc;
    {
        Child child([&] {
            ::close(out[0]);
            int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::dup2(fd, 2) < 0) return 2;
            body([&](const std::string& s) {
                std::string line = s + "\n";
                (void)!::write(out[1], line.data(), line.size());
            });
            return 0;
        });
        ::close(out[1]);
        rc = child.started() ? child.wait(Clock::now() + limit) : -1;
    }  // killed here if it overran
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::vector<std::string> said = lines_of(read_from(out[0], SIZE_MAX, SIZE_MAX, Clock::now()));
    ::close(out[0]);
    said.push_back(rc >= 0 ? "exit " + std::to_string(rc) : "killed or died by a signal");
    return said;
}

// The message of each JSON line; a line that is not whole shows as "half of
// <m>" when it starts the line of message m (times aside), else as itself.
std::vector<std::string> messages_of(const std::vector<std::string>& lines,
                                     std::initializer_list<const char*> halves = {}) {
    auto digits_as_9 = [](std::string s) {
        std::replace_if(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }, '9');
        return s;
    };
    std::vector<std::string> out;
    for (const auto& l : lines) {
        auto j = nlohmann::json::parse(l, nullptr, false);
        if (j.is_object() && j["message"].is_string()) {
            out.push_back(j["message"]);
            continue;
        }
        out.push_back(l);
        for (const char* m : halves) {
            LogEntry e{std::chrono::system_clock::now().time_since_epoch() / 1ns, LogLevel::Info, "t", m, {}};
            std::string whole = digits_as_9(json_line(e));
            if (l.size() < whole.size() && whole.starts_with(digits_as_9(l))) out.back() = std::string("half of ") + m;
        }
    }
    return out;
}

std::string ms_text(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

}  // namespace

TEST_F(LogFixture, AFifoGetsWhatAReaderTakesAndCountsTheRestLost) {
    // With no reader nothing waits for one (in open or anywhere): the
    // entries are lost and counted. A reader that comes gets the lines, led
    // by the report of those lost; once it has gone, entries are lost again,
    // and the logger's end says so on standard error (the pipe is broken:
    // the logger holds the FIFO for a next reader).
    config.json_format = true;
    stdfs::create_directories(logs());
    const stdfs::path fifo = logs() / "zov.log", err = dir / "stderr";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto said = run_in_child(err, 60s, [&](const auto& say) {
        std::optional<Logger> logger;
        logger.emplace(config, fs, LogFlushPolicy{1h, 1'000'000});
        auto log = [&](const char* batch, int n) {
            for (int i = 0; i < n; ++i) logger->log_message(LogLevel::Info, "t", batch + std::to_string(i));
            logger->flush();
        };
        log("a", 2);
        say("no reader: unwritten=" + std::to_string(logger->unwritten()));
        int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        log("b", 3);
        for (const auto& m : messages_of(lines_of(read_from(r, SIZE_MAX, 4, Clock::now() + 10s)))) say("read " + m);
        ::close(r);
        log("c", 1);
        say("reader gone: unwritten=" + std::to_string(logger->unwritten()));
        logger.reset();
    });
    EXPECT_EQ(said, (std::vector<std::string>{"no reader: unwritten=2", "read lost_entries=2", "read b0", "read b1",
                                              "read b2", "reader gone: unwritten=3", "exit 0"}));
    EXPECT_EQ(slurp(err), "zorv: 1 log entries could not be written to " + fifo.string() + " (Broken pipe)\n");
}

TEST_F(LogFixture, AFifoWhoseReaderLeavesMidBatchIsNotWaitedFor) {
    // The batch is several times what the FIFO holds; its reader takes 4 KiB
    // and leaves while the logger waits for room. The write fails at once
    // (no SIGPIPE reaches the process, which does not ignore it), and what
    // the FIFO did not take is counted lost and reported at the end (where
    // the FIFO, still held, has no reader at all).
    config.json_format = true;
    stdfs::create_directories(logs());
    const stdfs::path fifo = logs() / "zov.log", err = dir / "stderr";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    constexpr int kEntries = 2000;
    auto said = run_in_child(err, 60s, [&](const auto& say) {
        std::signal(SIGPIPE, SIG_DFL);  // the test binary ignores it
        Logger logger(config, fs, {1h, 1'000'000});
        int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        std::thread reader([&] {
            // Until a writer comes, a read finds the end of the file.
            if (readable_by(r, Clock::now() + 30s)) read_from(r, 4096, SIZE_MAX, Clock::now() + 30s);
            ::close(r);
        });
        for (int i = 0; i < kEntries; ++i) logger.log_message(LogLevel::Info, "t", std::string(64, 'x') + std::to_string(i));
        auto start = Clock::now();
        logger.flush();
        auto took = Clock::now() - start;
        reader.join();
        say(took < zorv::LogFile::kStallWait ? "flushed without waiting for a reader" : "flush took " + ms_text(took));
        sigset_t blocked, pending;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
        ::sigpending(&pending);
        if (sigismember(&blocked, SIGPIPE) || sigismember(&pending, SIGPIPE)) say("SIGPIPE left blocked or pending");
        uint64_t n = logger.unwritten();
        say(n > 0 && n < kEntries ? "some lost" : "lost " + std::to_string(n) + " of " + std::to_string(kEntries));
        say("lost=" + std::to_string(n));
    });
    ASSERT_EQ(said.size(), 4u) << said.back();
    EXPECT_EQ(said[0], "flushed without waiting for a reader");
    EXPECT_EQ(said[1], "some lost");
    EXPECT_EQ(said[3], "exit 0");
    EXPECT_EQ(slurp(err), "zorv: " + said[2].substr(5) + " log entries could not be written to " + fifo.string() +
                              " (Broken pipe)\n");
}

TEST_F(LogFixture, APipeNobodyReadsHoldsTheEndUpForABoundedTime) {
    // The log file is a pipe whose reader stays and never reads; the batch
    // written at the end is three times what the pipe holds. The end waits
    // a bounded time for room, then counts the rest lost: every entry is in
    // the pipe or counted. Also where poll is refused.
    for (bool refuse_poll : {false, true}) {
        SCOPED_TRACE(refuse_poll ? "poll refused" : "poll allowed");
        const stdfs::path err = dir / "stderr";
        constexpr int kEntries = 2000;
        auto said = run_in_child(err, 60s, [&](const auto& say) {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) return say("no pipe");
            if (refuse_poll && !zorv::testing::refuse({{__NR_poll, EPERM}, {__NR_ppoll, EPERM}}))
                return say("no filter");
            config.file_name = "/proc/self/fd/" + std::to_string(p[1]);
            Logger logger(config, fs, {1h, 1'000'000});
            for (int i = 0; i < kEntries; ++i) logger.log_message(LogLevel::Info, "t", std::string(64, 'x') + std::to_string(i));
            auto start = Clock::now();
            zorv::flush_all_loggers();
            auto took = Clock::now() - start;
            say(took < zorv::LogFile::kEndWait + 2s ? "ended in time" : "ended after " + ms_text(took));
            uint64_t lost = logger.unwritten();
            ::fcntl(p[0], F_SETFL, O_NONBLOCK);
            std::string in_pipe = read_from(p[0], SIZE_MAX, SIZE_MAX, Clock::now());
            auto whole = uint64_t(std::count(in_pipe.begin(), in_pipe.end(), '\n'));
            say(lost > 0 && whole + lost == kEntries ? "each entry in the pipe or counted lost"
                                                     : std::to_string(whole) + " in the pipe, " + std::to_string(lost) + " lost");
            say("lost=" + std::to_string(lost) + " file=" + config.file_name);
        });
        ASSERT_EQ(said.size(), 4u) << said.back();
        EXPECT_EQ(said[0], "ended in time");
        EXPECT_EQ(said[1], "each entry in the pipe or counted lost");
        EXPECT_EQ(said[3], "exit 0");
        const std::string lost = said[2].substr(5, said[2].find(' ') - 5), file = said[2].substr(said[2].find("file=") + 5);
        EXPECT_EQ(slurp(err), "zorv: " + lost + " log entries could not be written to " + file +
                                  " (Resource temporarily unavailable)\n");
    }
}

TEST_F(LogFixture, ALockNobodyReleasesDelaysAnAppendForABoundedTime) {
    // Another process takes the file's lock and keeps it (stopped, say), or
    // the file system refuses flock. Appends go ahead without the lock after
    // a bounded wait (shorter once it was found stuck), still in whole lines:
    // a write cut short leaves its half line, ended and never cut (bytes of
    // other writers could follow it). Once the lock is free again, a cut
    // write is cut back under it.
    struct Case {
        const char* name;
        bool holder;  // else flock is refused
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"held by another process", true,
         {"a0", "a1", "a2", "b0", "half of b1", "lost_entries=3", "c0", "d0", "lost_entries=3", "e0"}},
        {"flock refused", false,
         {"a0", "a1", "a2", "b0", "half of b1", "lost_entries=3", "c0", "d0", "half of d1", "lost_entries=3", "e0"}},
    };
    config.json_format = true;
    config.max_bytes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(logs());
        int take[2], held[2];  // to the holder, from it
        ASSERT_EQ(::pipe2(take, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
        std::optional<Child> holder;
        if (c.holder) {
            holder.emplace([&] {
                ::close(take[1]);
                ::close(held[0]);
                char go;
                auto await = [&] { return readable_by(take[0], Clock::now() + 60s) && ::read(take[0], &go, 1) == 1; };
                if (!await()) return 2;
                int fd = ::open((logs() / "zov.log").c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(held[1], "h", 1) != 1) return 3;
                if (!await()) return 4;
                ::close(fd);
                return ::write(held[1], "r", 1) == 1 ? 0 : 5;
            });
            ASSERT_TRUE(holder->started());
        }
        auto said = run_in_child(dir / "stderr", 60s, [&](const auto& say) {
            ::close(take[0]);
            ::close(held[1]);
            auto tell = [&](const char* what) {
                char ack;
                if (!c.holder) return true;
                if (::write(take[1], "x", 1) != 1 || !readable_by(held[0], Clock::now() + 30s) || ::read(held[0], &ack, 1) != 1) {
                    say(std::string("the holder did not ") + what);
                    return false;
                }
                return true;
            };
            if (!c.holder && !zorv::testing::refuse({{__NR_flock, ENOLCK}})) return say("no filter");
            Logger logger(config, fs, {1h, 1'000'000});
            auto log = [&](const char* batch, int n) {
                for (int i = 0; i < n; ++i) logger.log_message(LogLevel::Info, "t", batch + std::to_string(i));
                auto start = Clock::now();
                logger.flush();
                return Clock::now() - start;
            };
            log("a", 3);
            const uint64_t line = stdfs::file_size(logs() / "zov.log") / 3;  // lines of one length
            auto cut_after_one_and_a_half = [&] {
                return FileSizeLimit(stdfs::file_size(logs() / "zov.log") + line + line / 2);
            };
            if (!tell("take the lock")) return;
            Clock::duration waited;
            {
                auto limit = cut_after_one_and_a_half();
                waited = log("b", 4);  // b0 whole, b1 cut
            }
            say(waited < zorv::LogFile::kLockWait + 3s ? "b in time" : "b after " + ms_text(waited));
            waited = log("c", 1);
            say(waited < zorv::LogFile::kLockWait / 2 ? "c without a long wait" : "c after " + ms_text(waited));
            if (!tell("release the lock")) return;
            {
                auto limit = cut_after_one_and_a_half();
                log("d", 4);  // d0 whole, d1 cut
            }
            log("e", 1);
            say("unwritten=" + std::to_string(logger.unwritten()));
        });
        EXPECT_EQ(said, (std::vector<std::string>{"b in time", "c without a long wait", "unwritten=6", "exit 0"}));
        if (holder) EXPECT_EQ(holder->wait(Clock::now() + 30s), 0);
        ::close(take[0]);
        ::close(take[1]);
        ::close(held[0]);
        ::close(held[1]);
        EXPECT_EQ(messages_of(lines_in_write_order(logs()), {"b1", "d1"}), c.lines);
    }
}

TEST_F(LogFixture, AStuckPipeOrLockHoldsUpOnlyTheFirstLoggerOfTheProcessUntilFreeAgain) {
    // A FIFO kept full by a reader that never reads, or a lock another
    // process keeps. The first logger's flush waits for it the end wait at
    // most; the next logger of the process knows it stuck and does not wait.
    // Once the reader has taken something, or the lock is free again, lines
    // go out as before, and the next time it is stuck a logger waits for it
    // the whole bound again. A flush keeps what the FIFO did not take: the
    // logger's end, right after it, loses that and tells of it.
    config.json_format = true;
    config.max_bytes = 0;
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "lock");
        stdfs::remove_all(logs());
        stdfs::create_directories(logs());
        const stdfs::path file = logs() / "zov.log";
        if (fifo) ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        else std::ofstream{file};
        int take[2], told[2];  // to the lock's holder, from it
        ASSERT_EQ(::pipe2(take, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
        std::optional<Child> holder;
        if (!fifo) {
            // Takes the lock on "l", lets it go on "u", each answered.
            holder.emplace([&] {
                ::close(take[1]);
                ::close(told[0]);
                int fd = -1;
                for (char what; readable_by(take[0], Clock::now() + 60s) && ::read(take[0], &what, 1) == 1;) {
                    if (what == 'l') {
                        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 3;
                    } else {
                        ::close(fd);
                    }
                    if (::write(told[1], &what, 1) != 1) return 4;
                }
                return 0;
            });
            ASSERT_TRUE(holder->started());
        }
        ::close(take[0]);
        ::close(told[1]);
        auto said = run_in_child(dir / "stderr", 60s, [&](const auto& say) {
            int reader = fifo ? ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
            auto holder_does = [&](char what) {
                char ack;
                return ::write(take[1], &what, 1) == 1 && readable_by(told[0], Clock::now() + 30s) &&
                       ::read(told[0], &ack, 1) == 1 && ack == what;
            };
            auto stick = [&] {
                if (!fifo) return holder_does('l');
                int w = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                const std::string block(4096, 'x');
                while (::write(w, block.data(), block.size()) > 0) {
                }
                bool full = errno == EAGAIN;
                ::close(w);
                return full;
            };
            auto free = [&] {
                if (!fifo) return holder_does('u');
                char buf[4096];
                while (::read(reader, buf, sizeof buf) > 0) {
                }
                return errno == EAGAIN;
            };
            // One logger: three entries and a flush; how long it waited and
            // what it lost.
            auto logger_of = [&](const char* batch, const char* expect) {
                Logger logger(config, fs, {1h, 1'000'000});
                for (int i = 0; i < 3; ++i) logger.log_message(LogLevel::Info, "t", batch + std::to_string(i));
                auto start = Clock::now();
                logger.flush();
                auto took = Clock::now() - start;
                using zorv::LogFile;
                const bool as_expected = std::string_view(expect) == "bounded" ? took < LogFile::kEndWait + 2s
                                         : std::string_view(expect) == "at once" ? took < LogFile::kEndWait / 2
                                                                                 : took >= LogFile::kEndWait * 9 / 10;
                say(std::string(batch) + ": " + (as_expected ? expect : ms_text(took)) +
                    ", lost=" + std::to_string(logger.unwritten()));
            };
            if (!stick()) return say("could not make it stuck");
            logger_of("a", "bounded");
            logger_of("b", "at once");
            if (!free()) return say("could not free it");
            logger_of("c", "at once");
            if (fifo) {
                for (const auto& m : messages_of(lines_of(read_from(reader, SIZE_MAX, 3, Clock::now() + 10s))))
                    say("read " + m);
            }
            if (!stick()) return say("could not make it stuck again");
            logger_of("d", "whole bound");
            if (!fifo && !free()) say("could not free it again");
        });
        std::vector<std::string> expected{"a: bounded, lost=0", std::string("b: at once, lost=") + (fifo ? "3" : "0"),
                                          "c: at once, lost=0"};
        if (fifo) expected.insert(expected.end(), {"read c0", "read c1", "read c2"});
        expected.insert(expected.end(), {"d: whole bound, lost=0", "exit 0"});
        EXPECT_EQ(said, expected);
        std::string reports;
        for (int i = 0; fifo && i < 3; ++i)  // a's, b's and d's ends
            reports += "zorv: 3 log entries could not be written to " + file.string() + " (Resource temporarily unavailable)\n";
        EXPECT_EQ(slurp(dir / "stderr"), reports);
        ::close(take[1]);
        if (holder) EXPECT_EQ(holder->wait(Clock::now() + 30s), 0);
        ::close(told[0]);
        if (!fifo) {
            EXPECT_EQ(messages_of(lines()), (std::vector<std::string>{"a0", "a1", "a2", "b0", "b1", "b2", "c0", "c1",
                                                                       "c2", "d0", "d1", "d2"}));
        }
    }
}

namespace {

// In a child of run_in_child: a pipe of one page as the log file, its read
// end non-blocking, FIONREAD refused for the rest of the process when asked.
// False, said why, where that cannot be had.
bool one_page_pipe_as_log(LogConfig& config, bool refuse_fionread, int (&p)[2],
                          const std::function<void(const std::string&)>& say) {
    if (::pipe2(p, O_CLOEXEC) != 0 || ::fcntl(p[1], F_SETPIPE_SZ, 4096) != 4096) return say("no pipe of one page"), false;
    if (refuse_fionread && !zorv::testing::refuse({{__NR_ioctl, EACCES, 1, 0, FIONREAD}})) return say("no filter"), false;
    ::fcntl(p[0], F_SETFL, O_NONBLOCK);
    config.file_name = "/proc/self/fd/" + std::to_string(p[1]);
    return true;
}

// A JSON line's message made of `prefix` and filler, `size` characters in all.
std::string padded(const std::string& prefix, size_t size) {
    return prefix + " " + std::string(size - prefix.size() - 1, 'x');
}

// Tells how the lines `read` differ from the messages `expected`, in one
// line: the child's say() pipe is read only once it ends.
std::string compare_messages(const std::string& read, const std::vector<std::string>& expected) {
    const auto arrived = messages_of(lines_of(read));
    if (arrived == expected) return "every entry arrived, in order";
    auto off = std::mismatch(arrived.begin(), arrived.end(), expected.begin(), expected.end()).first;
    return std::to_string(arrived.size()) + " lines arrived; first not as expected: " +
           (off == arrived.end() ? "none, lines missing at the end" : *off);
}

}  // namespace

TEST_F(LogFixture, ASlowReaderThatKeepsReadingGetsEveryEntry) {
    // The log file is a FIFO whose reader takes 2 KiB every 20 ms and never
    // stops (a log shipper under load); each batch is more than it takes in
    // the end wait. A flush, another right after it, a logger's end by its
    // last copy going and the end of every logger at exit each wait for it
    // as long as it takes something: every entry arrives, none is counted
    // lost, and a later batch is not dropped as if the pipe had stalled.
    config.json_format = true;
    stdfs::create_directories(logs());
    const stdfs::path fifo = logs() / "zov.log", err = dir / "stderr";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    enum class Then { Flush, LastCopyGoes, Exit };
    struct Batch {
        const char* name;
        int entries;
        Then then;
    };
    const Batch batches[] = {{"a", 2000, Then::Flush}, {"b", 2000, Then::Flush}, {"c", 2500, Then::LastCopyGoes},
                             {"d", 2500, Then::Exit}};
    auto message = [](const std::string& batch, int i) {
        std::string m = batch + std::to_string(i) + " ";
        return m + std::string(70 - m.size(), 'x');
    };
    std::vector<std::string> expected;
    for (const auto& b : batches)
        for (int i = 0; i < b.entries; ++i) expected.push_back(message(b.name, i));
    auto said = run_in_child(err, 120s, [&](const auto& say) {
        int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (r < 0) return say("no reader");
        std::string read;
        std::atomic<bool> written{false};
        std::thread reader([&] {
            for (auto give_up = Clock::now() + 100s; Clock::now() < give_up;) {
                std::this_thread::sleep_for(20ms);
                char buf[2048];
                ssize_t n = ::read(r, buf, sizeof buf);
                if (n > 0) read.append(buf, size_t(n));
                else if (n == 0 && written) break;  // drained, and no writer left
            }
        });
        std::optional<Logger> logger;
        for (const auto& b : batches) {
            if (!logger) logger.emplace(config, fs, LogFlushPolicy{1h, 1'000'000});
            for (int i = 0; i < b.entries; ++i) logger->log_message(LogLevel::Info, "t", message(b.name, i));
            auto start = Clock::now();
            if (b.then == Then::Flush) logger->flush();
            else if (b.then == Then::LastCopyGoes) logger.reset();
            else zorv::flush_all_loggers();
            auto took = Clock::now() - start;
            // Shows the reader too slow to take the batch within the end wait.
            say(std::string(b.name) + (took > zorv::LogFile::kEndWait ? ": waited past the end wait" : ": " + ms_text(took)) +
                (logger ? ", unwritten=" + std::to_string(logger->unwritten()) : ""));
        }
        written = true;
        reader.join();
        ::close(r);
        say(compare_messages(read, expected));
    });
    EXPECT_EQ(said, (std::vector<std::string>{"a: waited past the end wait, unwritten=0",
                                              "b: waited past the end wait, unwritten=0", "c: waited past the end wait",
                                              "d: waited past the end wait, unwritten=0", "every entry arrived, in order",
                                              "exit 0"}));
    EXPECT_EQ(slurp(err), "");
}

TEST_F(LogFixture, AReaderPausedWhenAFlushOrAnEndBeginsIsGivenTheEndWaitFromThen) {
    // The log file is a FIFO whose reader pauses (for less than the stall
    // wait) while the flush thread waits for room. A flush, the last copy of
    // the logger going, or the end of every logger begins when that wait is
    // already older than the end wait, and the reader comes back shortly
    // after: it gets the end wait from then, so every entry arrives and none
    // is counted lost.
    config.json_format = true;
    stdfs::create_directories(logs());
    const stdfs::path fifo = logs() / "zov.log", err = dir / "stderr";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    enum class Then { Flush, LastCopyGoes, Exit };
    const std::pair<Then, const char*> cases[] = {
        {Then::Flush, "flush"}, {Then::LastCopyGoes, "last copy goes"}, {Then::Exit, "exit"}};
    std::vector<std::string> expected;
    for (int i = 0; i < 3000; ++i) expected.push_back(padded("a" + std::to_string(i), 80));
    for (int i = 0; i < 100; ++i) expected.push_back(padded("b" + std::to_string(i), 80));
    for (const auto& [then, name] : cases) {
        SCOPED_TRACE(name);
        auto said = run_in_child(err, 60s, [&](const auto& say) {
            int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (r < 0) return say("no reader");
            const int capacity = ::fcntl(r, F_GETPIPE_SZ);
            std::atomic<bool> ending{false}, written{false};
            std::string read;
            std::thread reader([&] {
                // Back 300 ms after the flush or the end began, then quick.
                for (auto give_up = Clock::now() + 30s; !ending && Clock::now() < give_up;)
                    std::this_thread::sleep_for(1ms);
                std::this_thread::sleep_for(300ms);
                for (auto give_up = Clock::now() + 30s; Clock::now() < give_up;) {
                    char buf[16384];
                    ssize_t n = ::read(r, buf, sizeof buf);
                    if (n > 0) read.append(buf, size_t(n));
                    else if (n == 0 && written) break;  // drained, and no writer left
                    // Drained, and a flushed logger keeps its FIFO open.
                    else if (n < 0 && errno == EAGAIN && written) break;
                    else if (n < 0) readable_by(r, Clock::now() + 10ms);
                    else std::this_thread::sleep_for(1ms);
                }
            });
            std::optional<Logger> logger;
            logger.emplace(config, fs, LogFlushPolicy{50ms, 1000});
            for (int i = 0; i < 3000; ++i) logger->log_message(LogLevel::Info, "t", expected[size_t(i)]);
            // The flush thread fills the FIFO and waits for room.
            auto full = [&] {
                int n = 0;
                return ::ioctl(r, FIONREAD, &n) == 0 && n > capacity - PIPE_BUF;
            };
            if (!eventually(full, 30s)) say("the FIFO did not fill");
            std::this_thread::sleep_until(Clock::now() + zorv::LogFile::kEndWait + 500ms);
            for (int i = 3000; i < 3100; ++i) logger->log_message(LogLevel::Info, "t", expected[size_t(i)]);
            ending = true;
            if (then == Then::Flush) logger->flush();
            else if (then == Then::LastCopyGoes) logger.reset();
            else zorv::flush_all_loggers();
            say(std::string(name) + (logger ? ": unwritten=" + std::to_string(logger->unwritten()) : ""));
            written = true;
            reader.join();
            ::close(r);
            say(compare_messages(read, expected));
        });
        EXPECT_EQ(said, (std::vector<std::string>{std::string(name) + (then == Then::LastCopyGoes ? "" : ": unwritten=0"),
                                                  "every entry arrived, in order", "exit 0"}));
        EXPECT_EQ(slurp(err), "");
    }
}

TEST_F(LogFixture, AReaderThatTakesLessThanAPageAtATimeIsWaitedFor) {
    // The log file is a pipe of one page. A pipe frees room for a write only
    // in whole pages: a reader that takes 512 bytes every 300 ms frees some
    // only every 2.4 s, longer than a flush waits for a reader that takes
    // nothing. Its progress shows in the pipe's count of unread bytes, so
    // the flush waits for it and every entry arrives. Where that count
    // cannot be asked (FIONREAD refused), a reader that takes whole pages is
    // waited for as before.
    struct Case {
        const char* name;
        size_t take;
        bool refuse_fionread;
    };
    const Case cases[] = {{"512 bytes at a time", 512, false}, {"whole pages, FIONREAD refused", 4096, true}};
    config.json_format = true;
    std::vector<std::string> expected;
    for (int i = 0; i < 60; ++i) expected.push_back(padded("a" + std::to_string(i), 80));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto said = run_in_child(dir / "stderr", 60s, [&](const auto& say) {
            int p[2];
            if (!one_page_pipe_as_log(config, c.refuse_fionread, p, say)) return;
            std::atomic<bool> flushed{false};
            std::string read;
            std::thread reader([&] {
                for (auto give_up = Clock::now() + 40s; Clock::now() < give_up;) {
                    const bool drain = flushed;  // all is in the pipe: take it at once
                    if (!drain) std::this_thread::sleep_for(300ms);
                    char buf[4096];
                    ssize_t n = ::read(p[0], buf, drain ? sizeof buf : c.take);
                    if (n > 0) read.append(buf, size_t(n));
                    else if (drain) break;
                }
            });
            Logger logger(config, fs, {1h, 1'000'000});
            for (const auto& m : expected) logger.log_message(LogLevel::Info, "t", m);
            logger.flush();
            flushed = true;
            say("unwritten=" + std::to_string(logger.unwritten()));
            reader.join();
            say(compare_messages(read, expected));
        });
        EXPECT_EQ(said, (std::vector<std::string>{"unwritten=0", "every entry arrived, in order", "exit 0"}));
    }
}

TEST_F(LogFixture, ProcessesSharingAPipeNeverTearEachOthersLines) {
    // Three processes log to one FIFO whose reader lags, so that their
    // writes often find it full. A pipe keeps a write whole only up to
    // PIPE_BUF bytes: every line arrives whole, each process's lines in
    // their order, and none is lost.
    config.json_format = true;
    stdfs::create_directories(logs());
    const stdfs::path fifo = logs() / "zov.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(r, 0);
    constexpr int kProcesses = 3, kEntries = 3000;
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    std::vector<std::unique_ptr<Child>> children;
    for (int k = 0; k < kProcesses; ++k) {
        children.push_back(std::make_unique<Child>([&, k] {
            ::close(go[1]);
            char c;
            if (!readable_by(go[0], Clock::now() + 30s) || ::read(go[0], &c, 1) != 0) return 2;  // released together
            Logger logger(config, fs, {50ms, 1000});
            for (int i = 0; i < kEntries; ++i)
                logger.log_message(LogLevel::Info, "t", padded("p" + std::to_string(k) + "-" + std::to_string(i), 100));
            logger.flush();
            return logger.unwritten() == 0 ? 0 : 3;
        }));
        ASSERT_TRUE(children.back()->started());
    }
    ::close(go[0]);
    std::atomic<bool> ended{false};
    std::string read;
    std::thread reader([&] {
        // 4 KiB every millisecond or so: behind three writers.
        for (auto give_up = Clock::now() + 60s; Clock::now() < give_up;) {
            char buf[4096];
            const bool last = ended;
            ssize_t n = ::read(r, buf, sizeof buf);
            if (n > 0) read.append(buf, size_t(n));
            else if (last) break;  // the writers are gone and it is drained
            std::this_thread::sleep_for(1ms);
        }
    });
    ::close(go[1]);
    for (int k = 0; k < kProcesses; ++k) EXPECT_EQ(children[size_t(k)]->wait(Clock::now() + 60s), 0) << "process " << k;
    ended = true;
    reader.join();
    ::close(r);
    std::map<int, std::vector<int>> seen;
    std::vector<std::string> torn;
    for (const auto& m : messages_of(lines_of(read))) {
        int k, i;
        if (std::sscanf(m.c_str(), "p%d-%d x", &k, &i) == 2 && m == padded("p" + std::to_string(k) + "-" + std::to_string(i), 100))
            seen[k].push_back(i);
        else
            torn.push_back(m);
    }
    EXPECT_EQ(torn.size(), 0u) << "first: " << (torn.empty() ? "" : torn.front());
    EXPECT_TRUE(read.empty() || read.back() == '\n');
    expect_all_in_order(seen, kProcesses, kEntries);
}

TEST_F(LogFixture, LoggersOnSeveralStuckPipesEndTogether) {
    // Four loggers on four FIFOs whose readers never read, each with more
    // queued than its FIFO holds. The end of every logger waits the end
    // wait once for all of them, not once each. Each FIFO holds whole lines
    // only (a write that gives up leaves no half line for the next writer to
    // join), every entry is in its FIFO or counted lost, and the losses are
    // told: by a last line in the FIFO where it had room for one, else on
    // standard error.
    constexpr int kLoggers = 4, kEntries = 2000;
    config.json_format = true;
    stdfs::create_directories(logs());
    const stdfs::path err = dir / "stderr";
    auto fifo = [&](int k) { return logs() / ("zov" + std::to_string(k) + ".log"); };
    for (int k = 0; k < kLoggers; ++k) ASSERT_EQ(::mkfifo(fifo(k).c_str(), 0600), 0);
    auto said = run_in_child(err, 60s, [&](const auto& say) {
        std::vector<int> readers;
        std::vector<std::unique_ptr<Logger>> loggers;
        for (int k = 0; k < kLoggers; ++k) {
            readers.push_back(::open(fifo(k).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            config.file_name = fifo(k).filename().string();
            loggers.push_back(std::make_unique<Logger>(config, fs, LogFlushPolicy{1h, 1'000'000}));
            for (int i = 0; i < kEntries; ++i)
                loggers.back()->log_message(LogLevel::Info, "t", padded(std::to_string(k) + "-" + std::to_string(i), 80));
        }
        auto start = Clock::now();
        zorv::flush_all_loggers();
        auto took = Clock::now() - start;
        say(took < zorv::LogFile::kEndWait * 2 ? "ended together" : "ended after " + ms_text(took));
        for (int k = 0; k < kLoggers; ++k) {
            const std::string in_fifo = read_from(readers[size_t(k)], SIZE_MAX, SIZE_MAX, Clock::now());
            auto messages = messages_of(lines_of(in_fifo));
            const uint64_t lost = loggers[size_t(k)]->unwritten();
            const bool told_here = !messages.empty() && messages.back() == "lost_entries=" + std::to_string(lost);
            if (told_here) messages.pop_back();
            size_t whole = 0;
            while (whole < messages.size() && messages[whole] == padded(std::to_string(k) + "-" + std::to_string(whole), 80))
                ++whole;
            say(std::to_string(k) +
                (lost > 0 && whole == messages.size() && whole + lost == kEntries && in_fifo.back() == '\n'
                     ? ": whole lines, each entry in the FIFO or counted lost"
                     : ": " + std::to_string(whole) + " of " + std::to_string(messages.size()) + " lines as expected, " +
                           std::to_string(in_fifo.size()) + " bytes, " + std::to_string(lost) + " lost") +
                (told_here ? ", told in the FIFO" : ", lost=" + std::to_string(lost)));
        }
    });
    ASSERT_EQ(said.size(), size_t(kLoggers) + 2) << said.back();
    EXPECT_EQ(said[0], "ended together");
    std::multiset<std::string> reports;
    for (int k = 0; k < kLoggers; ++k) {
        const std::string& s = said[size_t(k) + 1];
        EXPECT_TRUE(s.starts_with(std::to_string(k) + ": whole lines, each entry in the FIFO or counted lost")) << s;
        if (auto at = s.find(", lost="); at != std::string::npos)
            reports.insert("zorv: " + s.substr(at + 7) + " log entries could not be written to " + fifo(k).string() +
                           " (Resource temporarily unavailable)");
    }
    EXPECT_EQ(said.back(), "exit 0");
    const auto on_stderr = lines_of(slurp(err));
    EXPECT_EQ(std::multiset<std::string>(on_stderr.begin(), on_stderr.end()), reports);
}

namespace {

struct ReadToEnd {
    std::string text;
    bool end = false;  // every writer had gone
};

// Reads `fd` as cat does, until the end of the file, each read after a poll
// that keeps it within `deadline`.
ReadToEnd read_to_end(int fd, Clock::time_point deadline) {
    ReadToEnd got;
    while (readable_by(fd, deadline)) {
        char buf[65536];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.text.append(buf, size_t(n));
        else if (n == 0) return got.end = true, got;
        else if (errno != EINTR && errno != EAGAIN) break;
    }
    return got;
}

// Whether every descriptor of this process on `path` is close-on-exec, and
// how many of them are open for writing only.
std::pair<bool, int> descriptors_on(const stdfs::path& path) {
    bool all_cloexec = true;
    int write_only = 0;
    for (const auto& e : stdfs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (stdfs::read_symlink(e.path(), ec) != path) continue;
        const int fd = std::stoi(e.path().filename().string());
        all_cloexec = all_cloexec && (::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        write_only += (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY;
    }
    return {all_cloexec, write_only};
}

}  // namespace

TEST_F(LogFixture, AFifoStaysOpenUntilItsLoggerEndsSoAReaderThatStopsAtTheEndGetsEveryBatch) {
    // The FIFO's reader reads as cat does: blocking reads until the end of
    // the file, which comes when the FIFO's last writer closes it. The
    // logger writes five batches: the FIFO stays open from the first to the
    // logger's end, so the reader gets every line and sees the end of the
    // file only then. The logger's descriptor is close-on-exec: a program
    // the application starts does not keep the FIFO open.
    config.json_format = true;
    const stdfs::path fifo = make_fifo();
    // Opened before any writer without waiting for one, then blocking.
    const int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(r, 0);
    ASSERT_EQ(::fcntl(r, F_SETFL, 0), 0);
    auto reading = std::async(std::launch::async, [r] {
        ReadToEnd got = read_to_end(r, Clock::now() + 60s);
        ::close(r);  // cat is gone
        return got;
    });
    std::vector<std::string> expected;
    std::optional<Logger> logger;
    logger.emplace(config, fs, LogFlushPolicy{1h, 1'000'000});
    for (int b = 0; b < 5; ++b) {
        for (int i = 0; i < 100; ++i) {
            expected.push_back(padded(std::to_string(b) + "-" + std::to_string(i), 80));
            logger->log_message(LogLevel::Info, "t", expected.back());
        }
        logger->flush();
        EXPECT_EQ(descriptors_on(fifo), std::make_pair(true, 1)) << "after batch " << b;
    }
    EXPECT_EQ(logger->unwritten(), 0u);
    EXPECT_NE(reading.wait_for(100ms), std::future_status::ready) << "the reader saw the end while the logger lived";
    logger.reset();
    ASSERT_EQ(reading.wait_for(30s), std::future_status::ready) << "no end of the file once the logger ended";
    const ReadToEnd got = reading.get();
    EXPECT_TRUE(got.end);
    EXPECT_EQ(compare_messages(got.text, expected), "every entry arrived, in order");
}

TEST_F(LogFixture, AFlushThatRunsOutOfTimeKeepsItsEntriesForTheLoggersThread) {
    // The FIFO is full and its reader pauses, for less than the stall wait.
    // A flush waits the end wait for it and returns; a second flush in the
    // same pause returns at once. Neither loses anything: what they could
    // not write stays queued, in order, for the logger's thread, which goes
    // on waiting for the reader. Once it reads again, every entry arrives:
    // those logged after it came back too (the FIFO was not taken for
    // stalled), or, where it comes back only 300 ms after the logger's end
    // began, everything the flushes left (the end gives it its own wait).
    struct Case {
        const char* name;
        bool back_before_the_end;
    };
    const Case cases[] = {{"the reader is back before the logger ends", true},
                          {"the reader is back after the logger's end began", false}};
    config.json_format = true;
    const stdfs::path fifo = make_fifo(), err = dir / "stderr";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> expected;
        for (const char* batch : {"a", "b", "c"})
            for (int i = 0; i < (*batch == 'a' ? 2000 : 100); ++i) expected.push_back(padded(batch + std::to_string(i), 80));
        if (!c.back_before_the_end) expected.resize(2100);
        auto said = run_in_child(err, 60s, [&](const auto& say) {
            const int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (r < 0) return say("no reader");
            const int capacity = ::fcntl(r, F_GETPIPE_SZ);
            std::promise<void> back;
            auto reading = std::async(std::launch::async, [&, resumed = back.get_future()] {
                if (resumed.wait_for(30s) != std::future_status::ready) return ReadToEnd{};
                if (!c.back_before_the_end) std::this_thread::sleep_for(300ms);
                return read_to_end(r, Clock::now() + 30s);
            });
            std::optional<Logger> logger;
            logger.emplace(config, fs, LogFlushPolicy{50ms, 1000});
            auto log = [&](char batch) {
                for (const auto& m : expected)
                    if (m[0] == batch) logger->log_message(LogLevel::Info, "t", m);
            };
            auto flush = [&] {
                auto start = Clock::now();
                logger->flush();
                return Clock::now() - start;
            };
            log('a');
            // The logger's thread fills the FIFO and waits for room.
            auto full = [&] {
                int n = 0;
                return ::ioctl(r, FIONREAD, &n) == 0 && n > capacity - PIPE_BUF;
            };
            if (!eventually(full, 30s)) say("the FIFO did not fill");
            const auto first = flush();
            using zorv::LogFile;
            say(std::string("first flush: ") +
                (first >= LogFile::kEndWait * 9 / 10 && first < LogFile::kEndWait + 2s ? "the end wait" : ms_text(first)) +
                ", unwritten=" + std::to_string(logger->unwritten()));
            log('b');
            const auto second = flush();
            say(std::string("second flush: ") + (second < LogFile::kEndWait / 2 ? "at once" : ms_text(second)) +
                ", unwritten=" + std::to_string(logger->unwritten()));
            back.set_value();
            if (c.back_before_the_end) {
                log('c');
                flush();
                say("reader back: unwritten=" + std::to_string(logger->unwritten()));
            }
            logger.reset();
            ReadToEnd got = reading.get();
            ::close(r);
            say(compare_messages(got.text, expected) + (got.end ? "" : ", no end of the file"));
        });
        std::vector<std::string> expected_said{"first flush: the end wait, unwritten=0", "second flush: at once, unwritten=0"};
        if (c.back_before_the_end) expected_said.push_back("reader back: unwritten=0");
        expected_said.insert(expected_said.end(), {"every entry arrived, in order", "exit 0"});
        EXPECT_EQ(said, expected_said);
        EXPECT_EQ(slurp(err), "");
    }
}

TEST_F(LogFixture, AFlushGivesALockItsWholeWait) {
    // Another process holds the file's lock while a flush that began a while
    // ago is about to reach its bound. The append still gives the holder the
    // whole lock wait: one that lets go after the flush's bound is waited
    // for, and the line goes in under the lock; nothing marks the lock held.
    stdfs::create_directories(logs());
    const stdfs::path file = logs() / "zov.log";
    // The lock free at first: clears a mark that an earlier file of this
    // inode left, which would make the wait a short one.
    zorv::LogFile log_file(fs, "zov.log", "size", 0);
    ASSERT_EQ(log_file.append("first\n", 1, 0, zorv::LogFile::LockWait::Bounded).lost.entries, 0u);
    int go[2], held[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
    Child holder([&] {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        char c;
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(held[1], "h", 1) != 1) return 2;
        return readable_by(go[0], Clock::now() + 30s) && ::read(go[0], &c, 1) == 1 ? 0 : 3;  // lets go on exit
    });
    ASSERT_TRUE(holder.started());
    char c;
    ASSERT_TRUE(readable_by(held[0], Clock::now() + 30s) && ::read(held[0], &c, 1) == 1);
    const auto bound = Clock::now() + 100ms;
    log_file.bound_waits_by(bound);
    std::atomic<bool> appended{false};
    auto append = std::async(std::launch::async, [&] {
        auto r = log_file.append("line\n", 1, 0, zorv::LogFile::LockWait::Bounded);
        appended = true;
        return r.lost.entries;
    });
    std::this_thread::sleep_until(bound + 200ms);
    const bool before_release = appended;
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    EXPECT_EQ(holder.wait(Clock::now() + 30s), 0);
    ASSERT_EQ(append.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(append.get(), 0u);
    EXPECT_FALSE(before_release) << "the lock wait ended at the flush's bound";
    EXPECT_EQ(slurp(file), "first\nline\n");
    for (int fd : {go[0], go[1], held[0], held[1]}) ::close(fd);
}

TEST_F(LogFixture, APipeMarkedStalledIsWaitedForOnceItsReaderTakesAnything) {
    // A pipe of one page, full, whose reader took nothing until a logger's
    // end gave up on it and marked it stalled. The reader then takes 64
    // bytes every 20 ms: no write goes in until the page is read to its end,
    // but the pipe's unread bytes go below those at the mark. A logger that
    // finds them so waits for the reader and loses nothing. Where FIONREAD
    // is refused, it gives up at once, as it always did.
    struct Case {
        const char* name;
        bool refuse_fionread;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"FIONREAD answers", false, {"unwritten=0", "b: every entry arrived, in order", "exit 0"}},
        {"FIONREAD refused", true, {"unwritten=60", "b: none arrived", "exit 0"}},
    };
    config.json_format = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto said = run_in_child(dir / "stderr", 60s, [&](const auto& say) {
            int p[2];
            if (!one_page_pipe_as_log(config, c.refuse_fionread, p, say)) return;
            // Filled to its last byte: not even a short line still fits.
            const std::string filler = std::string(4095, 'x') + "\n";
            if (::write(p[1], filler.data(), filler.size()) != 4096) return say("could not fill the pipe");
            {
                Logger first(config, fs, {1h, 1'000'000});
                first.log_message(LogLevel::Info, "t", "a");
            }  // its end gives up on the reader: the pipe is marked stalled
            std::atomic<bool> flushed{false};
            std::string read;
            std::thread reader([&] {
                for (auto give_up = Clock::now() + 40s; Clock::now() < give_up;) {
                    const bool drain = flushed;
                    if (!drain) std::this_thread::sleep_for(20ms);
                    char buf[4096];
                    ssize_t n = ::read(p[0], buf, drain ? sizeof buf : 64);
                    if (n > 0) read.append(buf, size_t(n));
                    else if (drain) break;
                }
            });
            auto taken = [&] {
                int n = 0;
                return ::ioctl(p[0], FIONREAD, &n) == 0 && n < 4096;
            };
            if (!c.refuse_fionread && !eventually(taken, 30s)) say("the reader took nothing");
            std::vector<std::string> expected;
            Logger second(config, fs, {1h, 1'000'000});
            for (int i = 0; i < 60; ++i) {
                expected.push_back(padded("b" + std::to_string(i), 80));
                second.log_message(LogLevel::Info, "t", expected.back());
            }
            second.flush();
            flushed = true;
            say("unwritten=" + std::to_string(second.unwritten()));
            reader.join();
            auto got = messages_of(lines_of(read));
            std::erase_if(got, [](const std::string& m) { return m[0] != 'b'; });  // the filler
            say(got.empty() ? "b: none arrived"
                : got == expected ? "b: every entry arrived, in order"
                                  : "b: " + std::to_string(got.size()) + " arrived, first " + got.front());
        });
        EXPECT_EQ(said, c.said);
    }
}

TEST_F(LogFixture, AShortLineThatStillFitsAFullPipeSaysNothingOfItsReader) {
    // A pipe of one page whose reader never reads. A logger fills it with
    // lines that leave room in the page for a short one, and its end gives
    // up on the reader and marks the pipe stalled; its report of the loss
    // still fits that room and goes in. The reader took nothing: the mark
    // stands, and the next logger loses its entries at once instead of
    // waiting for the reader again.
    config.json_format = true;
    auto said = run_in_child(dir / "stderr", 60s, [&](const auto& say) {
        int p[2];
        if (!one_page_pipe_as_log(config, false, p, say)) return;
        // Lines of a length that leaves the page's last room between the
        // report line's length and a whole line.
        auto length = [](const std::string& message, LogLevel level, const char* target) {
            return json_line(LogEntry{std::chrono::system_clock::now().time_since_epoch() / 1ns, level, target, message, {}})
                       .size() + 1;
        };
        const size_t report = length("lost_entries=99", LogLevel::Warn, "ZORV.Logger");
        size_t size = 60;
        while (size < 400 && 4096 % length(padded("a0", size), LogLevel::Info, "t") < report) ++size;
        {
            Logger first(config, fs, {1h, 1'000'000});
            for (int i = 0; i < 80; ++i) first.log_message(LogLevel::Info, "t", padded("a" + std::to_string(i % 10), size));
        }
        Logger second(config, fs, {1h, 1'000'000});
        for (int i = 0; i < 3; ++i) second.log_message(LogLevel::Info, "t", "b" + std::to_string(i));
        auto start = Clock::now();
        second.flush();
        auto took = Clock::now() - start;
        say(std::string("second logger: ") + (took < zorv::LogFile::kEndWait / 2 ? "at once" : ms_text(took)) +
            ", lost=" + std::to_string(second.unwritten()));
        ::fcntl(p[0], F_SETFL, O_NONBLOCK);
        const auto in_pipe = messages_of(lines_of(read_from(p[0], SIZE_MAX, SIZE_MAX, Clock::now())));
        const bool told = !in_pipe.empty() && in_pipe.back() == "lost_entries=" + std::to_string(80 - (in_pipe.size() - 1));
        say(told ? "the pipe ends with the first logger's report" : "the pipe holds " + std::to_string(in_pipe.size()) + " lines");
    });
    EXPECT_EQ(said, (std::vector<std::string>{"second logger: at once, lost=3",
                                              "the pipe ends with the first logger's report", "exit 0"}));
}

TEST_F(LogFixture, WhatAFlushCannotFindMemoryToKeepIsCountedOnce) {
    // A flush leaves what a full pipe did not take owed, which takes memory.
    // Where there is none, what the pipe did not take is counted lost, and
    // only that: every entry is in the pipe or counted, never both.
    config.json_format = true;
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    config.file_name = "/proc/self/fd/" + std::to_string(p[1]);
    const int capacity = ::fcntl(p[1], F_GETPIPE_SZ);
    Logger logger(config, fs, {1h, 1'000'000});
    auto log = [&](char batch, int n) {
        for (int i = 0; i < n; ++i) logger.log_message(LogLevel::Info, "t", padded(batch + std::to_string(i), 100));
    };
    // The writer's buffer grows to what the second batch needs.
    log('a', 300);
    logger.flush();
    read_from(p[0], SIZE_MAX, SIZE_MAX, Clock::now());
    // The pipe keeps a page of room only.
    const std::string filler(4095, 'x');
    for (int i = 0; i < capacity / 4096 - 1; ++i) ASSERT_EQ(::write(p[1], (filler + "\n").data(), 4096), 4096);
    log('b', 200);
    {
        zorv::testing::FailAllocations fail(8192);
        logger.flush();
    }
    const uint64_t lost = logger.unwritten();
    auto in_pipe = messages_of(lines_of(read_from(p[0], SIZE_MAX, SIZE_MAX, Clock::now())));
    std::erase_if(in_pipe, [](const std::string& m) { return m[0] != 'b'; });
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(in_pipe.size() + lost, 200u) << in_pipe.size() << " in the pipe, " << lost << " counted lost";
    ::close(p[0]);
    ::close(p[1]);
}

TEST_F(LogFixture, AForkNeverWaitsForAPipesReader) {
    SKIP_FORKS_OF_THREADS_UNDER_SANITIZERS();
    // The process forks while a write waits for the FIFO's reader: the
    // logger's thread for one that takes nothing, or a caller's flush for
    // one that takes a little now and then (live, so the write would wait on
    // and on). The fork does not wait: the write steps aside, and goes on in
    // the parent after it. The child writes only its own entries. Once the
    // reader takes everything, each entry of either process has arrived
    // once, in order.
    struct Case {
        const char* name;
        bool in_flush;
        size_t take;  // bytes the reader takes every 50 ms until it drains
    };
    const Case cases[] = {{"the logger's thread waits, the reader takes nothing", false, 0},
                          {"a flush waits, the reader takes a little", true, 16}};
    config.json_format = true;
    const stdfs::path fifo = make_fifo();
    std::vector<std::string> parents, childs;
    for (int i = 0; i < 1000; ++i) parents.push_back(padded("p" + std::to_string(i), 100));
    for (int i = 0; i < 20; ++i) childs.push_back(padded("c" + std::to_string(i), 100));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto said = run_in_child(dir / "stderr", 60s, [&](const auto& say) {
            const int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (r < 0) return say("no reader");
            const int capacity = ::fcntl(r, F_GETPIPE_SZ);
            std::promise<void> drain;
            auto reading = std::async(std::launch::async, [&, now = drain.get_future()] {
                std::string slow;
                while (now.wait_for(50ms) != std::future_status::ready) {
                    char buf[64];
                    if (ssize_t n = ::read(r, buf, c.take); c.take > 0 && n > 0) slow.append(buf, size_t(n));
                }
                ReadToEnd got = read_to_end(r, Clock::now() + 30s);
                got.text.insert(0, slow);
                return got;
            });
            std::optional<Logger> logger;
            logger.emplace(config, fs, c.in_flush ? LogFlushPolicy{1h, 1'000'000} : LogFlushPolicy{50ms, 1000});
            for (const auto& m : parents) logger->log_message(LogLevel::Info, "t", m);
            std::future<void> flushing;
            if (c.in_flush) flushing = std::async(std::launch::async, [&] { logger->flush(); });
            auto full = [&] {
                int n = 0;
                return ::ioctl(r, FIONREAD, &n) == 0 && n > capacity - PIPE_BUF;
            };
            if (!eventually(full, 30s)) say("the FIFO did not fill");
            auto start = Clock::now();
            Child child([&] {
                for (const auto& m : childs) logger->log_message(LogLevel::Info, "t", m);
                logger->flush();
                return logger->unwritten() == 0 ? 0 : 3;
            });
            auto took = Clock::now() - start;
            if (!child.started()) return say("no fork");
            say(took < zorv::LogFile::kEndWait / 2 ? "the fork did not wait" : "the fork took " + ms_text(took));
            drain.set_value();
            say("child: exit " + std::to_string(child.wait(Clock::now() + 30s)));
            if (flushing.valid() && flushing.wait_for(30s) != std::future_status::ready) say("the flush did not end");
            logger->flush();
            say("parent: unwritten=" + std::to_string(logger->unwritten()));
            logger.reset();
            ReadToEnd got = reading.get();
            ::close(r);
            std::vector<std::string> from_parent, from_child;
            for (auto& m : messages_of(lines_of(got.text))) (m[0] == 'p' ? from_parent : from_child).push_back(std::move(m));
            say(std::string("parent's entries: ") + (from_parent == parents ? "each once, in order" : std::to_string(from_parent.size())));
            say(std::string("child's entries: ") + (from_child == childs ? "each once, in order" : std::to_string(from_child.size())));
        });
        EXPECT_EQ(said, (std::vector<std::string>{"the fork did not wait", "child: exit 0", "parent: unwritten=0",
                                                  "parent's entries: each once, in order",
                                                  "child's entries: each once, in order", "exit 0"}));
    }
}

TEST_F(LogFixture, RotationGoesOnWithoutTheLock) {
    // A full file is moved aside also when its lock cannot be had, by a move
    // that never replaces a file. Where the file system has none (renameat2
    // refused), the file is looked for first, as always; but not while
    // another writer keeps the lock: it may be moving the same file. Where
    // the path cannot be looked at without following a link, it may be one:
    // nothing is moved.
    struct Case {
        const char* name;
        bool holder, refuse_flock, refuse_renameat2, rotates, refuse_lstat = false;
    };
    const Case cases[] = {
        {"flock refused", false, true, false, true},
        {"flock and renameat2 refused", false, true, true, true},
        {"lock held by another process", true, false, false, true},
        {"lock held, renameat2 refused", true, false, true, false},
        {"lstat refused", false, false, false, false, true},
    };
    config.max_bytes = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(logs());
        stdfs::create_directories(logs());
        std::ofstream(logs() / "zov.log") << std::string(99, 'x') << "\n";
        int held[2];
        ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
        std::optional<Child> holder;
        if (c.holder) {
            holder.emplace([&] {
                ::close(held[0]);
                int fd = ::open((logs() / "zov.log").c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(held[1], "h", 1) != 1) return 3;
                ::pause();  // killed by the test
                return 0;
            });
            ASSERT_TRUE(holder->started());
            char ack;
            ASSERT_TRUE(readable_by(held[0], Clock::now() + 30s) && ::read(held[0], &ack, 1) == 1);
        }
        ::close(held[0]);
        ::close(held[1]);
        auto said = run_in_child(dir / "stderr", 60s, [&](const auto& say) {
            std::vector<zorv::testing::Refusal> refused;
            if (c.refuse_flock) refused.push_back({__NR_flock, ENOLCK});
            if (c.refuse_renameat2) refused.push_back({__NR_renameat2, ENOSYS});
            if (c.refuse_lstat) {
                refused.push_back({__NR_lstat, EACCES});
                refused.push_back({__NR_newfstatat, EACCES, 3, AT_SYMLINK_NOFOLLOW});
            }
            if (!refused.empty() && !zorv::testing::refuse(refused)) return say("no filter");
            Logger logger(config, fs, {1h, 1'000'000});
            logger.log_message(LogLevel::Info, "t", "next");
            logger.flush();
            say("unwritten=" + std::to_string(logger.unwritten()));
        });
        holder.reset();
        EXPECT_EQ(said, (std::vector<std::string>{"unwritten=0", "exit 0"}));
        size_t files = 0;
        for ([[maybe_unused]] const auto& f : stdfs::directory_iterator(logs())) ++files;
        EXPECT_EQ(files, c.rotates ? 2u : 1u);
        EXPECT_EQ(lines_in_write_order(logs()).size(), 2u);
        EXPECT_EQ(lines().size(), c.rotates ? 1u : 2u);
    }
}

// --- fork, exit and other readers ------------------------------------------------

namespace {

// Whether the FIFO read by `r` holds so much that no piece fits.
bool fifo_full(int r) {
    int n = 0;
    return ::ioctl(r, FIONREAD, &n) == 0 && n > ::fcntl(r, F_GETPIPE_SZ) - PIPE_BUF;
}

}  // namespace

TEST_F(LogFixture, AnEndWhileAnotherThreadForksKeepsItsBound) {
    SKIP_FORKS_OF_THREADS_UNDER_SANITIZERS();
    // A logger waits for a FIFO's paused reader while another thread forks
    // over and over, its children leaving at once. The logger's end returns
    // within its bound, whether the forking thread waits for each child or
    // forks again at once, and no fork waits for the end. Each case runs
    // twice, each run in a process of its own under a time limit: a hang
    // fails the run.
    struct Case {
        const char* name;
        bool all;        // flush_all_loggers(), or the last handle going
        bool each_child;  // the forking thread waits for each child
    };
    const Case cases[] = {{"flush_all_loggers, each child waited for", true, true},
                          {"flush_all_loggers, forking again at once", true, false},
                          {"the last handle, each child waited for", false, true},
                          {"the last handle, forking again at once", false, false}};
    config.json_format = true;
    const stdfs::path fifo = make_fifo();
    for (const auto& c : cases) {
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
            auto said = run_in_child(dir / "stderr", 30s, [&](const auto& say) {
                if (!c.each_child) std::signal(SIGCHLD, SIG_IGN);  // children reaped by the kernel
                const int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                if (r < 0) return say("no reader");
                std::optional<Logger> logger;
                logger.emplace(config, fs, LogFlushPolicy{20ms, 1000});
                for (int i = 0; i < 2000; ++i) logger->log_message(LogLevel::Info, "t", padded("e" + std::to_string(i), 100));
                if (!eventually([&] { return fifo_full(r); }, 20s)) return say("the FIFO did not fill");
                std::atomic<bool> stop{false};
                std::atomic<int> forks{0};
                std::atomic<int64_t> longest{0};
                std::thread forker([&] {
                    while (!stop.load()) {
                        const auto start = Clock::now();
                        const pid_t pid = ::fork();
                        if (pid == 0) ::_exit(0);
                        if (pid < 0) continue;
                        const int64_t took = (Clock::now() - start).count();
                        if (took > longest.load()) longest.store(took);
                        ++forks;
                        if (c.each_child) ::waitpid(pid, nullptr, 0);
                    }
                });
                if (!eventually([&] { return forks.load() >= 3; }, 20s)) say("no forks");
                const auto start = Clock::now();
                if (c.all) zorv::flush_all_loggers();
                else logger.reset();
                const auto took = Clock::now() - start;
                stop.store(true);
                forker.join();
                ::close(r);
                say(took < zorv::LogFile::kStallWait ? "the end kept its bound" : "the end took " + ms_text(took));
                const Clock::duration fork_took(longest.load());
                say(fork_took < zorv::LogFile::kEndWait / 2 ? "no fork waited" : "a fork took " + ms_text(fork_took));
            });
            EXPECT_EQ(said, (std::vector<std::string>{"the end kept its bound", "no fork waited", "exit 0"}));
        }
    }
}

TEST(LogStreamFork, AWriteStepsAsideForAForkOnlyWhenItWouldWait) {
    // While a fork is under way, a write that finds room in the pipe goes
    // on; one that finds it full steps aside at once (the fork waits for its
    // lock), keeping its text owed.
    struct Case {
        const char* name;
        bool full;
    };
    for (const Case& c : {Case{"room", false}, Case{"full", true}}) {
        SCOPED_TRACE(c.name);
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
        const int filler = ::fcntl(p[1], F_DUPFD_CLOEXEC, 3);
        if (c.full)
            while (::write(filler, std::string(4096, 'x').data(), 4096) > 0) {
            }
        struct stat st;
        ASSERT_EQ(::fstat(p[1], &st), 0);
        std::atomic<zorv::LogStream::Clock::rep> none{zorv::LogStream::Bounds::kNone};
        std::string text;
        for (int i = 0; i < 10; ++i) text += padded("line" + std::to_string(i), 99) + "\n";
        zorv::LogStream stream;
        stream.open(p[1], st, nullptr);
        zorv::log_detail::ForkGate::begins();
        const auto start = Clock::now();
        const auto lost = stream.write(text, 10, 0, {none, none});
        const auto took = Clock::now() - start;
        zorv::log_detail::ForkGate::ends();
        EXPECT_EQ(lost.entries, 0u);
        EXPECT_EQ(stream.yielded_to_fork(), c.full);
        EXPECT_EQ(stream.owed_lines(), c.full ? 10u : 0u);
        EXPECT_LT(took, zorv::LogFile::kEndWait / 2);
        ::close(filler);
        ::close(p[0]);
    }
}

TEST_F(LogFixture, AWaitForTheLockStepsAsideForAForkAndNeverWritesWithoutIt) {
    // While a fork is under way, an append that gets the lock at once goes
    // on; one whose lock another writer holds steps aside at once (the fork
    // waits for the logger's locks), writing nothing, and its text goes in
    // under the lock, ahead of anything newer, once the fork is through and
    // the holder has let go.
    using Wait = zorv::LogFile::LockWait;
    using zorv::log_detail::ForkGate;
    stdfs::create_directories(logs());
    const stdfs::path live = logs() / "zov.log";
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "lock held" : "lock free");
        stdfs::remove(live);
        zorv::LogFile file(fs, "zov.log", "size", 0);
        ASSERT_EQ(file.append("first\n", 1, 0, Wait::Bounded).lost.entries, 0u);
        const int holder = ::open(live.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        if (held) ASSERT_EQ(::flock(holder, LOCK_EX), 0);
        ForkGate::begins();
        const auto start = Clock::now();
        const zorv::LogFile::Result r = file.append("during\n", 1, 0, Wait::Bounded);
        const auto took = Clock::now() - start;
        ForkGate::ends();
        EXPECT_EQ(r.not_now, held);
        EXPECT_EQ(file.yielded_to_fork(), held);
        EXPECT_EQ(r.lost.entries, 0u);
        EXPECT_LT(took, zorv::LogFile::kLockWait / 2);
        EXPECT_EQ(slurp(live), held ? "first\n" : "first\nduring\n") << "written while another writer held the lock";
        if (held) {
            ASSERT_EQ(::write(holder, "theirs\n", 7), 7);
            ::close(holder);
            const zorv::LogFile::Result w = file.append("after\n", 1, 0, Wait::Bounded);
            EXPECT_FALSE(w.not_now);
            EXPECT_FALSE(file.yielded_to_fork());
            EXPECT_EQ(slurp(live), "first\ntheirs\nduring\nafter\n");
        } else {
            ::close(holder);
        }
    }
    // Forks that keep coming (one a millisecond) while the holder never lets
    // go: each step aside takes the wait up where it was, so it still ends
    // after one whole wait, as for a stuck holder (without the lock).
    stdfs::remove(live);
    zorv::LogFile file(fs, "zov.log", "size", 0);
    ASSERT_EQ(file.append("first\n", 1, 0, Wait::Bounded).lost.entries, 0u);
    const int holder = ::open(live.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const auto start = Clock::now();
    int asides = 0;
    zorv::LogFile::Result r;
    do {
        ForkGate::begins();
        // As the logger's thread goes on after a fork: with what it left.
        r = asides == 0 ? file.append("late\n", 1, 0, Wait::Bounded) : file.append({}, 0, 0, Wait::Bounded);
        ForkGate::ends();
        asides += r.not_now;
        if (r.not_now) std::this_thread::sleep_for(1ms);
    } while (r.not_now && Clock::now() - start < 5 * zorv::LogFile::kLockWait);
    ::close(holder);
    EXPECT_FALSE(r.not_now) << "the wait for the lock never ended while forks kept coming";
    EXPECT_GT(asides, 0);
    EXPECT_EQ(r.lost.entries, 0u);
    EXPECT_EQ(slurp(live), "first\nlate\n");
}

TEST_F(LogFixture, WhatAPipeOwesHoldsItsCallersBackAsTheirQueueDoes) {
    // The FIFO's reader pauses. Flushes end their wait for it and leave what
    // they could not write owed, so the logger's thread takes every entry
    // from the queues into what the pipe owes: that counts against the
    // queues' bound (32,768 entries a thread), and the logging thread waits
    // once it is reached, until the stall wait gives up on the reader. Then
    // the reader takes again: every entry arrived or is counted lost.
    config.json_format = true;
    const stdfs::path fifo = make_fifo();
    constexpr int kEntries = 3 * 32768;
    auto said = run_in_child(dir / "stderr", 90s, [&](const auto& say) {
        const int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (r < 0) return say("no reader");
        std::optional<Logger> logger;
        logger.emplace(config, fs, LogFlushPolicy{1h, 1'000'000});
        std::atomic<bool> done{false};
        std::thread caller([&] {
            for (int i = 0; i < kEntries; ++i) {
                logger->log_message(LogLevel::Info, "t", padded(std::to_string(i), 60));
                if (i % 1000 == 999) logger->flush();
            }
            done.store(true);
        });
        if (!eventually([&] { return logger->unwritten() > 0 || done.load(); }, 60s)) say("nothing lost, the caller not done");
        say(done.load() ? "the caller was not held back" : "the caller waited when the stall wait gave up");
        auto reading = std::async(std::launch::async, [r] { return read_to_end(r, Clock::now() + 60s); });
        caller.join();
        logger->flush();
        const uint64_t lost = logger->unwritten();
        logger.reset();
        const ReadToEnd got = reading.get();
        ::close(r);
        size_t arrived = 0;
        for (const auto& m : messages_of(lines_of(got.text))) arrived += !m.starts_with("lost_entries=");
        say(arrived + lost == kEntries ? "every entry arrived or was counted lost"
                                       : std::to_string(arrived) + " arrived, " + std::to_string(lost) + " lost");
    });
    EXPECT_EQ(said, (std::vector<std::string>{"the caller waited when the stall wait gave up",
                                              "every entry arrived or was counted lost", "exit 0"}));
}

namespace {

// This test program again, in a fresh process running only the test named
// `filter`, with `env` (NAME=value, in place of any NAME already set) in
// its environment (it tells the copy what to do), its standard output
// `out` (thrown away when -1) and its standard error in `err`.
// Each in a process group of its own: one that hangs is killed with the
// children it forked, which may hang too.
class SelfCopy {
public:
    SelfCopy(const std::string& filter, const std::vector<std::string>& env, const std::string& err = "/dev/null",
             int out = -1) {
        const std::string self = stdfs::read_symlink("/proc/self/exe");
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e)
            if (std::none_of(env.begin(), env.end(), [&](const std::string& v) {
                    return std::string_view(*e).starts_with(v.substr(0, v.find('=') + 1));
                }))
                env_text.push_back(*e);
        env_text.insert(env_text.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        // Not caught: a main thread's pthread_exit unwinds through the test.
        std::string arg0 = self, arg1 = "--gtest_filter=" + filter, arg2 = "--gtest_catch_exceptions=0";
        char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        if (out >= 0) posix_spawn_file_actions_adddup2(&files, out, 1);
        else posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t group;
        posix_spawnattr_init(&group);
        posix_spawnattr_setflags(&group, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&group, 0);
        if (::posix_spawn(&pid_, self.c_str(), &files, &group, argv, envp.data()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&group);
        posix_spawn_file_actions_destroy(&files);
        if (pid_ > 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    }
    SelfCopy(const SelfCopy&) = delete;
    SelfCopy& operator=(const SelfCopy&) = delete;
    ~SelfCopy() { (void)wait(Clock::now()); }
    bool started() const { return pidfd_ >= 0; }

    // The exit code; -1 when it died by a signal or did not end by
    // `deadline` (then it is killed, with its group).
    int wait(Clock::time_point deadline) {
        if (pidfd_ < 0) return -1;
        const bool ended = readable_by(pidfd_, deadline);
        ::kill(-pid_, SIGKILL);  // what is left of its group
        siginfo_t info{};
        ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED);
        ::close(pidfd_);
        pidfd_ = -1;
        return ended && info.si_code == CLD_EXITED ? info.si_status : -1;
    }

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
};

}  // namespace

TEST(LogForkHandlers, AChildForkedDuringTheFirstLogCallDoesNotHang) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtimes take locks of their own around fork";
#endif
    // Four threads fork over and over (each child leaves at once) while the
    // process makes its first logger and its first log call. A child forked
    // then must not wait for anything a thread of its parent was making.
    // The race needs processes that have not logged yet: this test runs in
    // 30 fresh copies of this program, ten at a time, each under a time limit.
    if (const char* where = std::getenv("ZORV_TEST_FIRST_LOG_CALL")) {
        std::atomic<int> forking{0};
        std::atomic<bool> logged{false};
        std::vector<std::thread> forkers;
        for (int t = 0; t < 4; ++t)
            forkers.emplace_back([&] {
                ++forking;
                while (!logged.load()) {
                    const pid_t pid = ::fork();
                    if (pid == 0) ::_exit(0);
                    if (pid > 0) ::waitpid(pid, nullptr, 0);
                }
            });
        while (forking.load() < 4) {
        }
        {
            Logger logger(LogConfig::defaults(), FileSystem(where), {1h, 1'000'000});
            logger.log_message(LogLevel::Info, "t", "first");
            logged.store(true);
        }
        for (auto& f : forkers) f.join();
        return;
    }
    TempDir dir;
    int failed = 0;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<SelfCopy>> copies;
        for (int i = 0; i < 10; ++i) {
            copies.push_back(std::make_unique<SelfCopy>("LogForkHandlers.AChildForkedDuringTheFirstLogCallDoesNotHang",
                                                        std::vector{"ZORV_TEST_FIRST_LOG_CALL=" + dir.path().string()}));
            ASSERT_TRUE(copies.back()->started());
        }
        const auto deadline = Clock::now() + 30s;
        for (auto& copy : copies) failed += copy->wait(deadline) != 0;
    }
    EXPECT_EQ(failed, 0) << "of 30 processes hung or failed";
}

TEST_F(LogFixture, AProcessWhoseOwnThreadsHaveEndedEndsWithItsLinesWritten) {
    // A writer keeps no process alive by itself. Once the process's own
    // threads have ended (main ending before the thread that logged, or the
    // one thread of a child forked from a worker thread), the writer writes
    // what they logged and ends, and so does the process. Each case runs in
    // a process of its own, and the child it forks is waited for within a
    // bound.
    SKIP_FORKS_OF_THREADS_UNDER_SANITIZERS();
    struct Case {
        const char* name;
        bool from_worker;  // else the process's main thread ends
        bool child_logs;
    };
    const Case cases[] = {{"main ends, and the thread that logged", false, true},
                          {"a worker's child logs, then its thread ends", true, true},
                          {"a worker's child ends its thread at once", true, false}};
    config.json_format = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(logs());
        auto said = run_in_child(dir / "stderr", 20s, [&](const auto& say) {
            Logger logger(config, fs, LogFlushPolicy{1h, 1'000'000});
            if (!c.from_worker) {
                std::thread([&] {
                    logger.log_message(LogLevel::Info, "t", "before");
                    logger.log_message(LogLevel::Info, "t", "last words");
                }).detach();
                // The main thread ends as pthread_exit would end it, minus
                // the unwinding through this test's frames (which catch
                // everything); it logged nothing, so it runs no destructor
                // of ours.
                ::syscall(SYS_exit, 0);
            }
            logger.log_message(LogLevel::Info, "t", "before");
            logger.flush();
            pid_t pid = -1;
            std::thread worker([&] {
                pid = ::fork();
                if (pid == 0) {
                    if (c.child_logs) logger.log_message(LogLevel::Info, "t", "from the child");
                    ::pthread_exit(nullptr);  // the child's only thread
                }
            });
            worker.join();
            if (pid < 0) return say("no fork");
            int status = 0;
            const auto deadline = Clock::now() + 10s;
            while (::waitpid(pid, &status, WNOHANG) == 0 && Clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            if (::waitpid(pid, &status, WNOHANG) == 0 && ::kill(pid, 0) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                return say("the child did not end within 10 s");
            }
            say(WIFEXITED(status) ? "the child ended, exit " + std::to_string(WEXITSTATUS(status)) : "the child died");
        });
        std::vector<std::string> expected =
            c.from_worker ? std::vector<std::string>{"the child ended, exit 0", "exit 0"} : std::vector<std::string>{"exit 0"};
        EXPECT_EQ(said, expected);
        std::vector<std::string> lines_expected{"before"};
        if (!c.from_worker) lines_expected.push_back("last words");
        if (c.from_worker && c.child_logs) lines_expected.push_back("from the child");
        EXPECT_EQ(messages_of(lines()), lines_expected);
    }
}

TEST_F(LogFixture, AnEntryAfterTheEndIsQueuedNotWrittenByItsCaller) {
    // After the end (the interpreter's exit function), other threads may
    // still log. Their calls queue as before and a writer starts again for
    // them: a call never waits for the file itself. Here the log file is a
    // FIFO whose reader has paused: a call that wrote itself would wait for
    // the reader, then lose its entry. The reader reads on only once the
    // calls have returned; everything arrives, nothing is lost.
    const stdfs::path fifo = logs() / "log.fifo";
    stdfs::create_directories(logs());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    config.file_name = fifo.string();
    config.json_format = true;
    Logger logger(config, fs, LogFlushPolicy{1h, 1'000'000});
    logger.log_message(LogLevel::Info, "t", "before the end");
    zorv::flush_all_loggers();
    ASSERT_EQ(messages_of(lines_of(read_from(reader, SIZE_MAX, 1, Clock::now() + 10s))),
              std::vector<std::string>{"before the end"});
    // The reader pauses with the FIFO full. The filler keeps it open until
    // the end: the reader must not see its end before the logger opens it.
    const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::string page = std::string(4095, 'x') + "\n";
    while (::write(filler, page.data(), page.size()) > 0) {
    }
    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i) logger.log_message(LogLevel::Info, "t", "late " + std::to_string(i));
    const auto took = Clock::now() - start;
    ::fcntl(reader, F_SETFL, 0);
    auto reading = std::async(std::launch::async, [&] { return read_to_end(reader, Clock::now() + 30s); });
    zorv::flush_all_loggers();
    ::close(filler);
    const ReadToEnd rest = reading.get();
    ::close(reader);
    std::vector<std::string> late;
    for (const auto& line : lines_of(rest.text))
        if (!line.starts_with('x')) late.push_back(line);
    EXPECT_LT(took, zorv::LogFile::kEndWait) << "the late calls waited for the reader themselves";
    EXPECT_TRUE(rest.end) << "the FIFO was not closed at the end";
    EXPECT_EQ(messages_of(late), (std::vector<std::string>{"late 0", "late 1", "late 2"}));
    EXPECT_EQ(logger.unwritten(), 0u);
}

TEST_F(LogFixture, WhereNoThreadCanBeStartedTheCallsWriteThemselves) {
    // Thread creation refused (a sandbox, a thread limit): the logger starts
    // none, and neither a flush nor the end waits for one. Each call writes
    // what is queued itself.
    config.json_format = true;
    auto said = run_in_child(dir / "stderr", 20s, [&](const auto& say) {
        if (!zorv::testing::refuse({{__NR_clone3, ENOSYS}, {__NR_clone, EAGAIN, 0, CLONE_THREAD}}))
            return say("no filter");
        Logger logger(config, fs, LogFlushPolicy{1h, 1'000'000});
        logger.log_message(LogLevel::Info, "t", "first");
        logger.flush();
        say(std::to_string(messages_of(lines()).size()) + " after the flush");
        logger.log_message(LogLevel::Info, "t", "second");
        zorv::flush_all_loggers();
        say(std::to_string(messages_of(lines()).size()) + " after the end, " + std::to_string(logger.unwritten()) +
            " lost");
    });
    EXPECT_EQ(said, (std::vector<std::string>{"1 after the flush", "2 after the end, 0 lost", "exit 0"}));
}

namespace {

// Runs, when set, right after a rename that the log file's rotation made:
// another writer may take the path's new file before the rotating one opens
// it.
std::function<void()> after_log_rename;

}  // namespace

// The test binary's own renameat2, for the hook above: the libraries under
// test are linked into it, so their calls come here.
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
    const int rc = static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
    if (rc == 0 && after_log_rename) after_log_rename();
    return rc;
}

TEST_F(LogFixture, ACallerThatMayNotWaitStopsWhereTheLockIsTaken) {
    // A caller that may not wait (a flush on its own thread) holds the full
    // file's lock and rotates it; another writer has made the new file and
    // holds its lock. The caller appends nothing there and keeps its text;
    // the next append that may wait writes it once that writer lets go,
    // after the other writer's line and before anything newer.
    using Wait = zorv::LogFile::LockWait;
    stdfs::create_directories(logs());
    const stdfs::path live = logs() / "zov.log";
    zorv::LogFile file(fs, "zov.log", "size", 64);
    ASSERT_EQ(file.append(std::string(70, 'a') + "\n", 1, 0, Wait::Bounded).lost.entries, 0u);  // full
    ASSERT_TRUE(file.hold_without_waiting());
    int other = -1;
    after_log_rename = [&] {
        other = ::open(live.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (other >= 0 && ::flock(other, LOCK_EX) != 0) ADD_FAILURE() << "no lock on the new file";
    };
    const zorv::LogFile::Result r = file.append("kept\n", 1, 0, Wait::None);
    after_log_rename = nullptr;
    file.let_go();
    ASSERT_GE(other, 0) << "the file was not rotated";
    EXPECT_TRUE(r.not_now);
    EXPECT_EQ(r.lost.entries, 0u);
    EXPECT_TRUE(file.owes());
    EXPECT_EQ(slurp(live), "") << "appended while another writer held the lock";
    // Held: a caller that may not wait gets nothing either.
    EXPECT_FALSE(file.hold_without_waiting());
    EXPECT_TRUE(file.append("behind\n", 1, 0, Wait::None).not_now);
    EXPECT_EQ(slurp(live), "");
    ASSERT_EQ(::write(other, "theirs\n", 7), 7);
    ::close(other);
    const zorv::LogFile::Result w = file.append("next\n", 1, 0, Wait::Bounded);
    EXPECT_FALSE(w.not_now);
    EXPECT_EQ(w.lost.entries, 0u);
    EXPECT_FALSE(file.owes());
    EXPECT_EQ(slurp(live), "theirs\nkept\nbehind\nnext\n");
}

TEST_F(LogFixture, FlushesOnTheCallersThreadsKeepEveryRuleOfTheLockAcrossRotations) {
    // Two loggers on one file that rotates at 16 KiB, each flushed every few
    // lines from the thread that logs (the flush writes on that thread when
    // the lock is free), beside a tool that copies the file and truncates
    // it under its lock. A flush that rotates and then finds the new file's
    // lock taken must leave its text to the logger's thread, not append
    // without the lock: no line may be empty, torn, lost or doubled.
    constexpr int kLoggers = 2, kLines = 20000, kFlushEvery = 4;
    config.json_format = true;
    config.max_bytes = 16384;
    stdfs::create_directories(logs());
    const stdfs::path live = logs() / "zov.log", copies = dir / "copies";
    std::atomic<bool> done{false};
    std::atomic<int> under_its_lock{0};  // appends that landed while the tool held the lock
    std::thread tool([&] {
        const int out = ::open(copies.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        std::string text;
        char buf[65536];
        while (out >= 0 && !done.load()) {
            std::this_thread::sleep_for(1ms);  // its pace, not a wait for anything
            const int fd = ::open(live.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat held, now;
            if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &held) == 0 && ::stat(live.c_str(), &now) == 0 &&
                held.st_ino == now.st_ino) {
                text.clear();
                for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, off_t(text.size()))) > 0;) text.append(buf, size_t(n));
                std::this_thread::sleep_for(200us);  // a copy takes a while
                if (::fstat(fd, &now) == 0 && now.st_size != off_t(text.size())) ++under_its_lock;
                if (::write(out, text.data(), text.size()) == ssize_t(text.size())) (void)!::ftruncate(fd, 0);
            }
            ::close(fd);
        }
        if (out >= 0) ::close(out);
    });
    uint64_t lost = 0;
    {
        std::vector<std::unique_ptr<Logger>> loggers;
        for (int l = 0; l < kLoggers; ++l)
            loggers.push_back(std::make_unique<Logger>(config, fs, LogFlushPolicy{1h, 1'000'000}));
        std::vector<std::thread> writers;
        for (int l = 0; l < kLoggers; ++l)
            writers.emplace_back([&, l] {
                const std::string target = "w" + std::to_string(l);
                for (int i = 0; i < kLines; ++i) {
                    loggers[size_t(l)]->log_message(LogLevel::Info, target, std::to_string(i));
                    if (i % kFlushEvery == kFlushEvery - 1) loggers[size_t(l)]->flush();
                }
            });
        for (auto& w : writers) w.join();
        for (auto& logger : loggers) {
            logger->flush();
            lost += logger->unwritten();
        }
    }
    done = true;
    tool.join();
    std::vector<std::string> all = lines_of(slurp(copies));
    for (auto& l : lines_in_write_order(logs())) all.push_back(std::move(l));
    std::vector<std::vector<int>> numbers(kLoggers);
    size_t bad = 0;
    for (const auto& l : all) {
        auto j = nlohmann::json::parse(l, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j["target"].is_string() || !j["message"].is_string()) {
            if (++bad <= 3) ADD_FAILURE() << "not a log line: \"" << l << '"';
            continue;
        }
        const std::string target = j["target"];
        numbers[size_t(std::stoi(target.substr(1)))].push_back(std::stoi(std::string(j["message"])));
    }
    EXPECT_EQ(under_its_lock.load(), 0) << "appends without the lock";
    EXPECT_EQ(bad, 0u) << "lines that are not log lines";
    EXPECT_EQ(lost, 0u);
    for (int l = 0; l < kLoggers; ++l) {
        auto& got = numbers[size_t(l)];
        std::sort(got.begin(), got.end());
        const size_t distinct = size_t(std::unique(got.begin(), got.end()) - got.begin());
        EXPECT_EQ(distinct, got.size()) << "logger " << l << ": lines written twice";
        EXPECT_EQ(distinct, size_t(kLines)) << "logger " << l << ": lines lost";
    }
}

TEST(LogProcessEnd, EveryWayAProcessEndsWritesOrReportsEveryEntry) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's own thread keeps a process whose main thread has ended alive";
#endif
    // Each case in a fresh copy of this program. Its main thread ends the
    // process in one of the ways a program does, while other threads may
    // still log; the copy must end, with every entry in the file or, where
    // the file's reader has paused (a full FIFO), reported lost on standard
    // error within the end's bound: never hung, never dropped unseen. A log
    // file that is /dev/stdout (/proc/self/fd/1, gone with the main thread)
    // gets every line also when the logger's first batch comes after main
    // has left.
    enum class Ends { PthreadExit, Return };
    enum class Out { File, PausedFifo, StdoutPipe, StdoutFile };
    struct Case {
        const char* name;
        Ends ends;
        Out out;
        bool static_logger; // a function-local static that main never uses; else one never freed
    };
    static const Case cases[] = {
        {"main's pthread_exit, threads logging", Ends::PthreadExit, Out::File, false},
        {"main's pthread_exit, a static logger only threads use", Ends::PthreadExit, Out::File, true},
        {"main's pthread_exit, a paused reader", Ends::PthreadExit, Out::PausedFifo, false},
        {"a return from main, a paused reader", Ends::Return, Out::PausedFifo, false},
        {"main's pthread_exit, then /dev/stdout a pipe", Ends::PthreadExit, Out::StdoutPipe, true},
        {"main's pthread_exit, then /dev/stdout a regular file", Ends::PthreadExit, Out::StdoutFile, true},
    };
    constexpr int kThreads = 3, kPerThread = 200;
    if (const char* which = std::getenv("ZORV_TEST_PROCESS_END")) {
        const Case& c = cases[std::atoi(which)];
        static FileSystem fs{std::getenv("ZORV_TEST_DIR")};
        static LogConfig config = [] {
            LogConfig l;
            l.json_format = true;
            if (const char* name = std::getenv("ZORV_TEST_FILE_NAME")) l.file_name = name;
            return l;
        }();
        static auto logger = [](bool static_one) -> Logger& {
            if (static_one) {
                static Logger kept(config, fs, LogFlushPolicy{1h, 1'000'000});
                return kept;
            }
            static Logger* never_freed = new Logger(config, fs, LogFlushPolicy{1h, 1'000'000});
            return *never_freed;
        };
        if (!c.static_logger) logger(false).log_message(LogLevel::Info, "main", "main");
        if (c.ends == Ends::Return) return;
        auto start_threads = [&c] {
            for (int t = 0; t < kThreads; ++t)
                std::thread([&c, t] {
                    for (int i = 0; i < kPerThread; ++i)
                        logger(c.static_logger).log_message(LogLevel::Info, "t" + std::to_string(t), std::to_string(i));
                }).detach();
        };
        if (c.out == Out::StdoutPipe || c.out == Out::StdoutFile) {
            // Nothing is logged until main has gone.
            std::thread([start_threads, main = ::pthread_self()] {
                if (::pthread_join(main, nullptr) != 0) std::abort();
                start_threads();
            }).detach();
        } else {
            start_threads();
        }
        ::pthread_exit(nullptr);
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        TempDir dir;
        const stdfs::path logs = dir / ".zov/logs", fifo = logs / "log.fifo", err = dir / "stderr",
                          out_file = dir / "stdout";
        stdfs::create_directories(logs);
        int reader = -1, out = -1;
        std::future<std::string> piped;
        // A main thread that ends by pthread_exit never frees its thread-locals.
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::vector<std::string> env{"ZORV_TEST_PROCESS_END=" + std::to_string(i), "ZORV_TEST_DIR=" + dir.path().string(),
                                     std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0"};
        if (c.out == Out::StdoutPipe) {
            // Read as it comes, to the end.
            int p[2];
            ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
            out = p[1];
            piped = std::async(std::launch::async, [r = p[0]] {
                std::string all;
                char buf[65536];
                for (ssize_t n; (n = ::read(r, buf, sizeof buf)) != 0;)
                    if (n > 0) all.append(buf, size_t(n));
                    else if (errno != EINTR) break;
                ::close(r);
                return all;
            });
            env.push_back("ZORV_TEST_FILE_NAME=/dev/stdout");
        } else if (c.out == Out::StdoutFile) {
            // Appending, as the copy's own buffered output comes at its exit.
            out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            ASSERT_GE(out, 0);
            env.push_back("ZORV_TEST_FILE_NAME=/dev/stdout");
        }
        if (c.out == Out::PausedFifo) {
            // Full, and its reader takes nothing until the copy has ended.
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
            ASSERT_GE(filler, 0);
            const std::string page(4096, '\n');
            while (::write(filler, page.data(), page.size()) > 0) {
            }
            ::close(filler);
            env.push_back("ZORV_TEST_FILE_NAME=" + fifo.string());
        }
        const auto start = Clock::now();
        SelfCopy copy("LogProcessEnd.EveryWayAProcessEndsWritesOrReportsEveryEntry", env, err.string(), out);
        if (out >= 0) ::close(out);
        ASSERT_TRUE(copy.started());
        EXPECT_EQ(copy.wait(start + 60s), 0) << "hung or failed; said: " << slurp(err);
        const auto took = Clock::now() - start;
        const size_t logged = (c.static_logger ? 0 : 1) + (c.ends == Ends::PthreadExit ? kThreads * kPerThread : 0);
        if (c.out != Out::PausedFifo) {
            // The pipe's reader ends once the copy and its group are gone.
            const std::string text = c.out == Out::StdoutPipe ? piped.get()
                                     : c.out == Out::StdoutFile ? slurp(out_file)
                                                                : slurp(logs / "zov.log");
            size_t lines = 0;
            for (const auto& l : lines_of(text))
                lines += l.starts_with("{\"event\":\"t") || l.starts_with("{\"event\":\"main");
            EXPECT_EQ(lines, logged);
            EXPECT_EQ(slurp(err), "");
            continue;
        }
        ::close(reader);
        static const std::regex report(R"re(^zorv: (\d+) log entries could not be written to (.+) \(.*\)\n$)re");
        std::smatch m;
        const std::string said = slurp(err);
        ASSERT_TRUE(std::regex_match(said, m, report)) << "said: " << said;
        EXPECT_EQ(std::stoull(m[1]), logged);
        EXPECT_EQ(m[2].str(), fifo.string());
        EXPECT_LT(took, zorv::LogFile::kStallWait) << "a live process's patience, not the end's bound";
    }
}

TEST_F(LogFixture, AForkedChildThatLivesOnWaitsForAPausedReaderAsALiveProcessDoes) {
    // The parent's writer runs at the fork; the child counts none of it. In
    // the child a worker logs to a FIFO whose reader has paused, and ends;
    // the child's main thread logs on and lives on. The child still has a
    // thread of its own, so its writer waits for the reader with a live
    // process's patience: a reader back after the end's bound gets every line.
    SKIP_FORKS_OF_THREADS_UNDER_SANITIZERS();
    config.json_format = true;
    Logger parent(config, fs, LogFlushPolicy{1h, 1'000'000});
    parent.log_message(LogLevel::Info, "p", "parent");
    parent.flush();  // through its writer, which runs from now on
    const stdfs::path fifo = logs() / "child.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    int logged[2], read_all[2];
    ASSERT_EQ(::pipe2(logged, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(read_all, O_CLOEXEC), 0);
    constexpr int kLines = 100;
    Child child([&] {
        LogConfig to_fifo = config;
        to_fifo.file_name = fifo.string();
        Logger logger(to_fifo, fs, LogFlushPolicy{1h, 1'000'000});
        std::thread([&] {
            logger.log_message(LogLevel::Info, "t", "from the worker");
            logger.flush();  // written: the writer runs
        }).join();
        // The reader pauses with the FIFO full.
        const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        const std::string page(4096, '\n');
        while (filler >= 0 && ::write(filler, page.data(), page.size()) > 0) {
        }
        for (int i = 0; i < kLines; ++i) logger.log_message(LogLevel::Info, "t", std::to_string(i));
        if (::write(logged[1], "l", 1) != 1) return 2;
        logger.flush();  // the reader has paused: what it does not take stays owed
        char c;
        if (!readable_by(read_all[0], Clock::now() + 60s) || ::read(read_all[0], &c, 1) != 1) return 3;
        return logger.unwritten() == 0 ? 0 : 4;
    });
    ASSERT_TRUE(child.started());
    char c;
    ASSERT_TRUE(readable_by(logged[0], Clock::now() + 30s) && ::read(logged[0], &c, 1) == 1) << "the child did not log";
    std::this_thread::sleep_for(zorv::LogFile::kEndWait + 1s);  // the reader's pause, past the end's bound
    std::vector<std::string> got;
    std::string text;
    const auto deadline = Clock::now() + 30s;
    while (got.size() < kLines + 1 && readable_by(reader, deadline)) {
        char buf[65536];
        const ssize_t n = ::read(reader, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, size_t(n));
        for (size_t nl; (nl = text.find('\n')) != std::string::npos; text.erase(0, nl + 1))
            if (nl > 0) got.push_back(text.substr(0, nl));
    }
    ASSERT_EQ(::write(read_all[1], "r", 1), 1);
    EXPECT_EQ(child.wait(Clock::now() + 30s), 0);
    std::vector<std::string> expected{"from the worker"};
    for (int i = 0; i < kLines; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(messages_of(got), expected);
    for (int fd : {reader, logged[0], logged[1], read_all[0], read_all[1]}) ::close(fd);
}

TEST_F(LogFixture, AFifoKeepsWhatItHoldsForTheNextReaderWhenOneLeaves) {
    // Reader A leaves with the FIFO full; reader B comes later. The logger
    // holds the FIFO meanwhile, so B gets every line A left in it; what
    // could not be written while nobody read is counted lost, and B reads
    // the report of it first. Nothing is lost without a count. Where the
    // path cannot be looked at (stat refused), the logger cannot tell that
    // it still names the FIFO: it lets go of it and tries to open the path
    // again, as it always did; what the FIFO held goes with its last writer.
    struct Case {
        const char* name;
        bool refuse_stat;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"the path looked at", false, {"B got what A left, the rest counted", "then the report and the new lines", "exit 0"}},
        {"stat refused", true, {"B got nothing A left", "exit 0"}}};
    config.json_format = true;
    const stdfs::path fifo = make_fifo();
    constexpr int kEntries = 2000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto said = run_in_child(dir / "stderr", 60s, [&](const auto& say) {
            int a = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (a < 0) return say("no reader");
            std::optional<Logger> logger;
            logger.emplace(config, fs, LogFlushPolicy{20ms, 1000});
            for (int i = 0; i < kEntries; ++i) logger->log_message(LogLevel::Info, "t", padded("a" + std::to_string(i), 100));
            if (!eventually([&] { return fifo_full(a); }, 20s)) return say("the FIFO did not fill");
            // From now on, for the logger's thread too (the FIFO is open).
            if (c.refuse_stat && !zorv::testing::refuse({{__NR_newfstatat, EACCES, 3, 0, 0}, {__NR_stat, EACCES}}, true))
                return say("no filter");
            ::close(a);
            logger->flush();
            const uint64_t lost = logger->unwritten();
            const int b = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (b < 0) return say("no second reader");
            for (int i = 0; i < 3; ++i) logger->log_message(LogLevel::Info, "t", "b" + std::to_string(i));
            // Refused, the path is not opened again: no writer comes.
            const auto within = c.refuse_stat ? 1s : 30s;
            auto reading = std::async(std::launch::async, [&] { return read_to_end(b, Clock::now() + within); });
            logger->flush();
            logger.reset();
            const ReadToEnd got = reading.get();
            ::close(b);
            size_t left = 0;
            std::vector<std::string> after;
            for (auto& m : messages_of(lines_of(got.text))) {
                if (m.starts_with("a")) ++left;
                else after.push_back(std::move(m));
            }
            if (left == 0) say("B got nothing A left");
            else say(left + lost == kEntries ? "B got what A left, the rest counted"
                                             : std::to_string(left) + " left for B, " + std::to_string(lost) + " lost");
            if (after.empty()) return;
            say(after == std::vector<std::string>{"lost_entries=" + std::to_string(lost), "b0", "b1", "b2"}
                    ? "then the report and the new lines"
                    : "then " + std::to_string(after.size()) + " other lines");
        });
        EXPECT_EQ(said, c.said);
    }
}

TEST_F(LogFixture, ASocketBehindADescriptorPathIsWrittenThroughADuplicate) {
    // Linux does not open a descriptor that is a socket by its path: standard
    // output under a service manager's journal, or a supervisor's
    // socketpair. The logger writes through a duplicate of it, whose flags
    // it never changes: they are the process's own descriptor's too. A
    // reader that takes every line gets them all; one that takes nothing
    // holds the end up for the end wait at most, and what it did not take
    // is counted lost. Where duplicating is refused, nothing is written, as
    // before: every entry is counted lost.
    struct Case {
        const char* name;
        const char* path;  // with N for the socket's descriptor
        bool reads;
        bool refuse_dup = false;
    };
    const Case cases[] = {{"/dev/stdout", "/dev/stdout", true},
                          {"/dev/fd/N", "/dev/fd/N", true},
                          {"/proc/self/fd/N", "/proc/self/fd/N", true},
                          {"a link to /dev/fd/N", "link", true},
                          {"a reader that takes nothing", "/proc/self/fd/N", false},
                          {"duplicating refused", "/proc/self/fd/N", true, true}};
    config.json_format = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto said = run_in_child(dir / "stderr", 60s, [&](const auto& say) {
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return say("no socketpair");
            int fd = sv[1];
            if (std::string_view(c.path) == "/dev/stdout" && (fd = ::dup2(sv[1], 1)) != 1) return say("no dup2");
            config.file_name = c.path;
            // Before the link's path comes in: the temporary directory's name
            // may hold an N too.
            if (auto n = config.file_name.find('N'); n != std::string::npos) config.file_name.replace(n, 1, std::to_string(fd));
            if (config.file_name == "link") {  // a relative link to a link to the descriptor
                stdfs::create_directories(dir / "links");
                stdfs::create_symlink("fd", dir / "links" / "log");
                stdfs::create_symlink("/dev/fd/" + std::to_string(fd), dir / "links" / "fd");
                config.file_name = (dir / "links" / "log").string();
            }
            const int flags = ::fcntl(fd, F_GETFL);
            const int entries = c.reads ? 300 : 20000;
            if (c.refuse_dup && !zorv::testing::refuse({{__NR_fcntl, EACCES, 1, 0, F_DUPFD_CLOEXEC}}))
                return say("no filter");
            std::future<ReadToEnd> reading;
            if (c.reads) {
                ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
                reading = std::async(std::launch::async, [&] { return read_to_end(sv[0], Clock::now() + 30s); });
            }
            Logger logger(config, fs, LogFlushPolicy{1h, 1'000'000});
            for (int i = 0; i < entries; ++i) logger.log_message(LogLevel::Info, "t", padded("s" + std::to_string(i), 100));
            logger.flush();
            const auto start = Clock::now();
            zorv::flush_all_loggers();
            const auto took = Clock::now() - start;
            say(::fcntl(fd, F_GETFL) == flags ? "flags untouched" : "flags changed");
            if (c.reads) {
                ::close(sv[1]);
                if (fd != sv[1]) ::close(fd);
                const ReadToEnd got = reading.get();
                say(std::to_string(messages_of(lines_of(got.text)).size()) + " lines arrived, " +
                    std::to_string(logger.unwritten()) + " lost");
            } else {
                ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
                const size_t arrived = messages_of(lines_of(read_from(sv[0], SIZE_MAX, SIZE_MAX, Clock::now()))).size();
                say(took < zorv::LogFile::kStallWait ? "the end kept its bound" : "the end took " + ms_text(took));
                say(arrived > 0 && arrived + logger.unwritten() == size_t(entries)
                        ? "what did not arrive was counted"
                        : std::to_string(arrived) + " arrived, " + std::to_string(logger.unwritten()) + " lost");
            }
        });
        if (c.reads)
            EXPECT_EQ(said, (std::vector<std::string>{"flags untouched",
                                                      c.refuse_dup ? "0 lines arrived, 300 lost" : "300 lines arrived, 0 lost",
                                                      "exit 0"}));
        else
            EXPECT_EQ(said, (std::vector<std::string>{"flags untouched", "the end kept its bound",
                                                      "what did not arrive was counted", "exit 0"}));
    }
}

TEST_F(LogFixture, AUnixStreamSocketWithASmallSendBufferGetsWholeLinesBesideAnotherWriter) {
    // Standard output is a Unix stream socket with a small send buffer and a
    // slow reader; another thread prints its own short lines to it beside
    // the logger. The socket queues a send in buffers of half its send
    // buffer less 64 bytes: a longer piece may be taken in part, and a
    // printed line would land between its halves. Every line arrives whole,
    // the logger's and the printer's, and nothing is lost. Where the send
    // buffer cannot be read, the pieces are PIPE_BUF as before, which a
    // default buffer takes whole.
    struct Case {
        const char* name;
        int sndbuf;  // 0: the default
        bool refuse_sndbuf;
    };
    const Case cases[] = {{"a 4 KiB send buffer", 4096, false}, {"the send buffer not told", 0, true}};
    config.json_format = true;
    constexpr int kEntries = 3000, kPrinted = 3000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto said = run_in_child(dir / "stderr", 60s, [&](const auto& say) {
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return say("no socketpair");
            if (c.sndbuf && ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &c.sndbuf, sizeof c.sndbuf) != 0)
                return say("no SO_SNDBUF");
            if (::dup2(sv[1], 1) != 1) return say("no dup2");
            ::close(sv[1]);
            if (c.refuse_sndbuf && !zorv::testing::refuse({{__NR_getsockopt, EACCES, 2, 0, SO_SNDBUF}}))
                return say("no filter");
            config.file_name = "/dev/stdout";
            ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
            // 4 KiB a millisecond, to the end.
            auto reading = std::async(std::launch::async, [&] {
                std::string got;
                const auto deadline = Clock::now() + 30s;
                for (std::string part; !(part = read_from(sv[0], 4096, SIZE_MAX, deadline)).empty();) {
                    got += part;
                    std::this_thread::sleep_for(1ms);
                }
                return got;
            });
            std::atomic<int> unprinted{0};
            std::thread printer([&] {
                for (int i = 0; i < kPrinted; ++i) {
                    const std::string line = "p" + std::to_string(i) + "\n";
                    if (::write(1, line.data(), line.size()) != ssize_t(line.size())) ++unprinted;
                }
            });
            {
                Logger logger(config, fs, LogFlushPolicy{1ms, 50});
                for (int i = 0; i < kEntries; ++i) logger.log_message(LogLevel::Info, "t", padded("s" + std::to_string(i), 100));
                printer.join();
                zorv::flush_all_loggers();
                say(std::to_string(logger.unwritten()) + " lost, " + std::to_string(unprinted.load()) + " not printed");
            }
            ::close(1);
            const std::string got = reading.get();
            int logged = 0, printed = 0;
            std::vector<std::string> torn;
            for (const auto& l : lines_of(got)) {
                if (std::regex_match(l, std::regex("p[0-9]+"))) ++printed;
                else if (auto j = nlohmann::json::parse(l, nullptr, false); j.is_object()) ++logged;
                else torn.push_back(l);
            }
            say(std::to_string(logged) + " logged and " + std::to_string(printed) + " printed lines arrived");
            say(torn.empty() ? "no torn lines" : std::to_string(torn.size()) + " torn lines, as " + torn[0].substr(0, 60));
        });
        EXPECT_EQ(said, (std::vector<std::string>{"0 lost, 0 not printed", "3000 logged and 3000 printed lines arrived",
                                                  "no torn lines", "exit 0"}));
    }
}

TEST_F(LogFixture, ALineTooLongForOneDatagramIsLostAloneAndTheOthersGoOn) {
    // The log file is a datagram or seqpacket socket with a small send buffer
    // (/dev/log and a journal's socket are datagram sockets): each piece of
    // lines goes as one datagram, and one too long for it is refused
    // (EMSGSIZE). The lines of a module whose name has 12,000 characters are
    // too long: each is lost alone and counted, and the report of them
    // follows; every other line arrives, in order. Where the socket takes
    // less than a piece of several lines (sends of 2 to 8 KiB refused, as a
    // network's datagram limit would), the pieces get fewer lines.
    struct Case {
        const char* name;
        int type;
        bool small_datagrams;
    };
    const Case cases[] = {{"a datagram socket", SOCK_DGRAM, false},
                          {"a seqpacket socket", SOCK_SEQPACKET, false},
                          {"datagrams of less than 2 KiB", SOCK_DGRAM, true}};
    config.json_format = true;
    constexpr int kShort = 135, kLong = 6;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto said = run_in_child(dir / "stderr", 60s, [&](const auto& say) {
            int sv[2];
            if (::socketpair(AF_UNIX, c.type | SOCK_CLOEXEC, 0, sv) != 0) return say("no socketpair");
            const int sndbuf = 1024;
            if (::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf) != 0) return say("no SO_SNDBUF");
            if (c.small_datagrams && !zorv::testing::refuse({{__NR_sendto, EMSGSIZE, 2, 0x1800}}))
                return say("no filter");
            config.file_name = "/proc/self/fd/" + std::to_string(sv[1]);
            ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
            // A datagram at a time, until the last line has come.
            auto reading = std::async(std::launch::async, [&] {
                std::string got;
                const auto deadline = Clock::now() + 30s;
                while (got.find("\"message\":\"end\"") == std::string::npos) {
                    std::string part = read_from(sv[0], SIZE_MAX, 1, deadline);
                    if (part.empty()) break;
                    got += part;
                }
                return got;
            });
            std::vector<std::string> expected;
            {
                Logger logger(config, fs, LogFlushPolicy{1h, 1'000'000});
                const std::string module(12000, 'm');
                for (int i = 0; i < kShort + kLong; ++i) {
                    if (i % 23 == 11) {
                        logger.log_message(LogLevel::Info, module, "long " + std::to_string(i));
                    } else {
                        expected.push_back(padded("s" + std::to_string(expected.size()), 100));
                        logger.log_message(LogLevel::Info, "t", expected.back());
                    }
                }
                logger.flush();
                logger.log_message(LogLevel::Info, "t", "end");
                expected.push_back("end");
                logger.flush();
                say(std::to_string(logger.unwritten()) + " counted lost");
            }
            std::vector<std::string> arrived;
            uint64_t reported = 0;
            for (auto& m : messages_of(lines_of(reading.get()))) {
                if (m.starts_with("lost_entries=")) reported += std::stoull(m.substr(13));
                else arrived.push_back(std::move(m));
            }
            if (arrived == expected) {
                say("every short line arrived, in order");
            } else {
                auto off = std::mismatch(arrived.begin(), arrived.end(), expected.begin(), expected.end()).first;
                say(std::to_string(arrived.size()) + " lines arrived; first not as expected: " +
                    (off == arrived.end() ? "none, lines missing at the end" : off->substr(0, 60)));
            }
            say(std::to_string(reported) + " told lost");
        });
        EXPECT_EQ(said, (std::vector<std::string>{std::to_string(kLong) + " counted lost",
                                                  "every short line arrived, in order",
                                                  std::to_string(kLong) + " told lost", "exit 0"}));
    }
}

TEST(LogStreamDatagram, ALineTooLongIsLostAloneFromANewTextOrAnOwedOne) {
    // A datagram socket refuses a line too long for one datagram. Written at
    // once, or owed (a flush that could not wait for room left two texts
    // behind, the second led by a report line), the line is lost alone: an
    // entry is counted lost; a report line's losses go untold again. The
    // other lines arrive in order, nothing stays owed, and the socket stays
    // open.
    struct Case {
        const char* name;
        bool owed;
        bool report_too_long;  // else an entry
    };
    const Case cases[] = {{"an entry, written at once", false, false},
                          {"a report line, written at once", false, true},
                          {"an entry, owed", true, false},
                          {"a report line, owed", true, true}};
    const std::string too_long(8000, 'x');  // a Unix datagram takes at most its send buffer, here 4.5 KiB
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
        const int sndbuf = 1024;
        ASSERT_EQ(::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
        ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
        struct stat st;
        ASSERT_EQ(::fstat(sv[1], &st), 0);
        std::atomic<zorv::LogStream::Clock::rep> none{zorv::LogStream::Bounds::kNone};
        std::atomic<zorv::LogStream::Clock::rep> cut{zorv::LogStream::Bounds::kCut};
        const std::string first = "a0\na1\n";
        const std::string report = c.report_too_long ? "lost_entries=7 " + too_long : "lost_entries=7";
        const std::string second = report + "\ne0\ne1\n" + (c.report_too_long ? "e2" : "e2 " + too_long) + "\ne3\n";
        // Every line but the one too long (named by its start).
        std::vector<std::string> expected;
        if (c.owed) expected = {"a0", "a1"};
        for (const char* l : {"lost_entries=7", "e0", "e1", "e2", "e3"})
            if (std::string_view(l) != (c.report_too_long ? "lost_entries=7" : "e2")) expected.push_back(l);
        zorv::LogStream stream;
        stream.open(::fcntl(sv[1], F_DUPFD_CLOEXEC, 3), st, nullptr);
        zorv::LogStream::Lost lost;
        if (c.owed) {
            // Full: the flush leaves both texts owed.
            while (::send(sv[1], "f\n", 2, MSG_DONTWAIT) == 2) {
            }
            lost += stream.write(first, 2, 0, {none, cut});
            lost += stream.write(second, 4, 7, {none, cut});
            EXPECT_EQ(stream.owed_lines(), 7u);
            (void)read_from(sv[0], SIZE_MAX, SIZE_MAX, Clock::now());
            lost += stream.write({}, 0, 0, {none, none});
        } else {
            lost += stream.write(second, 4, 7, {none, none});
        }
        EXPECT_EQ(lost.entries, c.report_too_long ? 0u : 1u);
        EXPECT_EQ(lost.untold, c.report_too_long ? 7u : 0u);
        EXPECT_EQ(lines_of(read_from(sv[0], SIZE_MAX, SIZE_MAX, Clock::now())), expected);
        EXPECT_FALSE(stream.owes());
        EXPECT_EQ(stream.owed_lines(), 0u);
        EXPECT_TRUE(stream.is_open());
        // And goes on.
        EXPECT_EQ(stream.write("next\n", 1, 0, {none, none}).entries, 0u);
        EXPECT_EQ(lines_of(read_from(sv[0], SIZE_MAX, SIZE_MAX, Clock::now())), std::vector<std::string>{"next"});
        ::close(sv[0]);
        ::close(sv[1]);
    }
}

TEST(LogStreamSocket, AfterItsSendBufferShrinksEachWriterTearsAtMostTheLineInFlight) {
    // Two writers, as two processes would, share a Unix stream socket whose
    // send buffer goes from 64 KiB to 1 KiB after they opened it. A piece
    // within the old size is now queued in several buffers, and one that
    // finds room for only part of it is taken in part: the other writer's
    // line lands inside it. Each writer in turn writes 200 lines while the
    // other writes one between its writes (a flush that cannot wait: what
    // does not fit stays owed), the reader taking everything in between.
    // Each writer tears at most the line in flight when its piece is first
    // taken in part; its later pieces fit the new size. Where the size
    // cannot be read again, the pieces stay as they were.
    struct Case {
        const char* name;
        bool refuse_sndbuf;
    };
    const Case cases[] = {{"the size read again", false}, {"the size not told after the open", true}};
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto said = run_in_child(dir / "stderr", 60s, [&](const auto& say) {
            int sv[2];
            const int big = 65536, small = 1024;
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0 ||
                ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big) != 0)
                return say("no socket");
            ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
            struct stat st;
            if (::fstat(sv[1], &st) != 0) return say("no fstat");
            std::atomic<zorv::LogStream::Clock::rep> none{zorv::LogStream::Bounds::kNone};
            std::atomic<zorv::LogStream::Clock::rep> cut{zorv::LogStream::Bounds::kCut};
            zorv::LogStream writers[2];
            for (auto& w : writers) w.open(::fcntl(sv[1], F_DUPFD_CLOEXEC, 3), st, nullptr);
            if (::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small) != 0) return say("no shrink");
            if (c.refuse_sndbuf && !zorv::testing::refuse({{__NR_getsockopt, EACCES, 2, 0, SO_SNDBUF}}))
                return say("no filter");
            const char names[2] = {'a', 'b'};
            int next[2] = {0, 0};
            std::string sent[2];
            auto text = [&](int w, int lines) {
                std::string t;
                for (int i = 0; i < lines; ++i) t += padded(names[w] + std::to_string(next[w]++), 149) + "\n";
                sent[w] += t;
                return t;
            };
            std::string got;
            for (int busy : {0, 1}) {
                const int other = 1 - busy;
                for (int turn = 0; (turn == 0 || writers[busy].owes()) && turn < 1000; ++turn) {
                    got += read_from(sv[0], SIZE_MAX, SIZE_MAX, Clock::now());
                    writers[other].write(text(other, 1), 1, 0, {none, cut});
                    if (turn == 0) writers[busy].write(text(busy, 200), 200, 0, {none, cut});
                    else writers[busy].write({}, 0, 0, {none, cut});
                }
            }
            for (int turn = 0; (writers[0].owes() || writers[1].owes()) && turn < 1000; ++turn) {
                got += read_from(sv[0], SIZE_MAX, SIZE_MAX, Clock::now());
                for (auto& w : writers) w.write({}, 0, 0, {none, cut});
            }
            got += read_from(sv[0], SIZE_MAX, SIZE_MAX, Clock::now());
            say(got.size() == sent[0].size() + sent[1].size() ? "every byte arrived" : "bytes missing");
            // A line that starts as a writer's but is not one of its lines
            // whole is one it tore.
            int torn[2] = {0, 0};
            for (const auto& l : lines_of(got))
                for (int w : {0, 1})
                    torn[w] += l.starts_with(names[w]) && sent[w].find(l + "\n") == std::string::npos;
            if (!c.refuse_sndbuf)
                say(torn[0] <= 1 && torn[1] <= 1
                        ? "at most one line of each writer torn"
                        : std::to_string(torn[0]) + " and " + std::to_string(torn[1]) + " lines torn");
        });
        if (c.refuse_sndbuf)
            EXPECT_EQ(said, (std::vector<std::string>{"every byte arrived", "exit 0"}));
        else
            EXPECT_EQ(said, (std::vector<std::string>{"every byte arrived", "at most one line of each writer torn",
                                                      "exit 0"}));
    }
}
