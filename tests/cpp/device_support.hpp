// Shared helpers of the device tests: fixture trees and running coroutines.
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/async.hpp"
#include "device/controller.hpp"

namespace zorv::device::testing {

inline std::filesystem::path fixtures() {
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "device";
}

inline std::filesystem::path tree(const std::string& name) { return fixtures() / name; }

// Position (from 1) of `name` among the entries of `dir` in readdir order.
inline int entry_number(const std::filesystem::path& dir, const std::string& name) {
    DIR* d = ::opendir(dir.c_str());
    int n = 0, found = 0;
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        std::string s = e->d_name;
        if (s == "." || s == "..") continue;
        ++n;
        if (s == name) found = n;
    }
    if (d) ::closedir(d);
    return found;
}

template <class T>
T run(Async<T> op) { return run_blocking(std::move(op)); }

// PATH with the fake GPU tool first, restored afterwards.
class FakeGpuTool {
public:
    explicit FakeGpuTool(const char* mode) : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", ((fixtures() / "bin").string() + ":" + old_path_).c_str(), 1);
        ::setenv("ZORV_FAKE_SMI", mode, 1);
    }
    ~FakeGpuTool() {
        ::setenv("PATH", old_path_.c_str(), 1);
        ::unsetenv("ZORV_FAKE_SMI");
    }

private:
    std::string old_path_;
};

// A probe over a fixture tree that finds no GPU tool at all.
inline ProbeEnv tree_env(const std::filesystem::path& root) {
    ProbeEnv env;
    env.root = root;
    env.run = [](const std::vector<std::string>&, std::chrono::milliseconds, const Environment*) { return CommandRun{}; };
    return env;
}

// Registers a device in the given status with the given capabilities.
inline std::string add(Controller& c, const std::string& name, DeviceType type, DeviceStatus status,
                       Capabilities caps = {}) {
    Device d(name, type);
    d.status = status;
    d.capabilities = std::move(caps);
    std::string id = d.id;
    run(c.add_device(std::move(d), "test"));
    return id;
}

}  // namespace zorv::device::testing
