// ZORVFileSystem.
#include <nlohmann/json.hpp>

#include "fs/file_system.hpp"
#include "core/json_text.hpp"
#include "py/bytes.hpp"
#include "py/classes.hpp"
#include "py/fs/path_arg.hpp"
#include "py/result.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {
namespace {

using Path = FileSystem::Path;

// Raw bytes from a bytes-like object or a sequence of ints 0..255.
struct ByteData {
    // Held in a std::string, so every byte, NUL included, is kept and the length comes from the
    // size, not a terminator.
    std::string bytes;
};

}  // namespace

// bytes and bytearray are copied as they are. A str is refused although it is a sequence; any
// other sequence is read item by item, each item converted as a uint8_t, so [0, 127, 255] gives
// three bytes.
template <>
struct Conv<ByteData> {
    static ByteData from(PyObject* o, const What& what) {
        if (PyBytes_Check(o))
            return {std::string(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)))};
        if (PyByteArray_Check(o))
            return {std::string(PyByteArray_AS_STRING(o), static_cast<size_t>(PyByteArray_GET_SIZE(o)))};
        if (PyUnicode_Check(o) || !PySequence_Check(o)) wrong_type(what, "a bytes-like object", o);
        nb::object seq = sequence_items(o);
        ByteData out;
        // Reserves one byte per item of the fast sequence that sequence_items returned.
        out.bytes.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(seq.ptr())));
        // Item conversion errors are reported under an item context of the argument.
        const What item = what.item();
        for_each_item(seq.ptr(), [&](PyObject* i) { out.bytes += static_cast<char>(Conv<uint8_t>::from(i, item)); });
        return out;
    }
};

// Takes what a ByteString takes.
template <>
struct Annotation<ByteData> : Annotation<ByteString> {};

namespace {

// Paths go back to Python as str; bytes that are not UTF-8 become U+FFFD.
Made<std::string> path_str(const Path& p) {
    // Decodes the path's native byte string; a Python error set by the decoder is raised as it
    // stands.
    const std::string& s = p.native();
    PyObject* r = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    if (!r) raise_already_set();
    return {r};
}

// Passes the result and the message prefix to unwrap, which yields the value or raises.
template <class T>
T checked(Result<T> r, std::string_view prefix) {
    return unwrap(std::move(r), prefix);
}

// The I/O runs without the interpreter lock. A wait on a FIFO that Ctrl-C
// broke off raises the signal's error instead of the failed I/O's.
template <class F>
auto unlocked(F&& f) {
    // The Unlocked guard lives only inside this lambda, so the lock is held again before the
    // interrupt check and before any Python object is built from the result.
    auto r = [&] {
        Unlocked u;
        return f();
    }();
    // A pending interrupt takes precedence over the result, failed or not, and is raised as the
    // error already set.
    if (interrupt::take()) raise_already_set();
    return r;
}

// InvalidInput becomes ValueError with its first field as the message; any other error is raised
// through raise_error.
Made<std::string> category_path(Result<FileSystem::Path> r) {
    if (!r) {
        if (r.error().kind() == ErrorKind::InvalidInput) raise(PyExc_ValueError, r.error().field(0));
        raise_error(r.error());
    }
    return path_str(*r);
}

// category and path are captured by reference; they stay alive because the call finishes inside
// unlocked.
Made<std::string> ensure_category_path(const FileSystem& fs, const std::string& category, const PathArg& path) {
    return category_path(unlocked([&] { return fs.ensure_category_path(category, path.text); }));
}

Made<std::string> normalize_under_category(const FileSystem& fs, const std::string& category, const PathArg& path) {
    return category_path(unlocked([&] { return fs.normalize_under_category(category, path.text); }));
}

// Three stages, each with its own message: a read failure keeps its Error through raise_error,
// while a parse failure or a serialization failure becomes RuntimeError. Only the read runs
// without the lock.
std::string read_json(const FileSystem& fs, const PathArg& path) {
    auto text = unlocked([&] { return fs.read_text(path.text); });
    if (!text) raise_error(text.error(), "Failed to read JSON: ");
    auto value = json_text::parse(*text);
    if (!value) raise(PyExc_RuntimeError, "Failed to read JSON: json read failed: " + value.error().field(0));
    auto pretty = json_text::pretty(*value);
    if (!pretty) raise(PyExc_RuntimeError, "Failed to serialize JSON: " + pretty.error().field(0));
    return std::move(*pretty);
}

// The text is parsed first, with the lock held, so invalid JSON raises ValueError before any write
// starts.
void write_json(const FileSystem& fs, const PathArg& path, const std::string& value) {
    auto parsed = json_text::parse(value);
    if (!parsed) raise(PyExc_ValueError, "Invalid JSON: " + parsed.error().field(0));
    checked(unlocked([&] { return fs.write_json(path.text, *parsed); }), "Failed to write JSON: ");
}

}  // namespace

// Most file operations go through unlocked and raise on a failed Result with a prefix naming the
// operation; the directory getters call FileSystem directly while the lock is held.
ZORV_PY_CLASS(type_ZORVFileSystem, {
    Class<FileSystem> cls("ZORVFileSystem",
                          "The project root and the application data root (project_root/.zov) with its "
                          "category directories logs, reports, observability, cache and tmp, plus file "
                          "operations. Relative paths are relative to the current directory.");
    cls.init<[](PathArg project_root) { return FileSystem(Path(std::move(project_root.text))); }>(
        "(project_root)");
    cls.def_static<[] { return checked(FileSystem::new_auto_root(), "Failed to create filesystem: "); }>(
        "new_auto_root_py", "()", "A file system rooted at the current directory.");
    cls.def<[](const FileSystem& fs) { return path_str(fs.project_root()); }>(
        "get_project_root", "($self)", "The project root.");
    cls.def<[](const FileSystem& fs) { return path_str(fs.app_dir()); }>(
        "get_app_dir", "($self)", "The application data directory, created if missing.");
    cls.def<[](const FileSystem& fs) { return path_str(fs.logs_dir()); }>(
        "get_logs_dir", "($self)", "The logs directory, created if missing.");
    cls.def<[](const FileSystem& fs) { return path_str(fs.reports_dir()); }>(
        "get_reports_dir", "($self)", "The reports directory, created if missing.");
    cls.def<[](const FileSystem& fs) { return path_str(fs.observability_dir()); }>(
        "get_observability_dir", "($self)", "The observability directory, created if missing.");
    cls.def<[](const FileSystem& fs) { return path_str(fs.cache_dir()); }>(
        "get_cache_dir", "($self)", "The cache directory, created if missing.");
    cls.def<[](const FileSystem& fs) { return path_str(fs.temp_dir()); }>(
        "get_temp_dir", "($self)", "The tmp directory, created if missing.");
    cls.def<&ensure_category_path>(
        "ensure_category_path", "($self, category, path_or_name)",
        "path_or_name under the category's directory (the application data directory for an unknown "
        "category), its parent directory created. Raises ValueError for an absolute path or one "
        "whose '..' components leave the directory.");
    cls.def<&normalize_under_category>(
        "normalize_under_category", "($self, category, path_or_name)",
        "The final name of path_or_name directly in the category's directory. Raises ValueError when a "
        "symbolic link there leads out of the directory.");
    cls.def<[](const FileSystem&, PathArg path) {
        // Static on the C++ side; self is accepted for the Python signature and ignored, and the
        // created path comes back as str.
        return path_str(checked(unlocked([&] { return FileSystem::safe_mkdir(path.text); }),
                                "Failed to create directory: "));
    }>("safe_mkdir", "($self, path)", "Creates the directory with its parents; returns the path.");
    cls.def<[](const FileSystem& fs, PathArg path) {
        // The parent directory comes back as str once it has been created.
        return path_str(checked(unlocked([&] { return fs.ensure_parent_dir(path.text); }),
                                "Failed to ensure parent directory: "));
    }>("ensure_parent_dir", "($self, path)",
       "Creates the path's parent directory and returns it; the project root for a path without one.");
    cls.def<[](const FileSystem& fs, PathArg path) { return unlocked([&] { return fs.exists(path.text); }); }>(
        "exists", "($self, path)", "True when the path exists (symbolic links followed).");
    cls.def<[](const FileSystem& fs, PathArg path) {
        // The read runs without the lock; on failure the error is raised with the read-text
        // prefix.
        return checked(unlocked([&] { return fs.read_text(path.text); }), "Failed to read text: ");
    }>("read_text", "($self, path)", "The file's contents as UTF-8 text.");
    cls.def<&read_json>("read_json", "($self, path)", "The file's JSON, pretty-printed with sorted keys.");
    cls.def<&write_json>("write_json", "($self, path, value)",
                         "Writes the JSON text value pretty-printed with sorted keys, atomically.");
    cls.def<[](const FileSystem& fs, PathArg path, std::string text) {
        // text is a by-value parameter captured by reference, valid until unlocked returns.
        checked(unlocked([&] { return fs.atomic_write_text(path.text, text); }), "Failed to write text: ");
    }>("atomic_write_text", "($self, path, text)", "Replaces the file's contents atomically.");
    cls.def<[](const FileSystem& fs, PathArg path, ByteData data) {
        // data.bytes keeps embedded NUL bytes, so binary content is written as it is.
        checked(unlocked([&] { return fs.atomic_write_bytes(path.text, data.bytes); }), "Failed to write bytes: ");
    }>("atomic_write_bytes", "($self, path, data)", "Replaces the file's contents atomically.");
    cls.def<[](const FileSystem& fs, PathArg path, std::string text) {
        checked(unlocked([&] { return fs.append_text(path.text, text); }), "Failed to append text: ");
    }>("append_text", "($self, path, text)", "Appends the text unchanged, creating the file if missing.");
    cls.def<[](const FileSystem& fs, PathArg from, PathArg to) {
        // Both paths have passed PathArg's NUL check before the copy starts.
        checked(unlocked([&] { return fs.copy_file(from.text, to.text); }), "Failed to copy file: ");
    }>("copy_file", "($self, from, to)", "Copies contents and permission bits, replacing the target.");
    cls.def<[](const FileSystem& fs, PathArg path) {
        // A failure raises with the removal prefix, but a pending interrupt is raised first.
        checked(unlocked([&] { return fs.remove_file(path.text); }), "Failed to remove file: ");
    }>("remove_file", "($self, path)", "Removes the file; a missing file is not an error.");
    cls.def<[](const FileSystem& fs, PathArg path) {
        // As with remove_file, the interrupt check comes before any failure of the removal is
        // raised.
        checked(unlocked([&] { return fs.remove_dir_all(path.text); }), "Failed to remove directory: ");
    }>("remove_dir_all", "($self, path)",
       "Removes the directory and everything in it; a missing directory is not an error.");
    return cls.make();
})

}  // namespace zorv::py
