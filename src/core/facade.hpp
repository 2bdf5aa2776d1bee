// Process-wide logging facade for the components. No sink is installed and the
// level filter is off by default, so records are dropped before formatting.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace zorv::facade {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4 };

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

namespace detail {
extern std::atomic<int> max_level;
void dispatch(Level level, std::string_view target, std::string_view message);
}  // namespace detail

inline bool enabled(Level level) {
    return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// Installs a sink and its level filter; an empty sink turns the facade off.
void set_sink(Sink sink, Level max_level);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (!enabled(level)) return;
    detail::dispatch(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { log(Level::Error, t, f, std::forward<Args>(a)...); }
template <class... Args>
void warn(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { log(Level::Warn, t, f, std::forward<Args>(a)...); }
template <class... Args>
void info(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { log(Level::Info, t, f, std::forward<Args>(a)...); }
template <class... Args>
void debug(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { log(Level::Debug, t, f, std::forward<Args>(a)...); }

}  // namespace zorv::facade
