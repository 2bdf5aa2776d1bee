#include "config/manager.hpp"

#include <cerrno>
#include <system_error>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "config/flatten.hpp"
#include "config/text.hpp"
#include "core/text.hpp"

extern char** environ;

namespace zorv {
namespace {

// Whole file, or the error number.
std::expected<std::string, int> read_whole(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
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

void load_environment(Config& map) {
    for (char** env = environ; env && *env; ++env) {
        std::string_view entry(*env);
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
    auto text = read_whole(path);
    if (!text) return fail(Error::io(os_error_text(text.error())));
    if (!text::valid_utf8(*text)) return fail(Error::io("stream did not contain valid UTF-8"));

    const std::string ext = extension_of(path);
    std::expected<void, std::string> read;
    ErrorKind kind;
    if (ext == "json") {
        read = flatten_json_text(*text, map);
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

ConfigManager ConfigManager::new_default() {
    ConfigManager m;
    m.add_default_file_sources();
    m.add_environment_source();
    (void)m.load();
    return m;
}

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

Result<void> ConfigManager::load() {
    Config fresh;
    for (const ConfigSource& src : sources_) {
        if (src.kind == ConfigSource::Kind::Environment) {
            load_environment(fresh);
        } else if (auto r = load_file(src.path, fresh); !r) {
            return r;
        }
    }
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
