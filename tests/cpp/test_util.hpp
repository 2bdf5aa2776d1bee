// Small helpers shared by the file-system and logger tests.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <unistd.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace zorv::testing {

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
public:
    // Throws, naming the directory, when TMPDIR is missing or not writable.
    TempDir() {
        std::error_code ec;
        auto root = std::filesystem::temp_directory_path(ec);
        if (ec) {  // libstdc++ 12 names no directory in its own error
            const char* env = ::getenv("TMPDIR");
            throw std::system_error(ec, std::string("no temporary directory (TMPDIR=") + (env ? env : "") + ")");
        }
        const std::string tmpl = (root / "zorv-test-XXXXXX").string();
        std::string name = tmpl;
        if (!::mkdtemp(name.data()))
            throw std::system_error(errno, std::generic_category(), "cannot make a temporary directory " + tmpl);
        path_ = name;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

inline size_t thread_count() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// The thread count once it has come down to `expected`: a joined thread can
// linger in /proc for a moment on a loaded machine.
inline size_t settled_thread_count(size_t expected) {
    size_t n = thread_count();
    for (int i = 0; i < 200 && n > expected; ++i) {
        ::usleep(10'000);
        n = thread_count();
    }
    return n;
}

}  // namespace zorv::testing
