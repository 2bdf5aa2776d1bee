// Forked workers for tests of what a process hands down to its children.
// Each worker is forked from the test's process, waits for start(), runs its
// body and sends back what the body returned. A worker that hangs is ended
// by SIGALRM after the limit, and the parent's wait is bounded too, so a hang
// fails the test instead of stopping the suite.
#pragma once

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zorv::test {

class ForkedWorkers {
public:
    using Body = std::function<std::string(int index)>;

    struct End {
        std::string report;  // what the body returned
        std::string trouble; // empty when the worker exited normally; else how it ended
    };

    // Forks `count` workers, each held until start().
    ForkedWorkers(int count, const Body& body, std::chrono::seconds limit = std::chrono::seconds(30))
        : limit_(limit) {
        if (::pipe(go_) != 0) throw std::runtime_error("no pipe for the workers' start");
        for (int i = 0; i < count; ++i) {
            int report[2];
            if (::pipe(report) != 0) throw std::runtime_error("no pipe for a worker's report");
            pid_t pid = ::fork();
            if (pid < 0) throw std::runtime_error("fork failed");
            if (pid == 0) run_worker(i, body, report[1]);
            ::close(report[1]);
            workers_.push_back({pid, report[0]});
        }
    }

    ~ForkedWorkers() {
        start();
        for (auto& w : workers_) {
            if (w.pid > 0) {
                ::kill(w.pid, SIGKILL);
                ::waitpid(w.pid, nullptr, 0);
            }
            if (w.report >= 0) ::close(w.report);
        }
    }

    ForkedWorkers(const ForkedWorkers&) = delete;
    ForkedWorkers& operator=(const ForkedWorkers&) = delete;

    // Lets every worker go at once.
    void start() {
        if (go_[1] >= 0) ::close(std::exchange(go_[1], -1));
        if (go_[0] >= 0) ::close(std::exchange(go_[0], -1));
    }

    // Every worker's end, in the order they were forked; waits at most a
    // little longer than the workers' own limit.
    std::vector<End> finish() {
        start();
        const auto deadline = std::chrono::steady_clock::now() + limit_ + std::chrono::seconds(10);
        std::vector<End> ends;
        for (auto& w : workers_) {
            End e;
            bool whole = read_report(w.report, deadline, e.report);
            ::close(std::exchange(w.report, -1));
            int status = 0;
            pid_t done = 0;
            while ((done = ::waitpid(w.pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (done != w.pid) {
                ::kill(w.pid, SIGKILL);
                ::waitpid(w.pid, nullptr, 0);
                e.trouble = "still running after " + std::to_string((limit_ + std::chrono::seconds(10)).count()) + " s";
            } else if (WIFSIGNALED(status)) {
                e.trouble = std::string("ended by signal ") + ::strsignal(WTERMSIG(status)) +
                            (WTERMSIG(status) == SIGALRM ? " (it outlived its time limit)" : "");
            } else if (WEXITSTATUS(status) != 0 || !whole) {
                e.trouble = "exit status " + std::to_string(WEXITSTATUS(status));
            }
            w.pid = -1;
            ends.push_back(std::move(e));
        }
        return ends;
    }

private:
    struct Worker {
        pid_t pid;
        int report;
    };

    [[noreturn]] void run_worker(int index, const Body& body, int report) {
        ::signal(SIGALRM, SIG_DFL);
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        ::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
        ::alarm(static_cast<unsigned>(limit_.count()));
        ::close(go_[1]);
        for (auto& w : workers_) ::close(w.report);  // the other workers' reports
        char c;
        while (::read(go_[0], &c, 1) < 0 && errno == EINTR) {
        }
        std::string out;
        int status = 0;
        try {
            out = body(index);
        } catch (const std::exception& e) {
            out = std::string("threw: ") + e.what();
            status = 1;
        } catch (...) {
            out = "threw";
            status = 1;
        }
        for (size_t at = 0; at < out.size();) {
            ssize_t n = ::write(report, out.data() + at, out.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) _exit(1);
            at += static_cast<size_t>(n);
        }
        _exit(status);
    }

    // The whole report, up to the worker's end of the pipe; false when the
    // deadline came first.
    static bool read_report(int fd, std::chrono::steady_clock::time_point deadline, std::string& out) {
        char buf[4096];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n == 0;
            out.append(buf, static_cast<size_t>(n));
        }
    }

    std::chrono::seconds limit_;
    int go_[2] = {-1, -1};
    std::vector<Worker> workers_;
};

// The ends that went wrong, one line each, for a failure message; empty when
// every worker exited normally with an empty report.
inline std::string troubles(const std::vector<ForkedWorkers::End>& ends) {
    std::string out;
    for (size_t i = 0; i < ends.size(); ++i)
        if (!ends[i].trouble.empty() || !ends[i].report.empty())
            out += "worker " + std::to_string(i) + ": " + (ends[i].trouble.empty() ? "" : ends[i].trouble + ": ") +
                   ends[i].report + "\n";
    return out;
}

}  // namespace zorv::test
