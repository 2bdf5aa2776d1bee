#include "log/logger.hpp"
#include "core/text.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/facade.hpp"
#include "core/random.hpp"

namespace zorv {

namespace {

// Keep-rate of the targets with a fixed one; negative for the rest.
float fixed_rate(std::string_view target) {
    switch (target.size()) {
        case 5: if (target == "error") return 2.0f; break;
        case 10: if (target == "cache_miss") return 2.0f; break;
        case 7: if (target == "warning") return 0.8f; break;
        case 11: if (target == "api_request") return 0.5f; break;
        case 14: if (target == "database_query") return 0.1f; break;
        case 9: if (target == "cache_hit") return 0.05f; break;
        default: break;
    }
    return -1.0f;
}

int64_t unix_ns_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Registry {
    std::mutex mu;
    std::set<Logger::Shared*> live;
};
Registry& registry() {
    static auto* r = new Registry;  // outlives every logger, even at exit
    return *r;
}

}  // namespace

struct Logger::Shared {
    Shared(const LogConfig& c, FileSystem fs, LogFlushPolicy p)
        : fs_(std::move(fs)), file_name_(c.file_name), rotate_when_(c.rotate_when), max_bytes_(c.max_bytes),
          json_format_(c.json_format), console_enabled_(c.console_enabled), file_enabled_(c.file_enabled),
          policy_(p) {
        if (policy_.batch_size == 0) policy_.batch_size = 1;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("failed to spawn thread: ") + e.what());
        }
        std::lock_guard g(registry().mu);
        registry().live.insert(this);
    }

    ~Shared() {
        {
            std::lock_guard g(registry().mu);
            registry().live.erase(this);
        }
        stop();
    }

    void push(LogEntry&& e) {
        std::unique_lock lk(mu_);
        queue_.push_back(std::move(e));
        size_t n = queue_.size();
        if (thread_gone_) {
            // Nobody drains the queue any more: write it here.
            std::vector<LogEntry> batch;
            batch.swap(queue_);
            lk.unlock();
            std::lock_guard w(write_mu_);
            (void)write_batch(batch);
            return;
        }
        lk.unlock();
        if (n == 1 || n >= policy_.batch_size) cv_.notify_one();
    }

    // Writes everything queued and joins the thread; idempotent.
    void stop() {
        std::lock_guard j(join_mu_);
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        std::vector<LogEntry> rest;
        {
            std::lock_guard lk(mu_);
            thread_gone_ = true;
            rest.swap(queue_);
        }
        if (!rest.empty()) {
            std::lock_guard w(write_mu_);
            (void)write_batch(rest);
        }
    }

    // Writes what is queued now, on the calling thread.
    void flush() {
        std::lock_guard w(write_mu_);
        std::vector<LogEntry> batch;
        {
            std::lock_guard lk(mu_);
            batch.swap(queue_);
        }
        if (!batch.empty()) (void)write_batch(batch);
    }

    void run() {
        std::vector<LogEntry> batch;
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
            if (!stop_ && queue_.size() < policy_.batch_size) {
                auto deadline = std::chrono::steady_clock::now() + policy_.flush_interval;
                cv_.wait_until(lk, deadline, [&] { return stop_ || queue_.size() >= policy_.batch_size; });
            }
            if (queue_.empty()) {
                if (stop_) return;
                continue;
            }
            lk.unlock();
            {
                // Taking the batch under the writer lock keeps flush() from
                // writing newer entries ahead of it.
                std::lock_guard w(write_mu_);
                {
                    std::lock_guard l(mu_);
                    batch.swap(queue_);
                }
                if (!batch.empty()) (void)write_batch(batch);  // a failed batch is dropped; nobody to tell
            }
            batch.clear();
            lk.lock();
        }
    }

    Result<void> write_batch(const std::vector<LogEntry>& batch) {
        bool console = console_enabled_ && facade::enabled(facade::Level::Info);
        if (!file_enabled_ && !console) return {};
        std::string text;
        text.reserve(batch.size() * 160);
        for (const auto& e : batch) {
            if (json_format_) append_json_line(text, e);
            else append_text_line(text, e);
            text += '\n';
        }
        if (console) {
            std::string_view rest = text;
            while (!rest.empty()) {
                size_t nl = rest.find('\n');
                facade::info("zorv::log", "{}", rest.substr(0, nl));
                rest.remove_prefix(nl + 1);
            }
        }
        if (!file_enabled_ || text.empty()) return {};
        FileSystem::Path path = fs_.logs_dir() / FileSystem::Path(file_name_);
        rotate_if_needed(path);
        return fs_.append_text(path, text);
    }

    // Moves a full log file aside to "<name>.<unix ms>" before the next batch.
    void rotate_if_needed(const FileSystem::Path& path) {
        if (!text::ascii_iequals(rotate_when_, "size") || max_bytes_ == 0) return;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) < max_bytes_) return;
        int64_t ms = unix_ns_now() / 1'000'000;
        if (ms < 0) return;  // no sane name to move to; keep appending
        std::string name = path_rules::file_name(path.native()).value_or("zov.log");
        FileSystem::Path dir = path.parent_path();
        std::string base = name + "." + std::to_string(ms);
        // Never move over an earlier rotation of the same millisecond.
        for (int n = 0; n < 1000; ++n) {
            FileSystem::Path to = dir / (n == 0 ? base : base + "." + std::to_string(n));
            if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
            if (errno == EEXIST) continue;
            if (errno != EINVAL && errno != ENOSYS) return;  // moving failed: keep appending
            struct stat taken;
            if (::lstat(to.c_str(), &taken) == 0) continue;
            ::rename(path.c_str(), to.c_str());
            return;
        }
    }

    const FileSystem fs_;
    const std::string file_name_;
    const std::string rotate_when_;
    const uint64_t max_bytes_;
    const bool json_format_, console_enabled_, file_enabled_;
    LogFlushPolicy policy_;

    std::mutex mu_;  // queue_, stop_, thread_gone_
    std::condition_variable cv_;
    std::vector<LogEntry> queue_;
    bool stop_ = false;
    bool thread_gone_ = false;
    std::mutex write_mu_;  // one writer of the file at a time
    std::mutex join_mu_;
    std::thread thread_;
};

Logger::Logger(const LogConfig& config, FileSystem fs, LogFlushPolicy policy)
    : level_(config.level),
      sampling_default_(std::isnan(config.sampling_default) ? 1.0f : config.sampling_default),
      shared_(std::make_shared<Shared>(config, std::move(fs), policy)) {}

bool Logger::admits(LogLevel level, std::string_view target) const {
    if (level < level_) return false;
    float rate = fixed_rate(target);
    if (rate > 1.0f) return true;
    if (rate < 0.0f) {
        rate = sampling_default_;
        if (rate >= 1.0f) return true;
        if (rate <= 0.0f) return false;
    }
    auto draw = static_cast<float>(static_cast<uint32_t>(thread_rng()()) >> 8) * 0x1p-24f;
    return rate > draw;
}

void Logger::flush() const { shared_->flush(); }

void Logger::enqueue(LogLevel level, std::string_view target, std::string message) const {
    LogEntry e{unix_ns_now(), level, std::string(target), std::move(message), {}};
    const auto& ctx = log_context();
    if (!ctx.empty()) e.context.assign(ctx.begin(), ctx.end());
    shared_->push(std::move(e));
}

void flush_all_loggers() {
    std::lock_guard g(registry().mu);
    for (Logger::Shared* s : registry().live) s->stop();
}

}  // namespace zorv
