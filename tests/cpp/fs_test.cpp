/*
 * Tests for path rules and FileSystem: path splitting and containment, category paths kept under
 * the data root, atomic writes under many threads and after a failed rename, JSON layout, copying
 * a file onto itself, and refusal of paths with an embedded NUL. The pipe tests pair each scenario
 * with each set of refused system calls. Each pair runs in a child forked by said_in_child, which
 * brings back the child's words through shared memory. Any refusal is set up inside that child,
 * and the words are empty when the scenario went as expected.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/interrupt.hpp"
#include "fs/file_system.hpp"
#include "seccomp_support.hpp"
#include "test_util.hpp"

using zorv::FileSystem;
using zorv::testing::slurp;
using zorv::testing::TempDir;
namespace stdfs = std::filesystem;
namespace rules = zorv::path_rules;

// Each case gives the expected file_name and parent, with nullopt where the path has none, as for
// "/" and "..".
TEST(PathRules, FileNameAndParent) {
    struct Case {
        const char* path;
        std::optional<std::string> name, parent;
    };
    // "./a/./b/" yields name "b" and parent "./a": inner "." parts and a trailing slash are
    // dropped, but a leading "." stays. "a/." names "a" with an empty parent, while "a/.." has no
    // name.
    const Case cases[] = {
        {"", std::nullopt, std::nullopt},
        {"/", std::nullopt, std::nullopt},
        {"a.txt", "a.txt", ""},
        {"a/b/c.log", "c.log", "a/b"},
        {"a/b/", "b", "a"},
        {"/a", "a", "/"},
        {"./a", "a", "."},
        {"a/.", "a", ""},
        {"a/..", std::nullopt, "a"},
        {".", std::nullopt, ""},
        {"a//b", "b", "a"},
        {"a/./b", "b", "a"},
        {"./a/./b/", "b", "./a"},
        {"/./a", "a", "/"},
        {"//x", "x", "/"},
    };
    // The path is streamed into each expectation so a failure names its case.
    for (const auto& c : cases) {
        EXPECT_EQ(rules::file_name(c.path), c.name) << c.path;
        EXPECT_EQ(rules::parent(c.path), c.parent) << c.path;
    }
}

TEST(PathRules, StaysInside) {
    // A relative path passes as long as it never climbs above its start. "a/b/../.." ends back at
    // the start and passes, "a/../.." climbs one level too far and fails, and absolute paths,
    // "//x" included, fail.
    for (const char* p : {"a", "a/b", "a/../b", "./a", "", "a/b/../..", "x/./y"}) EXPECT_TRUE(rules::stays_inside(p)) << p;
    for (const char* p : {"..", "../a", "a/../..", "/etc/passwd", "a/../../b", "//x"}) EXPECT_FALSE(rules::stays_inside(p)) << p;
}

// Each escape must fail with InvalidInput before anything is created, which the two exists checks
// that follow confirm.
TEST(FileSystem, CategoryPathsNeverLeaveTheDataRoot) {
    TempDir dir;
    FileSystem fs(dir.path() / "proj");
    for (const char* bad : {"../escape/x.txt", "a/../../escape/x.txt", "/tmp/abs.txt", ".."}) {
        auto r = fs.ensure_category_path("logs", bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind(), zorv::ErrorKind::InvalidInput);
    }
    EXPECT_FALSE(stdfs::exists(dir / "proj/.zov/escape"));
    EXPECT_FALSE(stdfs::exists(dir / "proj/escape"));

    // A climb that stays inside is accepted as written, not normalised. Its directories are
    // created, so "a" exists and "a/../b" resolves.
    auto ok = fs.ensure_category_path("reports", "a/../b/c.txt");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->native(), (dir / "proj/.zov/reports/a/../b/c.txt").native());
    EXPECT_TRUE(stdfs::is_directory(dir / "proj/.zov/reports/a/../b"));
}

// Eight threads each write 4096 copies of their own letter 50 times to one target, racing on the
// rename.
TEST(FileSystem, AtomicWriteFromManyThreadsAtOnce) {
    TempDir dir;
    FileSystem fs(dir.path());
    auto target = dir / "out/state.json";
    constexpr int kThreads = 8, kRounds = 50;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::string body(4096, static_cast<char>('a' + t));
            for (int i = 0; i < kRounds; ++i)
                if (!fs.atomic_write_text(target, body)) ++failures;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // One writer's whole content, never a mix; no temporary file left.
    std::string got = slurp(target);
    ASSERT_EQ(got.size(), 4096u);
    // Every byte equals the first, so the content comes from a single writer.
    EXPECT_EQ(got, std::string(4096, got[0]));
    // Only the target remains in out/, so every temporary was renamed or removed.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir / "out"), stdfs::directory_iterator{}), 1);
}

TEST(FileSystem, FailedAtomicWriteLeavesTargetAndNoTemporary) {
    TempDir dir;
    FileSystem fs(dir.path());
    // A non-empty directory in the target's place makes the rename fail.
    stdfs::create_directories(dir / "t/target/inner");
    auto r = fs.atomic_write_bytes(dir / "t/target", "data");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("atomic_write_bytes rename failed: ")) << r.error().display();
    EXPECT_TRUE(r.error().display().ends_with(")"));
    // Only "target" is left in t/, so the temporary was cleaned up after the rename failed.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir / "t"), stdfs::directory_iterator{}), 1);
    EXPECT_TRUE(stdfs::is_directory(dir / "t/target/inner"));
}

// A 250-byte name leaves little room under the common 255-byte name limit, yet the write must
// still succeed.
TEST(FileSystem, AtomicWriteKeepsLongNamesWithinLimits) {
    TempDir dir;
    FileSystem fs(dir.path());
    std::string name(250, 'n');
    ASSERT_TRUE(fs.atomic_write_text(dir / name, "x"));
    EXPECT_EQ(slurp(dir / name), "x");
}

TEST(FileSystem, WriteJsonIsPrettyAndSorted) {
    TempDir dir;
    FileSystem fs(dir.path());
    nlohmann::json v = {{"b", 1}, {"a", {{"z", 0.5}}}};
    ASSERT_TRUE(fs.write_json(fs.observability_dir() / "s.json", v));
    // Keys come out sorted ("a" before "b") with two-space indentation and no trailing newline,
    // under .zov/observability.
    EXPECT_EQ(slurp(dir / ".zov/observability/s.json"), "{\n  \"a\": {\n    \"z\": 0.5\n  },\n  \"b\": 1\n}");
}

// "./f.txt" is another spelling of the same file, so the copy must fail instead of truncating its
// own source.
TEST(FileSystem, CopyOntoItselfKeepsTheFile) {
    TempDir dir;
    FileSystem fs(dir.path());
    ASSERT_TRUE(fs.append_text(dir / "f.txt", "keep me"));
    auto r = fs.copy_file(dir / "f.txt", dir / "./f.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(slurp(dir / "f.txt"), "keep me");
}

// A NUL would cut the path short at the system call: every operation refuses
// it before touching the disk, and the file the short path names survives.
TEST(FileSystem, PathsWithNulAreRefused) {
    TempDir dir;
    FileSystem fs(dir.path());
    const std::string victim = (dir / "victim").native();
    std::ofstream(victim) << "keep";
    // The length 5 keeps the NUL inside the string. At the system call the path would read as
    // plain "victim".
    const FileSystem::Path nul(victim + std::string("\0.bak", 5));
    using R = zorv::Result<void>;
    // Turns any Result<T> into Result<void> with the same error, so every case fits one table
    // type.
    auto drop = [](auto r) { return r ? R{} : R{std::unexpected(r.error())}; };
    struct Case {
        const char* name;
        std::function<R()> call;
    } cases[] = {
        {"remove_file", [&] { return fs.remove_file(nul); }},
        {"remove_dir_all", [&] { return fs.remove_dir_all(nul); }},
        {"read_text", [&] { return drop(fs.read_text(nul)); }},
        {"atomic_write_text", [&] { return fs.atomic_write_text(nul, "x"); }},
        {"atomic_write_bytes", [&] { return fs.atomic_write_bytes(nul, "x"); }},
        {"write_json", [&] { return fs.write_json(nul, nlohmann::json(1)); }},
        {"append_text", [&] { return fs.append_text(nul, "x"); }},
        {"copy_file from", [&] { return fs.copy_file(nul, dir / "copy"); }},
        {"copy_file to", [&] { return fs.copy_file(dir / "other", nul); }},
        {"safe_mkdir", [&] { return drop(FileSystem::safe_mkdir(nul)); }},
        {"ensure_parent_dir", [&] { return drop(fs.ensure_parent_dir(FileSystem::Path(victim + std::string("\0/x", 3)))); }},
        {"ensure_category_path", [&] { return drop(fs.ensure_category_path("logs", std::string("..\0", 3))); }},
    };
    // Created after the table is built but before any call runs, so "copy_file to" has a real
    // source.
    std::ofstream(dir / "other") << "other";
    for (const auto& c : cases) {
        R r = c.call();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), zorv::ErrorKind::InvalidInput) << c.name;
        // The NUL check must come first in every operation. For ensure_category_path it even comes
        // before the ".." containment check.
        EXPECT_EQ(r.error().field(0), "embedded null byte") << c.name;
        EXPECT_EQ(slurp(victim), "keep") << c.name;
    }
    // The NUL path must not report the victim's existence.
    EXPECT_FALSE(fs.exists(nul));
    EXPECT_FALSE(stdfs::exists(dir / "copy"));
    EXPECT_EQ(slurp(dir / "other"), "other");
}

// --- pipes and FIFOs ------------------------------------------------------------

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What `body`, run in a forked child, said ("" when all went as expected);
// a child that overruns `limit` is killed and the answer says so.
std::string said_in_child(const std::function<std::string()>& body, Clock::duration limit) {
    // A shared anonymous mapping stays shared across fork, so the parent reads what the child
    // writes. The preset text remains if the child exits normally before writing.
    constexpr size_t kRoom = 4096;
    void* shared = ::mmap(nullptr, kRoom, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return "no shared memory";
    char* said = static_cast<char*>(shared);
    std::snprintf(said, kRoom, "the child ended without a word");
    pid_t pid = ::fork();
    if (pid == 0) {
        std::string words = body();
        // snprintf cuts the words to 4095 bytes.
        std::snprintf(said, kRoom, "%s", words.c_str());
        ::_exit(0);
    }
    std::string out = "no child";
    if (pid > 0) {
        int status = 0;
        bool overran = false;
        // Polls the child every 5 ms. Past the limit it kills and reaps it, so no zombie is left.
        for (auto end = Clock::now() + limit; ::waitpid(pid, &status, WNOHANG) == 0;) {
            if ((overran = Clock::now() >= end)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        // An overrun wins. Otherwise a normal exit yields the child's words, and a death by signal
        // yields "the child died".
        out = overran ? "the child overran its time" : WIFEXITED(status) ? std::string(said) : "the child died";
    }
    ::munmap(shared, kRoom);
    return out;
}

// True once thread `tid` sleeps in the kernel (within 10 s).
bool sleeps(pid_t tid) {
    // wchan reads "0" while the thread runs. Any other non-empty value names where it sleeps in
    // the kernel.
    const std::string wchan = "/proc/self/task/" + std::to_string(tid) + "/wchan";
    for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(1ms)) {
        std::string where = slurp(wchan);
        if (!where.empty() && where != "0") return true;
    }
    return false;
}

// The reader opens the FIFO only after the writer sleeps, so append_text must wait for a reader
// and then feed all 1 MiB through small reads.
std::string a_write_waits_for_a_late_reader(const FileSystem& fs, const stdfs::path& fifo) {
    const std::string text(1 << 20, 'x');
    const pid_t writer = ::gettid();
    std::string got;
    std::thread reader([&] {
        if (!sleeps(writer)) return;
        int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        char buf[1000];  // less than a page: frees room for the writer only now and then
        // Reads until end of file, which comes when the writer closes.
        for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
        ::close(fd);
    });
    auto r = fs.append_text(fifo, text);
    reader.join();
    if (!r) return "the write failed: " + r.error().display();
    return got == text ? "" : "the reader got " + std::to_string(got.size()) + " bytes";
}

// The writer opens only after the reader sleeps and sends two pieces, so read_text must keep
// reading until end of file.
std::string a_read_waits_for_a_late_writer(const FileSystem& fs, const stdfs::path& fifo) {
    const pid_t reader = ::gettid();
    std::thread writer([&] {
        if (!sleeps(reader)) return;
        int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        for (std::string_view piece : {"hello, ", "world"}) (void)!::write(fd, piece.data(), piece.size());
        ::close(fd);
    });
    auto r = fs.read_text(fifo);
    writer.join();
    if (!r) return "the read failed: " + r.error().display();
    return *r == "hello, world" ? "" : "read " + *r;
}

// The check given to set_check captures nothing, so the flag it reads lives at namespace scope.
std::atomic<bool> stop_asked{false};

std::string a_write_to_a_full_pipe_stops_when_asked(const FileSystem& fs, const stdfs::path& fifo) {
    // A reader that never reads; the check says stop once the pipe is full.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The pipe's capacity; the asker waits until exactly this many bytes sit unread.
    const int full = ::fcntl(reader, F_GETPIPE_SZ);
    auto unread = [&] {
        int n = -1;
        ::ioctl(reader, FIONREAD, &n);
        return n;
    };
    zorv::interrupt::set_check([]() noexcept { return stop_asked.load(); });
    std::thread asker([&] {
        // Stops waiting after 10 s at most, then asks to stop either way.
        for (auto end = Clock::now() + 10s; Clock::now() < end && unread() < full;) std::this_thread::sleep_for(1ms);
        stop_asked = true;
    });
    auto r = fs.append_text(fifo, std::string(1 << 20, 'x'));
    asker.join();
    zorv::interrupt::set_check(nullptr);
    // take() must report that a stop was asked.
    const bool stopped = zorv::interrupt::take();
    const int left = unread();
    ::close(reader);
    if (r || !stopped) return "the write was not stopped";
    // The write must fail with EINTR, errno 4, in exactly this wording.
    if (r.error().display() != "append_text write failed: Interrupted system call (os error 4)") return r.error().display();
    // A full count shows the write neither drained nor overran the pipe before stopping.
    return left == full ? "" : "the pipe holds " + std::to_string(left) + " of " + std::to_string(full) + " bytes";
}

// Plain files must still work, checked by append, copy and read back.
std::string regular_files_as_ever(const FileSystem& fs, const stdfs::path& fifo) {
    const stdfs::path file = fifo.parent_path() / "file", copy = fifo.parent_path() / "copy";
    if (auto r = fs.append_text(file, "ab"); !r) return "append: " + r.error().display();
    if (auto r = fs.copy_file(file, copy); !r) return "copy: " + r.error().display();
    auto r = fs.read_text(copy);
    if (!r) return "read: " + r.error().display();
    return *r == "ab" ? "" : "read " + *r;
}

}  // namespace

// A FIFO or a full pipe makes a file operation wait for its other end; the
// wait ends when that end comes or when the caller is asked to stop. Also
// where poll or non-blocking opens are refused (then the open waits in the
// kernel, as it always did).
TEST(FileSystem, WaitsOnPipesEndWhenTheOtherEndComesOrWhenAsked) {
    using zorv::testing::Refusal;
    // Each filter lists system calls refused with EPERM. The 2 and 1 match the position of the
    // flags among openat's and open's arguments, so only opens with O_NONBLOCK are refused.
    struct Filter {
        const char* name;
        std::vector<Refusal> refused;
    } filters[] = {
        {"nothing refused", {}},
        {"poll refused", {{__NR_poll, EPERM}, {__NR_ppoll, EPERM}}},
        {"non-blocking opens refused", {{__NR_openat, EPERM, 2, O_NONBLOCK}, {__NR_open, EPERM, 1, O_NONBLOCK}}},
    };
    struct Scenario {
        const char* name;
        std::string (*run)(const FileSystem&, const stdfs::path&);
        // Set where the scenario opens the FIFO with O_NONBLOCK itself, which the third filter
        // would refuse.
        bool needs_non_blocking_open;
    } scenarios[] = {
        {"a write waits for a late reader", a_write_waits_for_a_late_reader, false},
        {"a read waits for a late writer", a_read_waits_for_a_late_writer, false},
        {"a write to a full pipe stops when asked", a_write_to_a_full_pipe_stops_when_asked, true},
        {"regular files", regular_files_as_ever, false},
    };
    for (const auto& filter : filters) {
        for (const auto& scenario : scenarios) {
            // Compares pointers, which match only for the third filter's own name.
            if (scenario.needs_non_blocking_open && filter.name == filters[2].name) continue;
            SCOPED_TRACE(std::string(filter.name) + ": " + scenario.name);
            // A fresh directory and FIFO for each pair, so no leftover bytes or readers carry
            // over.
            TempDir dir;
            FileSystem fs(dir.path());
            const stdfs::path fifo = dir / "pipe";
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            // The child gets 60 s. Any refusal is set up inside it before the scenario runs, and
            // "no filter" means the setup failed.
            EXPECT_EQ(said_in_child([&]() -> std::string {
                          if (!filter.refused.empty() && !zorv::testing::refuse(filter.refused)) return "no filter";
                          return scenario.run(fs, fifo);
                      }, 60s), "");
        }
    }
}
