#include "config/manager.hpp"

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "config/flatten.hpp"
#include "config/flatten_json.hpp"
#include "config/text.hpp"
#include "core/text.hpp"

namespace zorv {
namespace {

// Past this a configuration file is refused rather than read whole.
constexpr size_t kMaxConfigFileBytes = size_t{64} << 20;

// One buffer per thread for the file being read, kept for the next load
// unless it grew large: its pages are then already there.
constexpr size_t kKeepReadBuffer = size_t{16} << 20;

struct ReadBuffer {
    std::unique_ptr<char[]> data;
    size_t capacity = 0;

    void fit(size_t n) {
        if (n > capacity) {
            data.reset();  // before the new one: never both at once
            capacity = 0;
            data.reset(new char[std::max<size_t>(n, 4096)]);
            capacity = std::max<size_t>(n, 4096);
        }
    }
    // A large file's buffer is not kept.
    void trim() {
        if (capacity > kKeepReadBuffer) {
            data.reset();
            capacity = 0;
        }
    }
    void grow(size_t n, size_t keep) {
        std::unique_ptr<char[]> bigger(new char[n]);
        std::memcpy(bigger.get(), data.get(), keep);
        data = std::move(bigger);
        capacity = n;
    }
};

ReadBuffer& read_buffer() {
    thread_local ReadBuffer buffer;
    return buffer;
}

// The whole of a regular file, in this thread's read buffer (valid until the
// next read). Never blocks: a FIFO without a writer opens at
// once with O_NONBLOCK, and the opened descriptor, not the name, is checked.
Result<std::string_view> read_config_file(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(Error::io(os_error_text(errno)));
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(Error::io(os_error_text(errno)));
    if (S_ISDIR(st.st_mode)) return fail(Error::io(os_error_text(EISDIR)));
    if (!S_ISREG(st.st_mode)) return fail(Error::io(path.native() + ": not a regular file"));
    auto too_large = [&] {
        return fail(Error::io(path.native() + ": larger than " + std::to_string(kMaxConfigFileBytes) + " bytes"));
    };
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxConfigFileBytes) return too_large();
    // The size is a hint: the file may grow or shrink while it is read.
    // Room past the end for the JSON reader's padding, and one byte to see
    // the end of the file without growing.
    ReadBuffer& buf = read_buffer();
    buf.fit(static_cast<size_t>(st.st_size) + 1 + kJsonPadding);
    size_t used = 0;
    for (;;) {
        if (used == buf.capacity) {
            if (buf.capacity > kMaxConfigFileBytes) return too_large();
            buf.grow(std::min(buf.capacity * 2, kMaxConfigFileBytes + 1), used);
        }
        ssize_t n = ::read(fd, buf.data.get() + used, buf.capacity - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::io(os_error_text(errno)));
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    return std::string_view(buf.data.get(), used);
}

// Whether `text`, read by read_config_file, has the JSON reader's padding
// after it (a file that grew while read may have filled the buffer).
bool padded(std::string_view text) {
    ReadBuffer& buf = read_buffer();
    if (text.data() != buf.data.get() || buf.capacity - text.size() < kJsonPadding) return false;
    std::memset(buf.data.get() + text.size(), 0, kJsonPadding);
    return true;
}

std::atomic<BlockingRegion> blocking_region{nullptr};

template <class F>
void run_blocking(F&& work) {
    BlockingRegion region = blocking_region.load(std::memory_order_acquire);
    if (!region) return work();
    region([](void* f) { (*static_cast<F*>(f))(); }, &work);
}

// The lower-cased part after the last "." of the file name; none for a name
// without a dot or with only a leading one.
std::string extension_of(const std::filesystem::path& path) {
    const std::string& native = path.native();
    std::string_view name = native;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
    std::string ext(name.substr(dot + 1));
    if (!text::valid_utf8(ext)) return {};
    for (char& c : ext) c = text::ascii_lower(c);
    return ext;
}

}  // namespace

std::optional<std::string> environment_key(std::string_view name) {
    if (!name.starts_with("ZORV_")) return std::nullopt;
    std::string_view rest = name.substr(5);
    std::string key;
    key.reserve(rest.size());
    size_t i = 0;
    while (i < rest.size()) {
        if (rest[i] == '_' && i + 1 < rest.size() && rest[i + 1] == '_') {
            key += '.';
            i += 2;
        } else {
            key += text::ascii_lower(rest[i]);
            ++i;
        }
    }
    if (key.empty()) return std::nullopt;
    return key;
}

void load_environment(const Environment& env, Config& map) {
    for (const std::string& e : env.entries()) {
        std::string_view entry(e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
        // Names or values that are not UTF-8 text are left out.
        if (!name.starts_with("ZORV_") || !text::valid_utf8(name) || !text::valid_utf8(value))
            continue;
        if (auto key = environment_key(name)) map.set(std::move(*key), std::string(value));
    }
}

Result<void> load_file(const std::filesystem::path& path, Config& map) {
    // The shortened path would name another file.
    if (text::has_nul(path.native())) return fail(Error::invalid_input(std::string(text::kEmbeddedNul)));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};  // absent: skipped
    struct Trim {
        ~Trim() { read_buffer().trim(); }
    } trim;
    auto text = read_config_file(path);
    if (!text) return fail(std::move(text.error()));
    if (!simdjson::validate_utf8(text->data(), text->size()))
        return fail(Error::io("stream did not contain valid UTF-8"));

    const std::string ext = extension_of(path);
    std::expected<void, std::string> read;
    ErrorKind kind;
    if (ext == "json") {
        read = padded(*text) ? flatten_json_padded(*text, map) : flatten_json_text(*text, map);
        kind = ErrorKind::Serde;
    } else if (ext == "yaml" || ext == "yml") {
        read = flatten_yaml_text(*text, map);
        kind = ErrorKind::YamlError;
    } else if (ext == "toml") {
        read = flatten_toml_text(*text, map);
        kind = ErrorKind::TomlError;
    } else {
        return {};
    }
    // A broken file is refused rather than skipped: its settings would be lost
    // without a trace.
    if (!read) return fail(Error(kind, path.native() + ": " + read.error()));
    return {};
}

ConfigManager::ConfigManager() : current_(std::make_shared<RwLock<Config>>()) {}

ConfigManager ConfigManager::new_default(const Environment& env) {
    ConfigManager m;
    m.add_default_file_sources();
    m.add_environment_source();
    (void)m.load(env);
    return m;
}

ConfigManager ConfigManager::new_default() { return new_default(Environment::capture(kEnvironmentPrefix)); }

void ConfigManager::add_default_file_sources() {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return;
    for (const char* name : {"zov.yaml", "zov.yml", "zov.toml", "zov.json"}) add_file_source(cwd / "config" / name);
}

void ConfigManager::add_file_source(std::filesystem::path path) {
    sources_.push_back(ConfigSource::file(std::move(path)));
}

void ConfigManager::add_environment_source() { sources_.push_back(ConfigSource::environment()); }

void set_blocking_region(BlockingRegion region) { blocking_region.store(region, std::memory_order_release); }

Result<void> ConfigManager::load() { return load(Environment::capture(kEnvironmentPrefix)); }

Result<void> ConfigManager::load(const Environment& env) {
    Config fresh;
    Result<void> read;
    run_blocking([&] {
        for (const ConfigSource& src : sources_) {
            if (src.kind == ConfigSource::Kind::Environment) {
                load_environment(env, fresh);
            } else if (read = load_file(src.path, fresh); !read) {
                return;
            }
        }
    });
    if (!read) return read;
    auto guard = current_->write_safe("config");
    // Only an exception thrown under the write lock poisons it, and the swap
    // cannot throw: this is a broken invariant, not an operating condition.
    if (!guard) throw std::logic_error("Failed to lock config for writing");
    (*guard)->swap(fresh);
    return {};
}

Config ConfigManager::config() const {
    auto guard = current_->read_safe("config");
    if (!guard) throw std::logic_error("Failed to lock config for reading");
    return **guard;
}

std::optional<std::string> ConfigManager::get(std::string_view key) const {
    auto guard = current_->read_safe("config");
    if (!guard) throw std::logic_error("Failed to lock config for reading");
    return (*guard)->get(key);
}

}  // namespace zorv
