// Logger costs: what one caller pays per entry while 1 or 8 threads log at
// once (each thread times its own calls: per call, not wall time over all
// calls; bursts of 16,384 calls per thread while the file is written), and lines per second from the first call until every line is on
// disk, and the writer's cost per batch. Median of several rounds. Prints
// machine-readable rows ("enqueue threads=N ns=X", "batch lines=1 ns=X",
// "end_to_end threads=N format=F lines_per_s=X") and, last, the enqueue
// target with PASS or MISS.
//
//   logger_bench [rounds] [enqueue|batch|end_to_end|shared|sinks]
//
// "shared" (only when asked for) runs the batch case in 4 processes at once
// on one file ("shared processes=4 lines=1 ns=X"). "sinks" (only when asked
// for) writes 1,000,000 entries to a regular file, to a FIFO read by another
// process as cat reads, and to /dev/null ("sink=S lines_per_s=X cpu_ns=Y"),
// and ends with the FIFO's CPU cost against the regular file's.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.hpp"

using zorv::FileSystem;
using zorv::LogConfig;
using zorv::Logger;
using zorv::LogLevel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kTargetNs = 100.0;
const std::string kMessage = "module=payments phase=start error=connection refused";

std::filesystem::path temp_root() {
    const std::string tmpl = (std::filesystem::temp_directory_path() / "zorv-bench-XXXXXX").string();
    std::string name = tmpl;
    if (!::mkdtemp(name.data())) {
        std::fprintf(stderr, "cannot make a temporary directory %s: %s\n", tmpl.c_str(), std::strerror(errno));
        std::exit(1);
    }
    return name;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// (max - min) / median: how far the rounds disagree.
double spread(const std::vector<double>& v) {
    const double m = median(v);
    return m > 0 ? (*std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end())) / m : 0.0;
}

// Runs `body(thread index)` on `threads` threads released together.
template <class F>
void together(int threads, F body) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            body(t);
        });
    while (ready.load() < threads) std::this_thread::yield();
    go.store(true);
    for (auto& th : pool) th.join();
}

double thread_cpu_ns() {
    timespec ts;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct PerCall {
    double wall_ns, cpu_ns;
};

// Mean over the threads of each thread's own time per call, in bursts that
// all threads make at once, each within what a thread may queue before it
// waits for the flush thread (a flood beyond that runs at the flush thread's
// pace, whatever the callers pay). The flush thread writes the file meanwhile;
// between bursts the queues are drained. The message is copied per call as a
// caller building it would.
PerCall enqueue_ns(int threads, int bursts) {
    constexpr int kBurst = 16'384;
    auto root = temp_root();
    LogConfig config;
    config.console_enabled = false;
    std::vector<PerCall> per_thread(static_cast<size_t>(threads));
    {
        Logger logger(config, FileSystem(root));
        std::barrier sync(threads);
        together(threads, [&](int t) {
            for (int i = 0; i < 10'000; ++i) logger.log_message(LogLevel::Error, "ZORV.Runtime", kMessage);
            double wall = 0, cpu = 0;
            for (int b = 0; b < bursts; ++b) {
                if (t == 0) logger.flush();
                sync.arrive_and_wait();
                auto t0 = Clock::now();
                double c0 = thread_cpu_ns();
                for (int i = 0; i < kBurst; ++i) logger.log_message(LogLevel::Error, "ZORV.Runtime", kMessage);
                wall += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
                cpu += thread_cpu_ns() - c0;
                sync.arrive_and_wait();
            }
            per_thread[static_cast<size_t>(t)] = {wall / (double(kBurst) * bursts), cpu / (double(kBurst) * bursts)};
        });
    }
    std::filesystem::remove_all(root);
    PerCall sum{0, 0};
    for (auto v : per_thread) {
        sum.wall_ns += v.wall_ns;
        sum.cpu_ns += v.cpu_ns;
    }
    return {sum.wall_ns / threads, sum.cpu_ns / threads};
}

// Lines per second from the first call until the last handle has written
// everything, rotating at 10 MiB (the default).
double end_to_end(int threads, bool json, int lines) {
    auto root = temp_root();
    LogConfig config;
    config.json_format = json;
    config.console_enabled = false;
    auto t0 = Clock::now();
    {
        Logger logger(config, FileSystem(root));
        together(threads, [&](int) {
            for (int i = 0; i < lines / threads; ++i) logger.log_message(LogLevel::Info, "ZORV.Lifecycle", kMessage);
        });
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::filesystem::remove_all(root);
    return lines / s;
}

// What a one-line batch costs: each asked for by flush(), which writes it on
// the caller's thread when nothing there can wait (a regular file whose lock
// is free), so the time is the batch's file work (open, lock, checks, write,
// close) and the formatting of one line.
double batch_ns(int batches) {
    auto root = temp_root();
    LogConfig config;
    config.console_enabled = false;
    double ns = 0;
    {
        Logger logger(config, FileSystem(root), {std::chrono::hours(1), 1'000'000});
        auto one = [&] {
            logger.log_message(LogLevel::Info, "ZORV.Lifecycle", kMessage);
            logger.flush();
        };
        for (int i = 0; i < 1000; ++i) one();
        auto t0 = Clock::now();
        for (int i = 0; i < batches; ++i) one();
        ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / batches;
    }
    std::filesystem::remove_all(root);
    return ns;
}

// The same from several processes at once, all appending to one file: what
// a batch costs while other writers hold the file's lock now and then. Each
// process times its own batches; the mean over the processes.
double shared_batch_ns(int processes, int batches) {
    auto root = temp_root();
    int go[2], results[2];
    if (::pipe(go) != 0 || ::pipe(results) != 0) return 0;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(go[1]);
            char c;
            while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
            }
            LogConfig config;
            config.console_enabled = false;
            double ns;
            {
                Logger logger(config, FileSystem(root), {std::chrono::hours(1), 1'000'000});
                auto t0 = Clock::now();
                for (int i = 0; i < batches; ++i) {
                    logger.log_message(LogLevel::Info, "ZORV.Lifecycle", kMessage);
                    logger.flush();
                }
                ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / batches;
            }
            ::_exit(::write(results[1], &ns, sizeof ns) == sizeof ns ? 0 : 1);
        }
        if (pid > 0) children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);  // all start together
    ::close(results[1]);
    double sum = 0;
    int got = 0;
    for (double ns; ::read(results[0], &ns, sizeof ns) == sizeof ns; ++got) sum += ns;
    ::close(results[0]);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(root);
    return got > 0 ? sum / got : 0;
}

double process_cpu_ns() {
    timespec ts;
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct SinkRun {
    double lines_per_s;  // from the first call until the last handle has written everything
    double cpu_ns;       // per line, of this process (the caller and the writer; not a reader)
};

// Writes `lines` entries to `file_name` (relative to the logs directory, or
// absolute).
SinkRun to_sink(const std::filesystem::path& root, const std::string& file_name, int lines) {
    LogConfig config;
    config.console_enabled = false;
    config.file_name = file_name;
    config.max_bytes = 0;
    auto t0 = Clock::now();
    double c0 = process_cpu_ns();
    {
        Logger logger(config, FileSystem(root));
        for (int i = 0; i < lines; ++i) logger.log_message(LogLevel::Info, "ZORV.Lifecycle", kMessage);
    }
    return {lines / std::chrono::duration<double>(Clock::now() - t0).count(), (process_cpu_ns() - c0) / lines};
}

// The same to a FIFO that another process reads in 64 KiB reads, blocking,
// as cat does. It opens the FIFO read-write, so that a writer that closes it
// between batches does not end its reading; it counts lines until it has
// all of them, and says how many it got.
SinkRun to_fifo(int lines) {
    auto root = temp_root();
    std::filesystem::create_directories(root / ".zov/logs");
    const auto fifo = root / ".zov/logs/fifo.log";
    int got[2];
    if (::mkfifo(fifo.c_str(), 0600) != 0 || ::pipe(got) != 0) return {0, 0};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(got[0]);
        int fd = ::open(fifo.c_str(), O_RDWR);
        long seen = 0;
        char buf[65536];
        while (fd >= 0 && seen < lines) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            seen += std::count(buf, buf + n, '\n');
        }
        ::_exit(::write(got[1], &seen, sizeof seen) == sizeof seen ? 0 : 1);
    }
    ::close(got[1]);
    // The reader opens first: a FIFO without one takes nothing.
    for (int i = 0; i < 5000; ++i) {
        int probe = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (probe >= 0) {
            ::close(probe);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    SinkRun run = to_sink(root, "fifo.log", lines);
    long seen = 0;
    if (::read(got[0], &seen, sizeof seen) != sizeof seen || seen != lines) {
        std::fprintf(stderr, "the FIFO's reader got %ld of %d lines\n", seen, lines);
        run = {0, 0};
    }
    ::close(got[0]);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(root);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::string only = argc > 2 ? argv[2] : "";
    std::vector<std::pair<int, PerCall>> enqueue;
    for (int threads : {1, 8}) {
        if (!only.empty() && only != "enqueue") break;
        std::vector<double> wall, cpu;
        for (int r = 0; r < rounds; ++r) {
            auto pc = enqueue_ns(threads, 20);
            wall.push_back(pc.wall_ns);
            cpu.push_back(pc.cpu_ns);
        }
        PerCall m{median(wall), median(cpu)};
        enqueue.emplace_back(threads, m);
        std::printf("enqueue threads=%d ns=%.1f cpu_ns=%.1f spread=%.2f\n", threads, m.wall_ns, m.cpu_ns,
                    spread(wall));
    }
    if (only.empty() || only == "batch") {
        std::vector<double> v;
        for (int r = 0; r < rounds; ++r) v.push_back(batch_ns(20'000));
        std::printf("batch lines=1 ns=%.0f spread=%.2f\n", median(v), spread(v));
    }
    if (only == "shared") {  // not in the default run: it forks
        std::vector<double> v;
        for (int r = 0; r < rounds; ++r) v.push_back(shared_batch_ns(4, 5'000));
        std::printf("shared processes=4 lines=1 ns=%.0f spread=%.2f\n", median(v), spread(v));
    }
    if (only == "sinks") {  // not in the default run: it forks
        constexpr int kLines = 1'000'000;
        struct Sink {
            const char* name;
            std::vector<double> rate, cpu;
        } sinks[] = {{"file", {}, {}}, {"fifo", {}, {}}, {"devnull", {}, {}}};
        for (int r = 0; r < rounds; ++r)
            for (auto& sink : sinks) {
                SinkRun run;
                if (sink.name == std::string("fifo")) {
                    run = to_fifo(kLines);
                } else {
                    auto root = temp_root();
                    run = to_sink(root, sink.name == std::string("file") ? "zov.log" : "/dev/null", kLines);
                    std::filesystem::remove_all(root);
                }
                sink.rate.push_back(run.lines_per_s);
                sink.cpu.push_back(run.cpu_ns);
            }
        for (const auto& sink : sinks)
            std::printf("sink=%s lines_per_s=%.0f cpu_ns=%.1f spread=%.2f\n", sink.name, median(sink.rate),
                        median(sink.cpu), spread(sink.rate));
        // What a FIFO costs the writing process, against a regular file (its
        // reader's pace is another process's): at most the pieces' own cost,
        // a write of about 4 KiB that wakes the reader per 45 lines or so.
        const double file = median(sinks[0].cpu), fifo = median(sinks[1].cpu);
        const bool ok = file > 0 && fifo > 0 && fifo <= 1.5 * file;
        std::printf("logger sinks, %d entries, median of %d rounds: writing to a FIFO read as cat reads costs the "
                    "process %.1f ns of CPU per line, a regular file %.1f ns (%.2fx); target <= 1.5x: %s\n",
                    kLines, rounds, fifo, file, file > 0 ? fifo / file : 0.0, ok ? "PASS" : "MISS");
        return 0;
    }
    for (int threads : {1, 8})
        for (bool json : {false, true}) {
            if (!only.empty() && only != "end_to_end") break;
            std::vector<double> v;
            for (int r = 0; r < rounds; ++r) v.push_back(end_to_end(threads, json, 1'000'000));
            std::printf("end_to_end threads=%d format=%s lines_per_s=%.0f spread=%.2f\n", threads,
                        json ? "json" : "text", median(v), spread(v));
        }
    bool pass = true;
    std::string figures;
    for (auto [threads, pc] : enqueue) {
        pass = pass && pc.wall_ns <= kTargetNs;
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s%d thread%s %.0f ns (cpu %.0f ns)", figures.empty() ? "" : ", ", threads,
                      threads == 1 ? "" : "s", pc.wall_ns, pc.cpu_ns);
        figures += buf;
    }
    double load[1] = {0};
    ::getloadavg(load, 1);
    if (!enqueue.empty())
        std::printf("logger enqueue, each thread's own time per call (median of %d rounds): %s; "
                    "target <= %.0f ns at 1 and 8 threads; load average %.1f on %u CPUs: %s\n",
                    rounds, figures.c_str(), kTargetNs, load[0], std::thread::hardware_concurrency(),
                    pass ? "PASS" : "MISS");
    return 0;
}
