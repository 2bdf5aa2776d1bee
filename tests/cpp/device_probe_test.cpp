// The hardware probe over fixture trees and a fake GPU tool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "core/facade.hpp"
#include "core/interrupt.hpp"

#include "device/probe.hpp"
#include "device_support.hpp"
#include "seccomp_support.hpp"
#include "test_util.hpp"

namespace zorv::device {
namespace {

using testing::entry_number;
using testing::FakeGpuTool;
using testing::tree;
using testing::tree_env;

std::vector<ProbedDevice> probe_ok(const ProbeEnv& env, ControlConfig cfg = {}) {
    auto r = probe_hardware(env, cfg);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r ? *r : std::vector<ProbedDevice>{};
}

const ProbedDevice* by_name(const std::vector<ProbedDevice>& v, const std::string& name) {
    for (const auto& p : v)
        if (p.device.name == name) return &p;
    return nullptr;
}

std::string net_name(const std::string& tree_name, const std::string& iface) {
    return "Network-" + std::to_string(entry_number(tree(tree_name) / "sys/class/net", iface)) + "-" + iface;
}
std::string disk_name(const std::string& tree_name, const std::string& disk) {
    return "Storage-" + std::to_string(entry_number(tree(tree_name) / "sys/block", disk)) + "-" + disk;
}

TEST(DeviceProbe, FixtureMachinesGiveTheirDevicesInStepOrder) {
    struct Expect {
        std::string name;
        DeviceType type;
        std::optional<uint64_t> compute;
        std::optional<double> memory, storage, bandwidth;
        std::string location;
    };
    struct Case {
        std::string tree;
        std::vector<Expect> devices;  // in registration order
    };
    const Case cases[] = {
        {"machine",
         {{"CPU-2-cores-4-threads", DeviceType::CPU, 2, 0.0, {}, {}, "System Hardware"},
          {"Memory-16GB-total", DeviceType::Memory, {}, 16.0, {}, 25.6, "System Memory"}}},
        {"nocores",
         {{"CPU-0-cores-8-threads", DeviceType::CPU, 0, 0.0, {}, {}, "System Hardware"},
          {"Memory-2GB-total", DeviceType::Memory, {}, 1.5, {}, 25.6, "System Memory"}}},
        {"hostile", {{"CPU-3-cores-2-threads", DeviceType::CPU, 3, 0.0, {}, {}, "System Hardware"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tree);
        auto found = probe_ok(tree_env(tree(c.tree)));
        ASSERT_GE(found.size(), c.devices.size());
        // Absurd, negative, NaN and truncated totals give no memory device.
        size_t memories = 0;
        for (const auto& p : found) memories += p.device.device_type == DeviceType::Memory;
        EXPECT_EQ(memories, c.tree == "hostile" ? 0u : 1u);
        for (size_t i = 0; i < c.devices.size(); ++i) {
            const Expect& e = c.devices[i];
            const Device& d = found[i].device;
            EXPECT_EQ(d.name, e.name);
            EXPECT_EQ(d.device_type, e.type);
            EXPECT_EQ(d.status, DeviceStatus::Unknown);
            EXPECT_EQ(d.capabilities.compute_units, e.compute);
            EXPECT_EQ(d.capabilities.memory_gb, e.memory);
            EXPECT_EQ(d.capabilities.storage_gb, e.storage);
            EXPECT_EQ(d.capabilities.bandwidth_gbps, e.bandwidth);
            EXPECT_EQ(found[i].location, e.location);
        }
    }
}

TEST(DeviceProbe, BlockDevicesSkipLoopRamAndAbsurdSizesButKeepTheirNumbers) {
    auto machine = probe_ok(tree_env(tree("machine")));
    const ProbedDevice* sda = by_name(machine, disk_name("machine", "sda"));
    ASSERT_NE(sda, nullptr);
    EXPECT_DOUBLE_EQ(*sda->device.capabilities.storage_gb, 976773168.0 * 512 / (1 << 30));
    EXPECT_EQ(sda->device.capabilities.bandwidth_gbps, 6.0);
    EXPECT_EQ(sda->location, "System Storage");
    const ProbedDevice* nvme = by_name(machine, disk_name("machine", "nvme0n1"));
    ASSERT_NE(nvme, nullptr);
    EXPECT_EQ(nvme->device.capabilities.storage_gb, 0.0);  // an empty slot is still a device
    for (const auto& p : machine) {
        EXPECT_EQ(p.device.name.find("loop"), std::string::npos);
        EXPECT_EQ(p.device.name.find("ram0"), std::string::npos);
    }

    // Non-UTF-8, empty, overflowing and byte-overflowing sizes are skipped.
    auto hostile = probe_ok(tree_env(tree("hostile")));
    std::vector<std::string> disks;
    for (const auto& p : hostile)
        if (p.device.device_type == DeviceType::Storage) disks.push_back(p.device.name);
    EXPECT_EQ(disks, std::vector<std::string>{disk_name("hostile", "sdf")});
    EXPECT_DOUBLE_EQ(*by_name(hostile, disk_name("hostile", "sdf"))->device.capabilities.storage_gb,
                     8.0 * 512 / (1 << 30));
}

TEST(DeviceProbe, NetworkLinksNeverGetANegativeBandwidth) {
    auto machine = probe_ok(tree_env(tree("machine")));
    struct Case {
        std::string tree, iface;
        bool present;
        std::optional<double> bandwidth;
    };
    const Case cases[] = {
        {"machine", "eth0", true, 1.0},
        {"machine", "wlan0", true, std::nullopt},  // speed -1: unknown
        {"machine", "lo0", true, 0.1},             // CR LF line ending
        {"machine", "lo", false, {}},
        {"machine", "docker0", false, {}},  // unparsable speed
        {"hostile", "eth1", false, {}},     // out of range
        {"hostile", "eth2", true, std::nullopt},  // NaN
        {"hostile", "eth3", false, {}},     // not UTF-8
    };
    auto hostile = probe_ok(tree_env(tree("hostile")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tree + "/" + c.iface);
        const auto& found = c.tree == "machine" ? machine : hostile;
        const ProbedDevice* p = by_name(found, net_name(c.tree, c.iface));
        ASSERT_EQ(p != nullptr, c.present);
        if (!p) continue;
        EXPECT_EQ(p->device.device_type, DeviceType::Network);
        EXPECT_EQ(p->device.capabilities.bandwidth_gbps, c.bandwidth);
        EXPECT_EQ(p->location, "System Network");
        EXPECT_FALSE(p->device.capabilities.storage_gb || p->device.capabilities.memory_gb);
    }
}

TEST(DeviceProbe, UnreadableCpuinfoFailsBeforeAnythingElseRuns) {
    zorv::testing::TempDir empty;
    int runs = 0;
    for (const auto& root : {empty.path(), tree("badcpu")}) {
        ProbeEnv env = tree_env(root);
        env.run = [&](const std::vector<std::string>&, std::chrono::milliseconds, const Environment*) {
            ++runs;
            return CommandRun{};
        };
        auto r = probe_hardware(env, {});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::DeviceError);
        EXPECT_TRUE(r.error().display().starts_with("Device error: Failed to read cpuinfo: ")) << r.error().display();
    }
    EXPECT_EQ(runs, 0);
    EXPECT_NE(probe_hardware(tree_env(empty.path()), {}).error().display().find("(os error 2)"), std::string::npos);
}

TEST(DeviceProbe, FakeGpuToolOutputExitAndHang) {
    struct Case {
        const char* mode;
        uint64_t timeout_secs;
        std::vector<std::pair<std::string, double>> gpus;
    };
    const Case cases[] = {
        {"ok", 30, {{"GPU-1-A", 0.5}, {"GPU-3-B", 0.0}, {"GPU-4-C \xEF\xBF\xBD", 24.0}, {"GPU-5-D", 0.0}}},
        {"fail", 30, {{"GPU-1-Z", 1.0}}},  // exit status 9: the output counts all the same
        {"hang", 1, {}},   // killed at the time limit
        {"mute", 1, {}},   // closed its output but runs on: killed all the same
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        FakeGpuTool tool(c.mode);
        ProbeEnv env;
        env.root = tree("machine");
        ControlConfig cfg;
        cfg.discovery_timeout_secs = c.timeout_secs;
        auto start = std::chrono::steady_clock::now();
        auto found = probe_ok(env, cfg);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(c.timeout_secs + 5));
        std::vector<std::pair<std::string, double>> gpus;
        for (const auto& p : found)
            if (p.device.device_type == DeviceType::GPU) {
                gpus.emplace_back(p.device.name, *p.device.capabilities.memory_gb);
                EXPECT_EQ(p.device.capabilities.compute_units, 1000u);
                EXPECT_EQ(p.location, "NVIDIA GPU");
            }
        EXPECT_EQ(gpus, c.gpus);
        // The GPUs sit between the processor and the memory.
        if (!c.gpus.empty()) EXPECT_EQ(found[1].device.name, c.gpus.front().first);
    }
}

TEST(DeviceProbe, ToolThatLeavesAChildHoldingItsOutput) {
    // The tool prints one GPU and exits 0; a child it left keeps the pipe
    // open for a minute. Its output counts, and the child is killed.
    zorv::testing::TempDir dir;
    auto pidfile = dir / "child.pid";
    ::setenv("ZORV_FAKE_SMI_PIDFILE", pidfile.c_str(), 1);
    FakeGpuTool tool("linger");
    ProbeEnv env;
    env.root = tree("machine");
    ControlConfig cfg;
    cfg.discovery_timeout_secs = 30;
    auto start = std::chrono::steady_clock::now();
    auto found = probe_ok(env, cfg);
    auto took = std::chrono::steady_clock::now() - start;
    ::unsetenv("ZORV_FAKE_SMI_PIDFILE");
    ASSERT_NE(by_name(found, "GPU-1-L"), nullptr);
    EXPECT_EQ(*by_name(found, "GPU-1-L")->device.capabilities.memory_gb, 1.0);
    // Far below the 30 s limit that it used to wait out.
    EXPECT_LT(took, std::chrono::seconds(10));
    pid_t child = 0;
    std::ifstream(pidfile) >> child;
    ASSERT_GT(child, 0);
    // Killed with the tool's process group: gone, or a zombie until whoever
    // adopted it reaps it.
    auto running = [&] {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return false;
        auto paren = line.rfind(')');
        return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(running()) << "the lingering child still runs";
}

// Whether `pid` still runs: gone, or a zombie waiting for whoever adopted it,
// counts as ended.
bool still_runs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
}

TEST(DeviceProbe, EveryWayOutOfARunKillsTheGroupAndReapsTheTool) {
    struct Case {
        const char* mode;
        CommandRun::Outcome outcome;
        bool interrupt;  // the caller gives up once the tool has started
    };
    const Case cases[] = {
        {"hang", CommandRun::TimedOut, false},
        {"deaf", CommandRun::TimedOut, false},  // ignores SIGTERM
        {"fork", CommandRun::TimedOut, false},  // waits for a child of its own
        {"mute", CommandRun::TimedOut, false},  // closed its output, runs on
        {"leave", CommandRun::Exited, false},   // answered, left a child behind
        {"hang", CommandRun::Interrupted, true},
        {"fork", CommandRun::Interrupted, true},
    };
    static std::filesystem::path pidfile;  // read by the interrupt check
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.interrupt ? " interrupted" : ""));
        zorv::testing::TempDir dir;
        pidfile = dir / "pids";
        ::setenv("ZORV_FAKE_SMI_PIDFILE", pidfile.c_str(), 1);
        FakeGpuTool tool(c.mode);
        // The caller is told to stop once the tool has named itself.
        if (c.interrupt)
            interrupt::set_check([]() noexcept {
                std::error_code ec;
                auto size = std::filesystem::file_size(pidfile, ec);
                return !ec && size > 0;
            });
        ::close(::open(pidfile.c_str(), O_CREAT | O_WRONLY, 0600));
        CommandRun r = run_command({"nvidia-smi", "--query-gpu=name,memory.total", "--format=csv,noheader"},
                                   c.interrupt ? std::chrono::seconds(120) : std::chrono::seconds(2));
        interrupt::set_check(nullptr);
        EXPECT_EQ(interrupt::take(), c.interrupt);
        ::unsetenv("ZORV_FAKE_SMI_PIDFILE");
        EXPECT_EQ(r.outcome, c.outcome);
        if (c.outcome == CommandRun::Exited) EXPECT_EQ(r.output, "E, 1024 MiB\n");
        else EXPECT_EQ(r.output, "");

        std::vector<pid_t> pids;
        std::ifstream in(pidfile);
        for (pid_t p; in >> p;) pids.push_back(p);
        ASSERT_FALSE(pids.empty()) << "the tool never named itself";
        // The tool itself (named first, but for "leave") is reaped already.
        if (std::string_view(c.mode) != "leave") {
            EXPECT_EQ(::waitpid(pids[0], nullptr, WNOHANG), -1);
            EXPECT_EQ(::kill(pids[0], 0), -1);
        }
        // What it started was killed with its group before the run returned.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (pid_t p : pids) {
            while (still_runs(p) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_FALSE(still_runs(p)) << p << " still runs";
        }
    }
}

// Whether this kernel, and the sandbox, start a child with a pidfd and
// signal a process group through its leader's pidfd (Linux 6.9): only then is
// a group reached once its leader was reaped. Signal 0 to our own group:
// ESRCH when this process leads none.
bool group_signal_by_pidfd() {
    int pidfd = -1;
    long pid = ::syscall(SYS_clone, CLONE_PIDFD | SIGCHLD, nullptr, &pidfd, nullptr, 0);
    if (pid == 0) ::syscall(SYS_exit_group, 0);
    if (pid > 0) ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
    if (pidfd < 0) return false;
    bool ok = ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 1u << 2) == 0 || errno == ESRCH;
    ::close(pidfd);
    return ok;
}

double thread_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// SIGCHLD's disposition for the test's duration.
class ChildSignal {
public:
    explicit ChildSignal(void (*handler)(int)) {
        struct sigaction sa {};
        sa.sa_handler = handler;
        ::sigaction(SIGCHLD, &sa, &old_);
    }
    ~ChildSignal() { ::sigaction(SIGCHLD, &old_, nullptr); }

private:
    struct sigaction old_ {};
};

// Someone else reaps the tool as soon as it has ended: the kernel (SIGCHLD
// ignored), or the caller's own code run at the interrupt check, as a Python
// SIGCHLD handler that waits for any child is. The tool exits while a child
// it left holds its output, so the run reads on for its grace meanwhile.
TEST(DeviceProbe, ToolReapedBySomeoneElseHasEndedAndItsOutputCounts) {
    static std::vector<pid_t> reaped;  // by the check
    struct Case {
        const char* name;
        const char* mode;
        bool ignore;          // SIGCHLD ignored; else a check reaps
        const char* output;
    };
    const Case cases[] = {
        {"SIGCHLD ignored", "linger", true, "L, 1024 MiB\n"},
        {"a check that reaps every child", "linger", false, "L, 1024 MiB\n"},
        // Its status is lost with it: what it wrote counts.
        {"SIGCHLD ignored, failing tool", "fail", true, "Z, 1024 MiB\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zorv::testing::TempDir dir;
        auto pidfile = dir / "pids";
        ::setenv("ZORV_FAKE_SMI_PIDFILE", pidfile.c_str(), 1);
        FakeGpuTool tool(c.mode);
        reaped.clear();
        std::optional<ChildSignal> ignored;
        if (c.ignore) ignored.emplace(SIG_IGN);
        else
            interrupt::set_check([]() noexcept {
                for (pid_t pid; (pid = ::waitpid(-1, nullptr, WNOHANG)) > 0;) reaped.push_back(pid);
                return false;
            });
        auto start = std::chrono::steady_clock::now();
        double cpu = thread_cpu_seconds();
        CommandRun r = run_command({"nvidia-smi", "--query-gpu=name,memory.total", "--format=csv,noheader"},
                                   std::chrono::seconds(30));
        cpu = thread_cpu_seconds() - cpu;
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        interrupt::set_check(nullptr);
        ignored.reset();
        ::unsetenv("ZORV_FAKE_SMI_PIDFILE");

        EXPECT_EQ(r.outcome, CommandRun::Exited);
        EXPECT_EQ(r.output, c.output);
        EXPECT_EQ(r.exit_status, -1);  // unknown
        if (!c.ignore) EXPECT_EQ(reaped.size(), 1u) << "the check never reaped the tool";
        EXPECT_LT(took, 10.0);  // far below the 30 s limit
        // A spin burns the whole time limit; a run over in a millisecond
        // spends most of it starting the tool.
        EXPECT_LT(cpu, std::max(took / 2, 0.05)) << "the run spun while it waited";
        // What the tool left behind holding its output.
        pid_t left = 0;
        std::ifstream(pidfile) >> left;
        if (left <= 0) continue;
        const bool reached = group_signal_by_pidfd();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (reached && still_runs(left) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (reached) EXPECT_FALSE(still_runs(left)) << "the tool's group was not killed";
        if (still_runs(left)) ::kill(left, SIGKILL);
    }
}

// The tool's exit status is lost when someone else reaps it: the same
// output gives the same devices whatever the status.
TEST(DeviceProbe, GpuOutputCountsWhateverTheExitStatus) {
    for (int status : {0, -1, 3, 128 + SIGTERM}) {
        SCOPED_TRACE(status);
        ProbeEnv env = tree_env(tree("machine"));
        env.run = [status](const std::vector<std::string>&, std::chrono::milliseconds, const Environment*) {
            return CommandRun{CommandRun::Exited, status, "X, 2048 MiB\n"};
        };
        auto found = probe_ok(env);
        EXPECT_NE(by_name(found, "GPU-1-X"), nullptr);
    }
}

// What one run of the tool in a forked child came to, in memory the child
// shares with the test.
struct ForkedRun {
    bool set_up;
    CommandRun::Outcome outcome;
    int status;
    double took;      // seconds, from the start, or from the stop when told to stop
    char output[256];
    int still_running;  // of the processes the tool named, once they had time to end
    bool unreaped;      // the run's process still has a child
};

// The exit status of `body` run in a forked child; -1 when it died by a
// signal or did not end within `bound` (then it is killed).
int exit_status_forked(const std::function<int()>& body, std::chrono::milliseconds bound) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    if (pid < 0) return -1;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd p{fd, POLLIN, 0};
    if (fd < 0 || ::poll(&p, 1, static_cast<int>(bound.count())) != 1) ::kill(pid, SIGKILL);
    if (fd >= 0) ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the fake tool in `mode` once in a forked child, after `set_up` (which
// may refuse system calls there), with SIGCHLD ignored when `reaped_by_kernel`
// and the caller told to stop once the tool has named itself when `stop`.
// What the tool named is given `settle` to end after the run.
ForkedRun run_forked(const std::function<bool()>& set_up, const char* mode, bool reaped_by_kernel, bool stop,
                     std::chrono::milliseconds limit, std::chrono::seconds settle) {
    void* shared = ::mmap(nullptr, sizeof(ForkedRun), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return {};
    auto* report = new (shared) ForkedRun{};
    zorv::testing::TempDir dir;
    static std::filesystem::path pidfile;  // read by the interrupt check
    static std::chrono::steady_clock::time_point stopped_at;
    pidfile = dir / "pids";
    ::close(::open(pidfile.c_str(), O_CREAT | O_WRONLY, 0600));
    // Bounded: the child's own waits are, and a run stuck past them is
    // killed and reported as not set up.
    int status = exit_status_forked([&] {
        if (!set_up()) return 2;
        report->set_up = true;
        if (reaped_by_kernel) ::signal(SIGCHLD, SIG_IGN);
        ::setenv("ZORV_FAKE_SMI_PIDFILE", pidfile.c_str(), 1);
        FakeGpuTool tool(mode);
        stopped_at = {};
        if (stop)
            interrupt::set_check([]() noexcept {
                std::error_code ec;
                if (std::filesystem::file_size(pidfile, ec) == 0 || ec) return false;
                if (stopped_at == std::chrono::steady_clock::time_point{}) stopped_at = std::chrono::steady_clock::now();
                return true;
            });
        auto start = std::chrono::steady_clock::now();
        CommandRun r = run_command({"nvidia-smi", "--query-gpu=name,memory.total", "--format=csv,noheader"}, limit);
        report->took = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                     (stop ? stopped_at : start)).count();
        report->outcome = r.outcome;
        report->status = r.exit_status;
        r.output.copy(report->output, sizeof report->output - 1);
        // Any child still there, a zombie or not yet one, was left unreaped.
        siginfo_t info{};
        report->unreaped = !(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD);
        std::ifstream in(pidfile);
        auto until = std::chrono::steady_clock::now() + settle;
        for (pid_t p; in >> p;) {
            while (still_runs(p) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (still_runs(p)) {
                ++report->still_running;
                ::kill(p, SIGKILL);
            }
        }
        return 0;
    }, std::chrono::seconds(120));
    ForkedRun got{};
    if (status == 0) got = *report;
    ::munmap(shared, sizeof(ForkedRun));
    return got;
}

// Each pidfd mechanism missing or refused, as on older kernels and in
// sandboxes, and the ways a run can end: the tool's output counts, a stop is
// heard at once, and the tool and what it started end, nothing left
// unreaped.
TEST(DeviceProbe, EveryPidfdMechanismHasAFallback) {
    using zorv::testing::Refusal;
    struct Mechanism {
        const char* name;
        std::vector<Refusal> refused;
        bool no_pidfd = false;  // the kernel ignores the clone flag
        bool group_by_pidfd = true;
    };
    const Mechanism mechanisms[] = {
        {"every pidfd call", {}},
        {"no pidfd: a kernel before 5.2", {}, true, false},
        {"clone with a pidfd refused (EPERM)", {{SYS_clone, EPERM, 0, CLONE_PIDFD}}, false, false},
        {"clone with a pidfd refused (ENOSYS)", {{SYS_clone, ENOSYS, 0, CLONE_PIDFD}}, false, false},
        {"clone with a pidfd refused (EINVAL)", {{SYS_clone, EINVAL, 0, CLONE_PIDFD}}, false, false},
        // A sandbox's filter may answer with any error.
        {"clone with a pidfd refused (EACCES)", {{SYS_clone, EACCES, 0, CLONE_PIDFD}}, false, false},
        {"pidfd_send_signal refused (EPERM)", {{SYS_pidfd_send_signal, EPERM}}, false, false},
        {"pidfd_send_signal refused (ENOSYS)", {{SYS_pidfd_send_signal, ENOSYS}}, false, false},
        {"pidfd_send_signal refused (EACCES)", {{SYS_pidfd_send_signal, EACCES}}, false, false},
        {"group signals through a pidfd refused: before 6.9", {{SYS_pidfd_send_signal, EINVAL, 3, 1u << 2}}, false,
         false},
        {"waitid on a pidfd refused: before 5.4", {{SYS_waitid, EINVAL, 0, 0, P_PIDFD}}},
        {"waitid on a pidfd refused (EACCES)", {{SYS_waitid, EACCES, 0, 0, P_PIDFD}}},
        // The kernel never interrupts a look (WNOHANG): no reason to retry.
        {"waitid on a pidfd refused (EINTR)", {{SYS_waitid, EINTR, 0, 0, P_PIDFD}}},
    };
    struct Scenario {
        const char* name;
        const char* mode;
        bool reaped_by_kernel;
        bool stop;
        CommandRun::Outcome outcome;
        const char* output;
        int status;
    };
    const Scenario scenarios[] = {
        {"answers", "slow", false, false, CommandRun::Exited, "S, 2048 MiB\n", 0},
        {"answers and fails", "fail", false, false, CommandRun::Exited, "Z, 1024 MiB\n", 9},
        // It exits while a child it left holds its output.
        {"reaped by someone else", "linger", true, false, CommandRun::Exited, "L, 1024 MiB\n", -1},
        {"stopped while it and its child hang", "fork", false, true, CommandRun::Interrupted, "", -1},
        {"never stops writing", "flood", false, false, CommandRun::TimedOut, "", -1},
    };
    const bool group_by_pidfd = group_signal_by_pidfd();
    for (const Mechanism& m : mechanisms) {
        for (const Scenario& s : scenarios) {
            SCOPED_TRACE(std::string(m.name) + ", " + s.name);
            auto set_up = [&] {
                ignore_clone_pidfd_for_test(m.no_pidfd);
                return m.refused.empty() || zorv::testing::refuse(m.refused);
            };
            // What the tool left is reached once someone else has reaped the
            // tool only through its pidfd: left alone otherwise.
            bool left_alone = s.reaped_by_kernel && !(m.group_by_pidfd && group_by_pidfd);
            auto r = run_forked(set_up, s.mode, s.reaped_by_kernel, s.stop, std::chrono::seconds(30),
                                std::chrono::seconds(left_alone ? 0 : 10));
            ASSERT_TRUE(r.set_up) << "the run's process could not be set up or did not end";
            EXPECT_EQ(r.outcome, s.outcome);
            EXPECT_EQ(std::string(r.output), s.output);
            EXPECT_EQ(r.status, s.status);
            EXPECT_LT(r.took, s.stop ? 1.0 : 10.0);
            EXPECT_FALSE(r.unreaped);
            EXPECT_EQ(r.still_running, left_alone ? 1 : 0);
        }
    }
}

// The interrupt check can take long (it waits for the interpreter lock while
// another thread holds it). The tool writes more than a few reads take, all
// at once, and ends meanwhile: what it wrote is read whole however late the
// run gets back to it.
TEST(DeviceProbe, WhatTheToolWroteIsReadWholeHoweverSlowTheInterruptCheck) {
    FakeGpuTool tool("burst");  // 39 kB: several reads, less than a pipe holds
    interrupt::set_check([]() noexcept {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // longer than the grace after the tool's end
        return false;
    });
    CommandRun r = run_command({"nvidia-smi", "--query-gpu=name,memory.total", "--format=csv,noheader"},
                               std::chrono::seconds(30));
    interrupt::set_check(nullptr);
    EXPECT_EQ(r.outcome, CommandRun::Exited);
    std::string expected;
    for (int i = 0; i < 1000; ++i) expected += "NVIDIA Burst GPU of a long name, 1 MiB\n";
    EXPECT_EQ(r.output.size(), expected.size());
    EXPECT_TRUE(r.output == expected);
}

// The process's environment with the fake tool in `mode` first on PATH,
// naming what it starts in `pidfile`.
Environment tool_env_naming(const char* mode, const std::filesystem::path& pidfile) {
    FakeGpuTool tool(mode);
    Environment process = Environment::capture();
    std::vector<std::string> entries{"ZORV_FAKE_SMI_PIDFILE=" + pidfile.string()};
    for (const auto& e : process.entries())
        if (!e.starts_with("ZORV_FAKE_SMI_PIDFILE=")) entries.push_back(e);
    return Environment(std::move(entries));
}

// The pids in `pidfile` once it names `count`, waiting up to 30 s; fewer
// when it never did.
std::vector<pid_t> named_in(const std::filesystem::path& pidfile, size_t count) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        std::vector<pid_t> pids;
        std::ifstream in(pidfile);
        for (pid_t p; in >> p;) pids.push_back(p);
        if (pids.size() >= count || std::chrono::steady_clock::now() >= until) return pids;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

const std::vector<std::string> kGpuQuery{"nvidia-smi", "--query-gpu=name,memory.total", "--format=csv,noheader"};

// What the process's exit ends, in a forked child each time (its end is for
// good), whichever way the kernel and the sandbox let it signal: runs in
// several threads, each tool waiting for a child of its own, while the
// threads of the runs are stopped inside them (in the interrupt check, as a
// thread waiting for the interpreter lock at exit is). Every tool and child
// end without their runs; the runs, once let go, time out at once and reap
// their tools, and a run that begins afterwards starts nothing.
TEST(DeviceProbe, TheExitEndsTheGroupOfEveryRunningTool) {
    using zorv::testing::Refusal;
    struct Mechanism {
        const char* name;
        std::vector<Refusal> refused;
        bool no_pidfd = false;
    };
    const Mechanism mechanisms[] = {
        {"every pidfd call", {}},
        {"no pidfd: a kernel before 5.2", {}, true},
        {"pidfd_send_signal refused", {{SYS_pidfd_send_signal, EPERM}}},
        {"group signals through a pidfd refused: before 6.9", {{SYS_pidfd_send_signal, EINVAL, 3, 1u << 2}}},
        {"waitid on a pidfd refused: before 5.4", {{SYS_waitid, EINVAL, 0, 0, P_PIDFD}}},
    };
    constexpr int kRuns = 3;
    struct Report {
        bool set_up, all_named, all_stopped;
        int still_running;  // of the tools and their children, once the exit's end had time to work
        CommandRun::Outcome outcomes[kRuns];
        double took;  // from letting the runs go to the last one's return
        CommandRun::Outcome late;
        bool late_named, unreaped;
    };
    // The runs' threads stop in the check once `stop` is set, until `go`.
    static std::atomic<bool> stop, go;
    static std::atomic<int> stopped;
    for (const Mechanism& m : mechanisms) {
        SCOPED_TRACE(m.name);
        void* shared = ::mmap(nullptr, sizeof(Report), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        auto* report = new (shared) Report{};
        zorv::testing::TempDir dir;
        int status = exit_status_forked([&] {
            ignore_clone_pidfd_for_test(m.no_pidfd);
            if (!m.refused.empty() && !zorv::testing::refuse(m.refused)) return 2;
            report->set_up = true;
            stop = go = false;
            stopped = 0;
            interrupt::set_check([]() noexcept {
                if (!stop) return false;
                ++stopped;
                auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!go && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return false;
            });
            std::vector<Environment> envs;
            for (int i = 0; i < kRuns; ++i) envs.push_back(tool_env_naming("fork", dir / std::to_string(i)));
            std::vector<std::thread> runs;
            for (int i = 0; i < kRuns; ++i)
                runs.emplace_back([&, i] {
                    report->outcomes[i] = run_command(kGpuQuery, std::chrono::seconds(60), &envs[i]).outcome;
                });
            std::vector<pid_t> pids;
            report->all_named = true;
            for (int i = 0; i < kRuns; ++i) {
                auto named = named_in(dir / std::to_string(i), 2);
                report->all_named = report->all_named && named.size() == 2;
                pids.insert(pids.end(), named.begin(), named.end());
            }
            stop = true;
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (stopped < kRuns && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            report->all_stopped = stopped == kRuns;
            end_tools_at_exit();
            until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (pid_t p : pids) {
                while (still_runs(p) && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                report->still_running += still_runs(p);
            }
            auto let_go = std::chrono::steady_clock::now();
            go = true;
            for (auto& t : runs) t.join();
            report->took = std::chrono::duration<double>(std::chrono::steady_clock::now() - let_go).count();
            interrupt::set_check(nullptr);
            for (pid_t p : pids)
                if (still_runs(p)) ::kill(p, SIGKILL);
            Environment late = tool_env_naming("hang", dir / "late");
            report->late = run_command(kGpuQuery, std::chrono::seconds(60), &late).outcome;
            report->late_named = std::filesystem::exists(dir / "late");
            siginfo_t info{};
            report->unreaped = !(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD);
            return 0;
        }, std::chrono::seconds(180));
        Report got = *report;
        ::munmap(shared, sizeof(Report));
        ASSERT_EQ(status, 0) << "the runs' process could not be set up (2) or did not end (-1)";
        EXPECT_TRUE(got.all_named) << "a tool never named itself and its child";
        EXPECT_TRUE(got.all_stopped) << "a run's thread never reached the check";
        EXPECT_EQ(got.still_running, 0) << "a tool or its child outlived the exit's end";
        for (auto outcome : got.outcomes) EXPECT_EQ(outcome, CommandRun::TimedOut);
        EXPECT_LT(got.took, 10.0);  // far below the runs' 60 s limit
        EXPECT_EQ(got.late, CommandRun::NotStarted);
        EXPECT_FALSE(got.late_named) << "a tool started after the exit's end";
        EXPECT_FALSE(got.unreaped);
    }
}

// A forked child inherits the record of its parent's running tools, and the
// pidfds, but did not start those tools: its exit leaves them running.
TEST(DeviceProbe, AForkedChildsExitLeavesItsParentsToolsAlone) {
    zorv::testing::TempDir dir;
    Environment env = tool_env_naming("hang", dir / "pids");
    CommandRun r;
    std::thread run([&] { r = run_command(kGpuQuery, std::chrono::seconds(3), &env); });
    ASSERT_EQ(named_in(dir / "pids", 1).size(), 1u) << "the tool never named itself";
    int status = exit_status_forked([] {
        end_tools_at_exit();
        return 0;
    }, std::chrono::seconds(30));
    run.join();
    EXPECT_EQ(status, 0);
    // Killed, the tool would have ended the run before its limit.
    EXPECT_EQ(r.outcome, CommandRun::TimedOut);
    // This process is not exiting: its tools still start.
    Environment answers = tool_env_naming("ok", dir / "answers");
    EXPECT_EQ(run_command(kGpuQuery, std::chrono::seconds(10), &answers).outcome, CommandRun::Exited);
}

// A tool that cannot be executed: nothing runs and no child is left to reap,
// also where waitid on a pidfd is refused (then by its pid).
TEST(DeviceProbe, ToolThatCannotBeExecutedStartsNothing) {
    zorv::testing::TempDir dir;
    std::ofstream(dir / "nvidia-smi") << "neither a script nor a program\n";
    std::filesystem::permissions(dir / "nvidia-smi", std::filesystem::perms::owner_all);
    Environment env({"PATH=" + dir.path().string()});
    CommandRun r = run_command({"nvidia-smi"}, std::chrono::seconds(10), &env);
    EXPECT_EQ(r.outcome, CommandRun::NotStarted);
    siginfo_t info{};
    int rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    EXPECT_TRUE((rc < 0 && errno == ECHILD) || info.si_pid == 0) << "a child waits to be reaped: " << info.si_pid;

    enum { Clean, NotSetUp = 2, Started, Unreaped };
    for (int error : {EACCES, EINTR}) {
        SCOPED_TRACE(strerrorname_np(error));
        int status = exit_status_forked([&] {
            if (!zorv::testing::refuse({{SYS_waitid, error, 0, 0, P_PIDFD}})) return int(NotSetUp);
            if (run_command({"nvidia-smi"}, std::chrono::seconds(10), &env).outcome != CommandRun::NotStarted)
                return int(Started);
            siginfo_t info{};
            return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD ? int(Clean)
                                                                                                 : int(Unreaped);
        }, std::chrono::seconds(30));
        EXPECT_EQ(status, Clean) << "2: not set up, 3: started, 4: a child left unreaped, -1: did not end";
    }
}

TEST(DeviceProbe, GpuListIsCappedWithAWarning) {
    struct Case {
        const char* lines;
        size_t gpus;
        bool warned;
    };
    const Case cases[] = {{"1024", 1024, false}, {"1025", 1024, true}, {"200000", 1024, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        std::mutex mu;
        std::vector<std::string> warnings;
        facade::set_sink([&](facade::Level l, std::string_view t, std::string_view m) {
            std::lock_guard g(mu);
            if (l == facade::Level::Warn) warnings.push_back(std::string(t) + " " + std::string(m));
        }, facade::Level::Debug);
        ::setenv("ZORV_FAKE_SMI_LINES", c.lines, 1);
        FakeGpuTool tool("many");
        ProbeEnv env;
        env.root = tree("machine");
        auto found = probe_ok(env);
        ::unsetenv("ZORV_FAKE_SMI_LINES");
        facade::set_sink({}, facade::Level::Off);
        size_t gpus = 0;
        for (const auto& p : found) gpus += p.device.device_type == DeviceType::GPU;
        EXPECT_EQ(gpus, c.gpus);
        EXPECT_NE(by_name(found, "GPU-1024-G"), nullptr);
        EXPECT_EQ(by_name(found, "GPU-1025-G"), nullptr);
        if (c.warned) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0], "zorv::device::controller nvidia-smi listed more than 1024 GPUs; only the first "
                                   "1024 are registered");
        } else {
            EXPECT_TRUE(warnings.empty());
        }
    }
}

TEST(DeviceProbe, MissingGpuToolMeansNoGpusQuietly) {
    ProbeEnv env;
    env.root = tree("machine");
    CommandRun r = run_command({"zorv-no-such-tool-anywhere"}, std::chrono::seconds(1));
    EXPECT_EQ(r.outcome, CommandRun::NotStarted);
    const char* old = std::getenv("PATH");
    std::string saved = old ? old : "";
    ::setenv("PATH", "/nonexistent", 1);
    auto found = probe_ok(env);
    ::setenv("PATH", saved.c_str(), 1);
    for (const auto& p : found) EXPECT_NE(p.device.device_type, DeviceType::GPU);
}

TEST(DeviceProbe, TextRules) {
    EXPECT_EQ(parse_whole("+42"), 42u);
    EXPECT_EQ(parse_whole("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "+", "-1", "18446744073709551616", " 1", "1 ", "++1", "0x1"})
        EXPECT_EQ(parse_whole(bad), std::nullopt) << bad;
    EXPECT_EQ(parse_real("+1.5"), 1.5);
    EXPECT_EQ(parse_real("-1"), -1.0);
    EXPECT_EQ(parse_real("1e3"), 1000.0);
    EXPECT_TRUE(std::isnan(*parse_real("NaN")));
    for (const char* bad : {"", "+-1", "nan(1)", "0x10", "1e400", "1,5", "abc"})
        EXPECT_EQ(parse_real(bad), std::nullopt) << bad;
    EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one replacement
    EXPECT_EQ(utf8_lossy("\xE2\x82\xAC"), "\xE2\x82\xAC");
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

}  // namespace
}  // namespace zorv::device
