// The file-system service: the project root, the application data root with
// its category directories, atomic writes and the file operations offered to
// Python. A plain value, copied freely; nothing here takes a lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace zorv {

// The five category directories under the application data root.
inline constexpr std::string_view kFsCategories[] = {"logs", "reports", "observability", "cache", "tmp"};
bool is_fs_category(std::string_view category);

// Lexical path helpers with the usual Unix component rules: empty and "."
// components (other than a leading ".") do not count, a trailing separator
// does not matter.
namespace path_rules {
// The last component when it is a name; none for "", "/", ".", or a path
// ending in "..".
std::optional<std::string> file_name(std::string_view path);
// Everything but the last component; none for "" and "/"; "" for a bare name.
std::optional<std::string> parent(std::string_view path);
// Joins like a shell: an absolute `rel` replaces `base`.
std::string join(std::string_view base, std::string_view rel);
// True when `rel` is relative and its ".." components never climb above
// its starting directory.
bool stays_inside(std::string_view rel);
}  // namespace path_rules

class FileSystem {
public:
    using Path = std::filesystem::path;

    FileSystem() = default;
    // The application data root is `project_root` joined with ".zov".
    explicit FileSystem(Path project_root);
    FileSystem(Path project_root, Path app_data_root);

    // Project root = the current directory.
    static Result<FileSystem> new_auto_root();

    const Path& project_root() const { return project_root_; }
    const Path& app_data_root() const { return app_data_root_; }
    void set_app_data_root(Path p) { app_data_root_ = std::move(p); }

    // Directories, created with their parents on the way; a failure to create
    // them is not reported here (the later write reports it).
    Path app_dir() const;
    Path category_dir(std::string_view category) const;
    Path logs_dir() const { return category_dir("logs"); }
    Path reports_dir() const { return category_dir("reports"); }
    Path observability_dir() const { return category_dir("observability"); }
    Path cache_dir() const { return category_dir("cache"); }
    Path temp_dir() const { return category_dir("tmp"); }

    // `path_or_name` joined under the category's directory (the application
    // data root for an unknown category), its parent created. Fails with
    // InvalidInput for an absolute path or ".." climbing out.
    Result<Path> ensure_category_path(std::string_view category, std::string_view path_or_name) const;
    // Only the final name of `path_or_name`, directly in the category's
    // directory (the directory followed by a separator when there is none).
    // Fails with InvalidInput, as ensure_category_path does, when a symbolic
    // link there leads out of the directory.
    Result<Path> normalize_under_category(std::string_view category, std::string_view path_or_name) const;

    // Creates the directory with its parents; "" and existing directories
    // succeed.
    static Result<Path> safe_mkdir(const Path& path);
    // Creates the path's parent; a path without one gives the project root.
    Result<Path> ensure_parent_dir(const Path& path) const;

    bool exists(const Path& path) const;
    Result<std::string> read_text(const Path& path) const;

    // Replaces the target through a temporary file of its own in the same
    // directory: written, synced, renamed over the target, directory synced.
    Result<void> atomic_write_text(const Path& path, std::string_view text) const;
    Result<void> atomic_write_bytes(const Path& path, std::string_view bytes) const;
    // Pretty-printed JSON through atomic_write_text.
    Result<void> write_json(const Path& path, const nlohmann::json& value) const;
    Result<void> write_json(const Path& path, const nlohmann::ordered_json& value) const;

    Result<void> append_text(const Path& path, std::string_view text) const;
    Result<void> copy_file(const Path& from, const Path& to) const;
    // Both succeed when the path does not exist.
    Result<void> remove_file(const Path& path) const;
    Result<void> remove_dir_all(const Path& path) const;

private:
    Result<void> atomic_write(const Path& path, std::string_view data, std::string_view label) const;

    Path project_root_;
    Path app_data_root_ = ".zov";
};

}  // namespace zorv
