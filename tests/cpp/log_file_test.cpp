// The log file's kept text and the wait it is in: a wait lives and dies
// with the text it is for. Driven on a virtual clock (virtual_clock.hpp):
// whole lock waits take no time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "log/log_file.hpp"
#include "log/log_fork.hpp"
#include "log/stuck_files.hpp"
#include "fault_injection.hpp"
#include "test_util.hpp"
#include "virtual_clock.hpp"

using namespace std::chrono_literals;
using zorv::FileSystem;
using zorv::LogFile;
using zorv::log_detail::ForkGate;
using zorv::testing::slurp;
using zorv::testing::TempDir;
using zorv::testing::VirtualClock;
using Wait = LogFile::LockWait;
using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

namespace {

// Another writer's open file of the log, holding its lock.
class OtherWriter {
public:
    OtherWriter() = default;
    OtherWriter(const OtherWriter&) = delete;
    OtherWriter& operator=(const OtherWriter&) = delete;
    ~OtherWriter() { let_go(); }

    // Opens the path's file and takes its lock, if free.
    bool take(const stdfs::path& path) {
        let_go();
        fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
        let_go();
        return false;
    }
    void let_go() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool holding() const { return fd_ >= 0; }
    // Holding the lock of the file at `path` now (not of one moved aside).
    bool holds(const stdfs::path& path) const {
        struct stat mine, at;
        return fd_ >= 0 && ::fstat(fd_, &mine) == 0 && ::stat(path.c_str(), &at) == 0 && mine.st_dev == at.st_dev &&
               mine.st_ino == at.st_ino;
    }

private:
    int fd_ = -1;
};

// A fork under way, as the fork handlers mark one, for as long as it lives.
struct ForkUnderWay {
    ForkUnderWay() { ForkGate::begins(); }
    ~ForkUnderWay() { ForkGate::ends(); }
    ForkUnderWay(const ForkUnderWay&) = delete;
    ForkUnderWay& operator=(const ForkUnderWay&) = delete;
};

}  // namespace

TEST(LogFileWait, AWaitEndsWithTheTextItWasFor) {
    // A wait for the lock steps aside for a fork, its text kept; then the
    // text goes (dropped at the logger's end, or forgotten in a forked
    // child), and the wait goes with it: nothing says it stepped aside any
    // more, and the next wait for the lock, a whole wait's time later,
    // waits its whole bound from its own start. Then the file is used and
    // ended again: the end's retry loop ends within the end's bound.
    struct Case {
        const char* name;
        bool at_end;
    };
    for (const Case c : {Case{"dropped at the end", true}, Case{"forgotten in a forked child", false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        VirtualClock clock;
        LogFile file(FileSystem(dir.path()), "zov.log", "size", 0);
        const stdfs::path live = dir / ".zov/logs/zov.log";
        // The lock free: clears a mark that an earlier file of this inode left.
        ASSERT_FALSE(file.append("first\n", 1, 0, Wait::Bounded).not_now);
        OtherWriter other;
        ASSERT_TRUE(other.take(live));
        if (c.at_end) file.end_waits_by(clock.now() + LogFile::kEndWait);
        {
            ForkUnderWay fork;
            const LogFile::Result r = file.append("kept\n", 1, 0, Wait::Bounded);
            ASSERT_TRUE(r.not_now);
            ASSERT_TRUE(file.yielded_to_fork());
        }
        if (c.at_end) {
            EXPECT_EQ(file.close_stream().entries, 1u);
        } else {
            file.forget_owed();
        }
        EXPECT_FALSE(file.owes());
        EXPECT_FALSE(file.yielded_to_fork()) << "stepped aside for a fork with nothing owed: a retry loop never ends";

        clock.advance(LogFile::kLockWait + 1s);
        const auto bound = c.at_end ? LogFile::kShortLockWait : LogFile::kLockWait;
        auto start = clock.now();
        LogFile::Result r = file.append("again\n", 1, 0, Wait::Bounded);
        auto took = clock.now() - start;
        EXPECT_FALSE(r.not_now);
        EXPECT_GE(took, bound) << "the wait for the lock began long before it";
        EXPECT_LT(took, bound + 50ms);
        EXPECT_EQ(slurp(live), "first\nagain\n");

        // Used again and ended again.
        {
            ForkUnderWay fork;
            ASSERT_TRUE(file.append("late\n", 1, 0, Wait::Bounded).not_now);
        }
        start = clock.now();
        file.end_waits_by(start + LogFile::kEndWait);
        int tries = 0;
        for (; file.yielded_to_fork() || tries == 0; ++tries) {
            ASSERT_LT(tries, 100) << "the end's retry loop did not end";
            r = file.append({}, 0, 0, Wait::Bounded);
        }
        took = clock.now() - start;
        EXPECT_FALSE(file.owes());
        EXPECT_LE(took, LogFile::kEndWait);
        EXPECT_EQ(file.close_stream().entries, 0u);
        EXPECT_EQ(slurp(live), "first\nagain\nlate\n");
    }
}

namespace {

// One random sequence of what happens to a log file, with its rules checked
// after every step. What is written is "e<n> ..." lines, n counting up.
class Sequence {
public:
    Sequence(uint64_t seed, VirtualClock& clock)
        : rng_(seed), clock_(clock), live_(dir_ / ".zov/logs/zov.log") {
        static constexpr uint64_t kSizes[] = {0, 60, 200};
        file_ = std::make_unique<LogFile>(FileSystem(dir_.path()), "zov.log", "size", kSizes[pick(3)]);
    }
    ~Sequence() {
        if (fork_) ForkGate::ends();
    }

    // What broke, with the steps up to it; empty when every rule held.
    std::string run(int steps, std::atomic<uint64_t>& progress) {
        // The lock free for the first append: it clears a mark that an
        // earlier file of this inode left.
        append(Wait::Bounded, 1 + pick(3));
        for (int i = 0; i < steps && failure_.empty(); ++i) {
            step();
            progress.fetch_add(1, std::memory_order_relaxed);
        }
        return failure_.empty() ? std::string() : failure_ + "\nsteps:" + steps_.str();
    }

private:
    uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

    void step() {
        const uint64_t r = pick(100);
        if (r < 30) {
            append(Wait::Bounded, 1 + pick(3));
        } else if (r < 36) {
            // The logger's thread goes on with what is owed.
            if (file_->owes()) append(Wait::Bounded, 0);
        } else if (r < 50) {
            flush_here();
        } else if (r < 54) {
            append(Wait::None, 1 + pick(2));
        } else if (r < 68) {
            say(fork_ ? "fork ends" : "fork begins");
            fork_ ? ForkGate::ends() : ForkGate::begins();
            fork_ = !fork_;
        } else if (r < 82) {
            if (other_.holding()) {
                say("the other writer lets go");
                other_.let_go();
            } else {
                say(std::string("the other writer takes the lock: ") + (other_.take(live_) ? "got it" : "not free"));
            }
        } else if (r < 90) {
            const auto d = std::chrono::milliseconds(pick(3000));
            say("time goes by: " + std::to_string(d.count()) + " ms");
            clock_.advance(d);
        } else if (r < 93) {
            say("the end begins");
            file_->end_waits_by(clock_.now() + LogFile::kEndWait);
            if (!end_by_ || clock_.now() + LogFile::kEndWait < *end_by_) end_by_ = clock_.now() + LogFile::kEndWait;
        } else if (r < 97) {
            const uint64_t owed = file_->owed_lines();
            const LogFile::Lost lost = file_->close_stream();
            say("the end closes, losing " + std::to_string(lost.entries));
            lost_ += lost.entries;
            expect(lost.entries == owed, "the end lost " + std::to_string(lost.entries) + " of " +
                                             std::to_string(owed) + " owed lines");
            began_.reset();
        } else if (r < 98) {
            say("Ctrl-C");
            file_->cut_end();
            cut_ = true;
        } else {
            say("a forked child forgets what its parent owes, and its end");
            forgotten_ += file_->owed_lines();
            file_->forget_owed();
            began_.reset();
            end_by_.reset();
            cut_ = false;
        }
        check();
    }

    // A flush on the caller's own thread: the lock now, or nothing.
    void flush_here() {
        const bool held = file_->hold_without_waiting();
        say(std::string("a caller's flush: ") + (held ? "holds the lock" : "cannot hold it"));
        if (!held) return;
        for (uint64_t i = 0, n = 1 + pick(2); i < n; ++i) append(Wait::None, 1 + pick(2), true);
        file_->let_go();
    }

    void append(Wait wait, uint64_t entries, bool holding = false) {
        std::string text;
        for (uint64_t i = 0; i < entries; ++i) text += "e" + std::to_string(next_++) + " some words\n";
        const bool other_holds = other_.holds(live_);
        struct stat st {};
        const bool stuck = ::stat(live_.c_str(), &st) == 0 && zorv::log_detail::held_locks().has(st);
        const std::string before = files_text();
        const auto start = clock_.now();
        const size_t kept_texts = pending_texts_;
        const LogFile::Result r = file_->append(text, entries, 0, wait);
        const auto took = clock_.now() - start;
        const bool wrote = files_text() != before;
        say(std::string(wait == Wait::Bounded ? "append" : "append, may not wait") + " of " + std::to_string(entries) +
            (other_holds ? ", the other writer holding the lock" : "") + (holding ? ", holding the lock" : "") +
            ": " + (r.not_now ? "not now" : "done") + (wrote ? ", wrote" : "") + ", lost " +
            std::to_string(r.lost.entries) + ", " + std::to_string(took / 1ms) + " ms");
        lost_ += r.lost.entries;
        if (r.not_now) pending_texts_ += entries > 0;
        else pending_texts_ = 0;
        if (wait == Wait::None) {
            expect(!(other_holds && wrote), "a caller that may not wait wrote while another writer held the lock");
            expect(took == Clock::duration::zero(), "a caller that may not wait waited");
            return;
        }
        expect(!r.not_now || fork_, "not now, with no fork under way");
        // A text written while another writer held the lock went in after
        // a whole wait, from the wait's own start: this call's, or that of
        // the kept text's wait that stepped aside for a fork. The end cuts
        // it short, to kShortLockWait from now at the least; Ctrl-C ends it.
        if (other_holds && wrote && !cut_) {
            const Clock::time_point began = began_.value_or(start);
            auto until = began + (stuck ? LogFile::kShortLockWait : LogFile::kLockWait);
            if (end_by_) until = std::min(until, std::max(*end_by_, start + LogFile::kShortLockWait));
            expect(start + took >= until, "wrote without the lock after " + std::to_string(took / 1ms) +
                                              " ms of a wait that had " +
                                              std::to_string((until - start) / 1ms) + " ms to go");
        }
        // Every call returns: one whole wait, then the short one each for
        // the texts behind it, once the lock was found stuck.
        expect(took <= LogFile::kLockWait + static_cast<int64_t>(kept_texts + 1) * (LogFile::kShortLockWait + 5ms),
               "an append took " + std::to_string(took / 1ms) + " ms");
        if (r.not_now && other_holds && !began_) began_ = start;
        if (!r.not_now) began_.reset();
    }

    void check() {
        const uint64_t owed = file_->owed_lines();
        if (owed == 0) {
            began_.reset();
            pending_texts_ = 0;
        }
        expect(file_->owes() == (owed > 0), "owes() and owed_lines() disagree");
        expect(!file_->yielded_to_fork() || file_->owes(), "stepped aside for a fork with nothing owed");
        // The files: every entry once, whole, in the order of the appends.
        uint64_t on_disk = 0;
        long last = -1;
        std::istringstream in(files_text());
        for (std::string line; std::getline(in, line);) {
            long n = -1;
            const char* end = line.data() + line.size();
            const auto [p, ec] = std::from_chars(line.data() + std::min<size_t>(1, line.size()), end, n);
            if (!line.starts_with('e') || ec != std::errc() || std::string_view(p, end) != " some words") {
                expect(false, "a line not written whole: \"" + line + "\"");
                return;
            }
            expect(n > last, "entry " + std::to_string(n) + " after entry " + std::to_string(last));
            last = n;
            ++on_disk;
        }
        expect(on_disk + owed + lost_ + forgotten_ == next_,
               std::to_string(on_disk) + " entries written, " + std::to_string(owed) + " owed, " +
                   std::to_string(lost_) + " lost, " + std::to_string(forgotten_) + " forgotten, of " +
                   std::to_string(next_));
    }

    // The rotated files by the time in their names, then the live one.
    std::string files_text() const {
        std::vector<std::tuple<long long, long long, stdfs::path>> rotated;
        std::error_code ec;
        for (const auto& f : stdfs::directory_iterator(live_.parent_path(), ec)) {
            const std::string name = f.path().filename();
            if (name == "zov.log" || !name.starts_with("zov.log.")) continue;
            long long ms = 0, n = 0;
            const char* p = name.data() + 8;
            const char* end = name.data() + name.size();
            p = std::from_chars(p, end, ms).ptr;
            if (p != end && *p == '.') std::from_chars(p + 1, end, n);
            rotated.emplace_back(ms, n, f.path());
        }
        std::sort(rotated.begin(), rotated.end());
        std::string all;
        for (const auto& [ms, n, path] : rotated) all += slurp(path);
        return all + slurp(live_);
    }

    void say(const std::string& what) { steps_ << "\n  " << what; }
    void expect(bool ok, const std::string& what) {
        if (!ok && failure_.empty()) failure_ = what;
    }

    std::mt19937_64 rng_;
    VirtualClock& clock_;
    TempDir dir_;
    stdfs::path live_;
    std::unique_ptr<LogFile> file_;
    OtherWriter other_;
    bool fork_ = false, cut_ = false;
    std::optional<Clock::time_point> end_by_;
    // The start of the wait for the lock that kept text stepped aside
    // from, for a fork.
    std::optional<Clock::time_point> began_;
    size_t pending_texts_ = 0;  // texts kept (at most: a lost one may count)
    uint64_t next_ = 0, lost_ = 0, forgotten_ = 0;
    std::ostringstream steps_;
    std::string failure_;
};

// Aborts the test program, saying `what`, when `progress` stands still
// for a minute: a call that never returns fails instead of hanging.
class Watchdog {
public:
    Watchdog(std::atomic<uint64_t>& progress, std::function<std::string()> what)
        : thread_([this, &progress, what = std::move(what)] {
              std::unique_lock lk(mu_);
              uint64_t seen = progress.load();
              while (!done_) {
                  if (cv_.wait_for(lk, 60s, [&] { return done_; })) break;
                  const uint64_t now = progress.load();
                  if (now == seen) {
                      std::fprintf(stderr, "no step ended for a minute: %s\n", what().c_str());
                      std::abort();
                  }
                  seen = now;
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lk(mu_);
            done_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

uint64_t from_env(const char* name, uint64_t otherwise) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 0) : otherwise;
}

}  // namespace

TEST(LogFileWait, RandomSequencesKeepEveryRule) {
    // Appends that may wait and appends that may not (a caller's flush
    // holding the lock), forks beginning and ending, another writer taking
    // and letting go of the lock, rotations, time going by, the logger's end
    // and its use after it, Ctrl-C, a forked child forgetting what its
    // parent owes. After every step: every entry is in the files once, whole
    // and in order, or owed, or counted lost (or forgotten); nothing says it
    // stepped aside for a fork with nothing owed; a text written while
    // another writer held the lock went in only after a whole wait; every
    // call returns within its bound. ZORV_TEST_SEED and ZORV_TEST_SEQUENCES
    // repeat a failing sequence.
    const uint64_t first = from_env("ZORV_TEST_SEED", 20261215);
    const uint64_t sequences = from_env("ZORV_TEST_SEQUENCES", 2000);
    std::atomic<uint64_t> progress{0}, seed{first};
    Watchdog watchdog(progress, [&] { return "seed " + std::to_string(seed.load()); });
    for (uint64_t i = 0; i < sequences; ++i) {
        seed = first + i;
        VirtualClock clock;
        Sequence s(seed, clock);
        const std::string failure = s.run(40, progress);
        ASSERT_EQ(failure, "") << "seed " << seed << " (ZORV_TEST_SEED=" << seed
                               << " ZORV_TEST_SEQUENCES=1 repeats it)";
    }
}

TEST(LogFileDescriptorPath, ADescriptorOfOursIsOpenedThroughTheCallingThreadOrAsBefore) {
    // /dev/fd/N (as /dev/stdout, /proc/self/fd/N) is opened through
    // /proc/thread-self, which stays when the main thread has left by
    // pthread_exit. Where that open is refused, with any error, the path
    // itself is opened, as before. A pipe and a regular file, each written,
    // named directly or through a link.
    struct Case {
        bool pipe, link;
        int refused;
    };
    std::vector<Case> cases;
    for (const bool pipe : {true, false})
        for (const bool link : {false, true})
            for (const int refused : {0, ENOENT, EACCES, EPERM, ENOSYS}) cases.push_back({pipe, link, refused});
    for (const auto [pipe, link, refused] : cases) {
        SCOPED_TRACE(std::string(pipe ? "a pipe" : "a regular file") + (link ? " through a link" : "") +
                     ", refused with " + std::to_string(refused));
        TempDir dir;
        int read_end = -1, fd = -1;
        if (pipe) {
            int p[2];
            ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
            read_end = p[0];
            fd = p[1];
        } else {
            fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
        }
        std::string name = "/dev/fd/" + std::to_string(fd);
        if (link) {
            stdfs::create_symlink(name, dir / "out.link");
            name = (dir / "out.link").string();
        }
        {
            zorv::testing::RefuseOpens refuse("/proc/thread-self/", refused);
            LogFile file(FileSystem(dir.path()), name, "size", 0);
            const LogFile::Result r = file.append("one\ntwo\n", 2, 0, Wait::Bounded);
            EXPECT_FALSE(r.not_now);
            EXPECT_EQ(r.lost.entries, 0u);
            EXPECT_GT(refuse.asked(), 0) << "not opened through /proc/thread-self";
            EXPECT_EQ(file.close_stream().entries, 0u);
        }
        ::close(fd);
        if (pipe) {
            char buf[64];
            const ssize_t n = ::read(read_end, buf, sizeof buf);
            EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "one\ntwo\n");
            ::close(read_end);
        } else {
            EXPECT_EQ(slurp(dir / "out"), "one\ntwo\n");
        }
    }
}
