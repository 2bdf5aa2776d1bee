// The hardware probe: processors, NVIDIA GPUs, memory, block devices and
// network links of a Linux machine, read under an injectable root directory.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/environment.hpp"
#include "core/error.hpp"
#include "device/device.hpp"

namespace zorv::device {

struct CommandRun {
    // Exited also covers a tool that ended while something it started still
    // held its output: that is killed after a short grace. TimedOut also
    // covers a tool that the process's exit stopped (end_tools_at_exit).
    enum Outcome { NotStarted, Exited, TimedOut, Interrupted } outcome = NotStarted;
    // The code it exited with, or 128 + the signal that ended it; -1 when
    // unknown (someone else reaped it).
    int exit_status = -1;
    std::string output;  // standard output
};

// Runs `argv` (argv[0] looked up on the PATH of `env`) with stdin and stderr
// on /dev/null and `env` as its environment, in a process group of its own;
// stops at `limit` or when the caller is interrupted (interrupt::requested).
// However it ends, the group is killed and the tool reaped before this
// returns. Should the calling thread end first (this process exiting in any
// way), the kernel kills the tool; what the tool started is left, unless
// the exit called end_tools_at_exit.
// A tool that someone else reaped (SIGCHLD ignored, a handler waiting for
// any child) has ended: its output counts, its status is unknown; its group
// is then reached only where the kernel signals groups through a pidfd.
// Where pidfds are missing or refused, the tool is managed by its pid. What
// the tool wrote before it ended is read whole. Without `env` the process
// environment is captured at the call, which is sound only where no other
// thread can change it.
CommandRun run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                       const Environment* env = nullptr);

// For the process's exit, where threads still inside a run may never come
// back to end their tools: kills the process group of every tool that runs
// of this process have running, as a stopped run does, and from then on
// starts none (a run finds no tool). A run it stopped times out. Takes no
// lock: safe while other threads are anywhere in a run, or stopped there
// for good; it waits only for a tool that is being started, briefly. A
// forked child's own exit leaves its parent's tools alone. A process killed
// outright (SIGKILL, _exit) cannot call it.
void end_tools_at_exit() noexcept;

// For tests: tools start as on a kernel before 5.2, which ignores the clone
// flag asking for a pidfd.
void ignore_clone_pidfd_for_test(bool ignore);

using CommandRunner = std::function<CommandRun(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                               const Environment* env)>;

struct ProbeEnv {
    std::filesystem::path root = "/";
    CommandRunner run = [](const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                           const Environment* env) { return run_command(argv, limit, env); };
};

struct ProbedDevice {
    Device device;
    std::string location;
};

// Each step appends what it found. The processor step fails without a
// readable /proc/cpuinfo, and then nothing else is probed; the GPU step fails
// only when the caller was interrupted while the tool ran. The GPU tool runs
// in `tool_env` (none: the process environment at the run).
Result<> probe_cpu(const ProbeEnv& env, std::vector<ProbedDevice>& out);
Result<> probe_gpu(const ProbeEnv& env, std::chrono::milliseconds limit, std::vector<ProbedDevice>& out,
                   const Environment* tool_env = nullptr);
void probe_memory(const ProbeEnv& env, std::vector<ProbedDevice>& out);
void probe_storage(const ProbeEnv& env, std::vector<ProbedDevice>& out);
void probe_network(const ProbeEnv& env, std::vector<ProbedDevice>& out);

// All five steps in order. The configuration bounds the GPU tool's run time.
// Fails when cpuinfo cannot be read or the caller was interrupted.
Result<std::vector<ProbedDevice>> probe_hardware(const ProbeEnv& env, const ControlConfig& config,
                                                 const Environment* tool_env = nullptr);

// Parsing rules of the probe, shared with its tests.
std::optional<uint64_t> parse_whole(std::string_view s);  // digits, optional leading '+'
std::optional<double> parse_real(std::string_view s);     // decimal float syntax, "inf", "NaN"
std::string utf8_lossy(std::string_view bytes);             // invalid sequences become U+FFFD

}  // namespace zorv::device
