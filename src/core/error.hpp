// The one error type of zorv. Every fallible operation returns Result<T>.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/enum_count.hpp"

namespace zorv {

// Variant order is part of the Python surface (class order, predicates).
enum class ErrorKind : int {
    Io, Serde, Config, Hook, Prometheus, ServiceMesh, InvalidState, InvalidInput,
    SecurityViolation, DeviceNotFound, DeviceAllocationFailed, AllocationNotFound,
    ModuleNotFound, ModuleInitFailed, ModuleStartFailed, ModuleShutdownFailed,
    CircularDependency, MissingDependency, Other, ExternalError, PoolError, DeviceError,
    RedisError, HttpClientError, TomlError, YamlError, Queue,
};
inline constexpr int kErrorKindCount = 27;
static_assert(enumerator_count_is<ErrorKind, kErrorKindCount>, "kErrorKindCount must count the ErrorKind variants");

// Static description of one variant.
struct ErrorVariantInfo {
    const char* name;                 // "Io"
    const char* field_names[2];       // {"_0"} for one-text variants
    int field_count;                  // texts (CircularDependency: 1 list)
    bool unnamed;                     // one unnamed text
    const char* display_prefix;       // "IO error: "
    const char* display_middle;       // between the two fields, when two
};
const ErrorVariantInfo& error_info(ErrorKind k);

class Error {
public:
    // One- and two-text variants.
    Error(ErrorKind k, std::string a, std::string b = {});
    // CircularDependency.
    explicit Error(std::vector<std::string> modules);

    static Error io(std::string m) { return {ErrorKind::Io, std::move(m)}; }
    static Error serde(std::string m) { return {ErrorKind::Serde, std::move(m)}; }
    static Error config(std::string m) { return {ErrorKind::Config, std::move(m)}; }
    static Error hook(std::string m) { return {ErrorKind::Hook, std::move(m)}; }
    static Error invalid_state(std::string m) { return {ErrorKind::InvalidState, std::move(m)}; }
    static Error invalid_input(std::string m) { return {ErrorKind::InvalidInput, std::move(m)}; }
    static Error other(std::string m) { return {ErrorKind::Other, std::move(m)}; }
    static Error redis(std::string m) { return {ErrorKind::RedisError, std::move(m)}; }
    static Error toml(std::string m) { return {ErrorKind::TomlError, std::move(m)}; }
    static Error yaml(std::string m) { return {ErrorKind::YamlError, std::move(m)}; }
    static Error queue(std::string m) { return {ErrorKind::Queue, std::move(m)}; }
    static Error missing_dependency(std::string module, std::string dep) {
        return {ErrorKind::MissingDependency, std::move(module), std::move(dep)};
    }
    static Error circular_dependency(std::vector<std::string> modules) {
        return Error(std::move(modules));
    }
    // Conversions from library errors keep the library's text whole.
    static Error from_json(std::string_view what) { return serde(std::string(what)); }
    static Error from_redis(std::string_view what) { return redis(std::string(what)); }

    ErrorKind kind() const { return kind_; }
    // Text field i (0 or 1); the unnamed text of a one-text variant is field 0.
    const std::string& field(int i) const { return i == 0 ? a_ : b_; }
    const std::vector<std::string>& modules() const { return modules_; }

    std::string display() const;  // the text every consumer shows
    std::string debug() const;    // Rust-like debug form, for repr()

    friend bool operator==(const Error&, const Error&) = default;

private:
    ErrorKind kind_;
    std::string a_, b_;
    std::vector<std::string> modules_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Early return of a failed std::expected: ZORV_TRY in functions,
// ZORV_CO_TRY in coroutines. The expression is evaluated once and not
// copied; on failure its error is moved out.
#define ZORV_TRY(expr)                                                          \
    do {                                                                        \
        if (auto&& zorv_try_ = (expr); !zorv_try_)                                \
            return std::unexpected(std::move(zorv_try_.error()));               \
    } while (0)

#define ZORV_CO_TRY(expr)                                                       \
    do {                                                                        \
        if (auto&& zorv_try_ = (expr); !zorv_try_)                                \
            co_return std::unexpected(std::move(zorv_try_.error()));            \
    } while (0)

// The text of an operating-system error number as I/O errors show it:
// "No such file or directory (os error 2)".
std::string os_error_text(int err);
// The system's description alone, untranslated: strerror reads LANGUAGE from
// the environment under a non-C message locale, and this runs without the
// interpreter lock.
std::string os_error_description(int err);

// Quoted literal as the debug form writes it.
std::string debug_quote(std::string_view text);

}  // namespace zorv
