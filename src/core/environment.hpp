// A copy of the process environment.
//
// The C library reallocates its `environ` array when a variable is added, so
// a thread walking it (getenv included) while another sets one reads freed
// memory. Capture where no other thread can change the environment (in the
// extension: with the interpreter lock held, since Python changes it under
// that lock), then read the copy anywhere, on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

class Environment {
public:
    // Empty: no variables.
    Environment() = default;
    // These "NAME=value" entries, in this order.
    explicit Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {}

    // The variables whose names start with `prefix` (every one for an empty
    // prefix), "NAME=value", in the order the process lists them.
    static Environment capture(std::string_view prefix = {});

    const std::vector<std::string>& entries() const { return entries_; }

    // The value of the first variable of that name, as getenv finds it;
    // none for the empty name.
    std::optional<std::string_view> get(std::string_view name) const;

    // A NULL-terminated array for spawning a child, pointing into this copy:
    // valid while it lives unchanged.
    std::vector<char*> envp() const;

private:
    std::vector<std::string> entries_;
};

}  // namespace zorv
