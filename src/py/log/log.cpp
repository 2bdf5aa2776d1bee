// ZORVLogger, ZORVLogConfig and ZORVLogLevel.
#include <cmath>
#include <limits>

#include "fs/file_system.hpp"
#include "log/log_config.hpp"
#include "log/logger.hpp"
#include "py/fs/path_arg.hpp"
#include "core/text.hpp"
#include "py/classes.hpp"
#include "py/result.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {
namespace {

// Lowercases whatever spelling log_level_name returns, so get_level always yields one of the
// lowercase names that set_level accepts back.
std::string level_name_lower(LogLevel level) { return text::ascii_lower(std::string(log_level_name(level))); }

void set_level(LogConfig& c, const std::string& level) {
    // The lowered copy is what gets compared; the error message quotes the argument exactly as the
    // caller spelled it.
    std::string l = text::ascii_lower(level);
    if (l == "debug") c.level = LogLevel::Debug;
    else if (l == "info") c.level = LogLevel::Info;
    else if (l == "warn" || l == "warning") c.level = LogLevel::Warn;
    else if (l == "error") c.level = LogLevel::Error;
    else raise(PyExc_ValueError, "Invalid log level: " + level);
}

// Validates a keep-rate in two stages. First, NaN and values whose magnitude exceeds the float
// range are rejected before any cast. Second, the range check runs on the rounded float, not on
// the double. So 1.0000000001 rounds to 1.0f and is accepted, -0.0 passes because -0.0f < 0.0f is
// false, and 1.5 or infinity raise.
void set_sampling_default(LogConfig& c, double rate) {
    // Beyond the float range the conversion itself would be undefined.
    bool ok = !std::isnan(rate) && std::fabs(rate) <= std::numeric_limits<float>::max();
    // When ok is false the 0.0f placeholder is never stored: the next condition tests !ok before
    // it looks at f.
    auto f = ok ? static_cast<float>(rate) : 0.0f;
    // One message covers NaN, overflow and out-of-range values alike.
    if (!ok || f < 0.0f || f > 1.0f) raise(PyExc_ValueError, "Sampling default must be between 0.0 and 1.0");
    c.sampling_default = f;
}

// The last handle waits for the flush thread: let other Python threads run.
void logger_dealloc(PyObject* o) {
    // The type is read first because it is still needed after o's memory is released: tp_free
    // comes from it, and the reference that the instance holds on it is dropped last.
    PyTypeObject* tp = Py_TYPE(o);
    // The Logger lives inside the Python object's memory. It is destroyed in place by an explicit
    // destructor call, and tp_free releases the storage separately afterwards.
    Logger& logger = value_of<Logger>(o);
    // sole_handle() selects between two cases. Only the last handle runs the destructor with the
    // interpreter lock released. When another handle still shares the logger, the destructor runs
    // with the lock held.
    if (logger.sole_handle()) without_lock_in_dealloc([&] { logger.~Logger(); });
    else logger.~Logger();
    // Destruction must come before the free, since the destructor works on the memory that tp_free
    // gives back.
    tp->tp_free(o);
    // Instances of a heap type own a reference to that type; dropping it only after tp_free keeps
    // the type alive through the whole deallocation.
    Py_DECREF(tp);
}

// Ctrl-C cuts the ends' waits (what is left is lost and reported) and raises
// KeyboardInterrupt from here.
PyObject* flush_at_exit(PyObject*, PyObject*) {
    {
        // The unlocked scope ends at the closing brace, so the lock is held again before
        // interrupt::take and the return value touch Python.
        Unlocked unlocked;
        flush_all_loggers();
    }
    // Returning nullptr tells Python the call failed, which is how the KeyboardInterrupt described
    // above leaves this function; without an interrupt it returns None.
    if (interrupt::take()) return nullptr;
    Py_RETURN_NONE;
}

// Kept at namespace scope so the definition stays valid for as long as anything built from it by
// call_at_exit in the ZORVLogger type setup can refer to it.
PyMethodDef flush_at_exit_def = {"_zorv_flush_loggers", &flush_at_exit, METH_NOARGS,
                                 "Writes every queued log entry and stops the loggers' threads."};

// Daemon threads may log after the exit function: their entries are queued
// and a writer starts for them (no log call writes a file itself). Once the
// interpreter is gone, and with it every Python thread, this end writes
// them, or reports them lost. No Python runs here.
void end_loggers_after_interpreter() { flush_all_loggers(); }

}  // namespace

// These enum members use capitalised names, whereas ZORVLogConfig's get_level and set_level work
// with lowercase strings and never take this enum.
ZORV_PY_CLASS(type_ZORVLogLevel, {
    return make_enum<LogLevel>("ZORVLogLevel", "Severity of a log entry, from Debug (0) to Error (3).",
                               {{"Debug", LogLevel::Debug},
                                {"Info", LogLevel::Info},
                                {"Warn", LogLevel::Warn},
                                {"Error", LogLevel::Error}});
})

ZORV_PY_CLASS(type_ZORVLogConfig, {
    Class<LogConfig> cls("ZORVLogConfig", "Settings of the framework's logger.");
    cls.init<[] { return LogConfig::defaults(); }>("()");
    cls.def<[](const LogConfig& c) { return level_name_lower(c.level); }>(
        "get_level", "($self)", "The minimum level: \"debug\", \"info\", \"warn\" or \"error\".");
    cls.def<&set_level>("set_level", "($self, level)",
                        "Sets the minimum level from its name (any letter case; \"warning\" means warn).");
    cls.def<[](const LogConfig& c) { return c.file_name; }>("get_file_name", "($self)",
                                                            "The log file's name.");
    cls.def<[](LogConfig& c, PathArg v) { c.file_name = std::move(v.text); }>(
        "set_file_name", "($self, file_name)", "Sets the log file's name.");
    cls.def<[](const LogConfig& c) { return c.max_bytes; }>(
        "get_max_bytes", "($self)", "The file size in bytes that triggers a rotation.");
    cls.def<[](LogConfig& c, uint64_t v) { c.max_bytes = v; }>(
        "set_max_bytes", "($self, max_bytes)", "Sets the rotation size in bytes (0 turns rotation off).");
    cls.def<[](const LogConfig& c) { return c.json_format; }>("get_json_format", "($self)",
                                                              "True for JSON lines, False for text lines.");
    cls.def<[](LogConfig& c, bool v) { c.json_format = v; }>("set_json_format", "($self, json_format)",
                                                             "Chooses JSON lines (True) or text lines.");
    cls.def<[](const LogConfig& c) { return c.rotate_when; }>("get_rotate_when", "($self)",
                                                              "The rotation rule (\"size\").");
    cls.def<[](LogConfig& c, std::string v) { c.rotate_when = std::move(v); }>(
        "set_rotate_when", "($self, rotate_when)", "Sets the rotation rule.");
    cls.def<[](const LogConfig& c) { return c.file_enabled; }>("get_file_enabled", "($self)",
                                                               "Whether lines go to the log file.");
    cls.def<[](LogConfig& c, bool v) { c.file_enabled = v; }>("set_file_enabled", "($self, enabled)",
                                                              "Switches the file output.");
    cls.def<[](const LogConfig& c) { return c.console_enabled; }>(
        "get_console_enabled", "($self)", "Whether lines go to the process-wide logging facade.");
    cls.def<[](LogConfig& c, bool v) { c.console_enabled = v; }>("set_console_enabled", "($self, enabled)",
                                                                 "Switches the console output.");
    cls.def<[](const LogConfig& c) { return static_cast<double>(c.sampling_default); }>(
        "get_sampling_default", "($self)", "The keep-rate of events without a fixed rate.");
    cls.def<&set_sampling_default>("set_sampling_default", "($self, sampling_default)",
                                   "Sets the keep-rate, from 0.0 to 1.0 (stored in single precision).");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVLogger, {
    Class<Logger> cls("ZORVLogger",
                      "The framework's logger: entries are written by a background thread to the log "
                      "file in the logs directory.");
    cls.init<[](const LogConfig& config, const FileSystem& fs) { return Logger(config, fs); }>("(config, fs)");
    cls.slot(Py_tp_dealloc, reinterpret_cast<void*>(&logger_dealloc));
    PyTypeObject* tp = cls.make();
    call_at_exit(flush_at_exit_def);  // loggers still alive at exit write what they hold
    (void)Py_AtExit(&end_loggers_after_interpreter);
    return tp;
})

}  // namespace zorv::py
