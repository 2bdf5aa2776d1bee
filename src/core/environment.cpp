/*
 * Snapshots environment entries into owned strings, then answers lookups and builds a child's envp
 * from that copy without reading environ again.
 */
#include "core/environment.hpp"

#include <unistd.h>  // environ (a GNU extension there)

#include <cstring>

namespace zorv {

Environment Environment::capture(std::string_view prefix) {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        // The prefix is compared against the start of the whole "NAME=value" text.
        if (prefix.empty() || std::strncmp(*e, prefix.data(), prefix.size()) == 0) env.entries_.emplace_back(*e);
    }
    return env;
}

std::optional<std::string_view> Environment::get(std::string_view name) const {
    if (name.empty()) return std::nullopt;
    for (const std::string& e : entries_) {
        std::string_view entry(e);
        // The '=' check right after the name keeps "PATH" from matching "PATHX=...".
        if (entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name))
            return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

std::vector<char*> Environment::envp() const {
    std::vector<char*> out;
    out.reserve(entries_.size() + 1);
    // The pointers address the strings in entries_, so they stay valid only while those strings
    // are unchanged.
    for (const std::string& e : entries_) out.push_back(const_cast<char*>(e.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace zorv
