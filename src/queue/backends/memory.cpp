#include "queue/backends/memory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "core/facade.hpp"
#include "core/foreign_completion.hpp"
#include "core/text.hpp"
#include "log/thread_start.hpp"

namespace zorv::queue {
namespace {

constexpr std::string_view kTarget = "zorv::queue::backends::memory_backend";

Result<> lock_failed(const LockError& e) { return fail(e.to_error()); }

using StateLock = AsyncRwLock<MemoryQueueState>;

// Without a persistence file, holders keep the state for well under a
// microsecond and never suspend while they hold it, whereas a queued waiter
// gets the lock only once its io_context has woken it, and everyone behind
// waits for that too. So such callers first try again for a while, giving
// the processor away between tries, before they queue; with a file, holders
// stay for the file work and waiters queue on the lock at once.
Async<std::expected<StateLock::WriteGuard, LockError>> write_lock(StateLock& lock, std::string_view context,
                                                                 bool slow_holders) {
    if (slow_holders) co_return co_await lock.write(context);
    for (int i = 0; i < 256; ++i) {
        auto g = lock.try_write(context);
        if (g || g.error().poisoned) co_return g;
        if (i < 8) {
            for (int k = 0; k < 16; ++k) __builtin_ia32_pause();
        } else {
            std::this_thread::yield();
        }
    }
    co_return co_await lock.write(context);
}

void release(StateLock::WriteGuard& guard) { StateLock::WriteGuard gone(std::move(guard)); }

// Replaces the file with the list as one JSON array, through a temporary
// file and a rename: a crash mid-write leaves the previous snapshot whole.
// Runs on a worker thread; failures are only logged, each step with its own
// text.
void write_snapshot(const std::filesystem::path& path, const std::vector<QueueMessage>& list) {
    std::string text;
    try {
        text = to_json_array(list);
    } catch (const std::exception& e) {  // memory ran out
        facade::error(kTarget, "Failed to serialize messages for persistence: {}", e.what());
        return;
    }
    auto open_failed = [](const std::string& why) { facade::error(kTarget, "Failed to open persistence file: {}", why); };
    auto write_failed = [](int err) { facade::error(kTarget, "Failed to write persistence file: {}", os_error_text(err)); };
    // A C path would stop at the NUL, naming another file.
    if (text::has_nul(path.native())) return open_failed(std::string(text::kEmbeddedNul));
    std::filesystem::path dir = path.parent_path();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    if (ec) return open_failed(os_error_text(ec.value()));
    if (dir.empty()) dir = ".";

    // A name of our own, claimed with O_EXCL: concurrent writers never share it.
    static std::atomic<uint64_t> counter{0};
    std::string prefix = ".tmp_" + std::to_string(::getpid()) + "_";
    std::filesystem::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = dir / (prefix + std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + "_" +
                     path.filename().string().substr(0, 200));
        do fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return open_failed(os_error_text(errno));
    int err = 0;
    for (std::string_view rest = text; !rest.empty() && !err;) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n > 0) rest.remove_prefix(static_cast<size_t>(n));
        else if (n == 0) err = EIO;
        else if (errno != EINTR) err = errno;
    }
    if (!err && ::fsync(fd) < 0) err = errno;
    if (::close(fd) < 0 && !err && errno != EINTR) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        return write_failed(err);
    }
    // The path itself refusing the file (a directory in the way) is what
    // opening it for writing would have met.
    if (::rename(tmp.c_str(), path.c_str()) < 0) {
        err = errno;
        ::unlink(tmp.c_str());
        return open_failed(os_error_text(err));
    }
    // Make the rename itself durable.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return write_failed(errno);
    if (::fsync(dfd) < 0 && errno != EINVAL && errno != ENOTSUP) write_failed(errno);
    ::close(dfd);
}

void remove_snapshot(const std::filesystem::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;  // nothing there
    if (::unlink(path.c_str()) != 0)
        facade::warn(kTarget, "Failed to remove persistence file '{}': {}", path.string(), os_error_text(errno));
}

// Mirrors the main list after a change; called holding the write lock, so
// snapshots land in the order of the changes.
Async<void> persist(const std::optional<std::filesystem::path>& path, const MemoryQueueState& state) {
    if (!path) co_return;
    std::vector<QueueMessage> copy(state.main_list.begin(), state.main_list.end());
    // Built before the co_await: GCC 12 destroys capturing temporaries of an
    // awaited full-expression twice.
    std::function<void()> job = [p = *path, list = std::move(copy)] { write_snapshot(p, list); };
    std::string failed = co_await run_file_job(std::move(job));
    if (!failed.empty()) facade::error(kTarget, "Failed to execute persistence task: {}", failed);
}

class MemoryProducer final : public QueueProducer {
public:
    MemoryProducer(SharedMemoryState state, std::optional<std::filesystem::path> path)
        : state_(std::move(state)), path_(std::move(path)) {}

    Async<Result<>> send(QueueMessage message) override {
        auto guard = state_->lock.try_write("queue send");
        if (!guard && !guard.error().poisoned) guard = co_await write_lock(state_->lock, "queue send", path_.has_value());
        if (!guard) co_return lock_failed(guard.error());
        (*guard)->main_list.push_back(std::move(message));
        state_->queued.store((*guard)->main_list.size(), std::memory_order_release);
        if (path_) co_await persist(path_, **guard);
        co_return Result<>{};
    }

    Async<Result<>> send_batch(std::vector<QueueMessage> messages) override {
        auto guard = state_->lock.try_write("queue send_batch");
        if (!guard && !guard.error().poisoned) guard = co_await write_lock(state_->lock, "queue send_batch", path_.has_value());
        if (!guard) co_return lock_failed(guard.error());
        for (auto& m : messages) (*guard)->main_list.push_back(std::move(m));
        state_->queued.store((*guard)->main_list.size(), std::memory_order_release);
        if (path_) co_await persist(path_, **guard);
        co_return Result<>{};
    }

private:
    SharedMemoryState state_;
    std::optional<std::filesystem::path> path_;
};

class MemoryConsumer final : public QueueConsumer {
public:
    MemoryConsumer(SharedMemoryState state, std::string id, std::optional<std::filesystem::path> path)
        : state_(std::move(state)), id_(std::move(id)), path_(std::move(path)) {}

    Async<Result<std::optional<QueueMessage>>> receive() override {
        if (paused()) co_return std::optional<QueueMessage>{};
        if (state_->queued.load(std::memory_order_acquire) == 0) co_return std::optional<QueueMessage>{};
        // Made before the lock: under it the message only moves, into this
        // in-flight slot, and the caller's copy is taken from there after.
        auto taken = std::make_shared<QueueMessage>();
        auto guard = state_->lock.try_write("queue receive");
        if (!guard && !guard.error().poisoned) guard = co_await write_lock(state_->lock, "queue receive", path_.has_value());
        if (!guard) co_return fail(guard.error().to_error());
        MemoryQueueState& s = **guard;
        if (s.main_list.empty()) co_return std::optional<QueueMessage>{};
        *taken = std::move(s.main_list.front());
        s.main_list.pop_front();
        state_->queued.store(s.main_list.size(), std::memory_order_release);
        // The one it replaces is freed once the lock is released.
        std::shared_ptr<const QueueMessage> replaced = std::exchange(s.in_flight[id_], taken);
        if (path_) co_await persist(path_, s);
        release(*guard);
        // Read-only from here on, beside a nack copying it too.
        co_return std::optional<QueueMessage>(std::as_const(*taken));
    }

    Async<Result<>> ack(std::string) override { co_return Result<>{}; }

    Async<Result<>> nack(std::string message_id) override {
        auto guard = state_->lock.try_write("queue nack");
        if (!guard && !guard.error().poisoned) guard = co_await write_lock(state_->lock, "queue nack", path_.has_value());
        if (!guard) co_return lock_failed(guard.error());
        MemoryQueueState& s = **guard;
        auto entry = s.in_flight.find(id_);
        if (entry == s.in_flight.end() || !entry->second || entry->second->id != message_id) co_return Result<>{};
        // Copied: the receive that took it may still be copying it out.
        QueueMessage m = *entry->second;
        entry->second.reset();
        ++m.retry_count;
        s.main_list.push_back(std::move(m));
        state_->queued.store(s.main_list.size(), std::memory_order_release);
        if (path_) co_await persist(path_, s);
        co_return Result<>{};
    }

    // Messages taken by a batch receive that failed go back to the front, in
    // the order they were taken, as if never received.
    Async<Result<>> hand_back(std::vector<QueueMessage> messages) override {
        auto guard = state_->lock.try_write("queue hand_back");
        if (!guard && !guard.error().poisoned) guard = co_await write_lock(state_->lock, "queue hand_back", path_.has_value());
        if (!guard) co_return lock_failed(guard.error());
        MemoryQueueState& s = **guard;
        auto entry = s.in_flight.find(id_);
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (entry != s.in_flight.end() && entry->second && entry->second->id == it->id) entry->second.reset();
            s.main_list.push_front(std::move(*it));
        }
        state_->queued.store(s.main_list.size(), std::memory_order_release);
        if (path_) co_await persist(path_, s);
        co_return Result<>{};
    }

private:
    SharedMemoryState state_;
    std::string id_;
    std::optional<std::filesystem::path> path_;
    // Each consumer's own mark; only receive reads it.
};

}  // namespace

Async<std::string> run_file_job(std::function<void()> job) {
    // A thread per job rather than a pool: file work here is rare and slow
    // (each write is synced), and no pool has to survive a fork().
    auto init = [](auto handler, std::function<void()> job) {
        auto done = std::make_shared<ForeignCompletion<std::string>>(std::move(handler));
        try {
            std::thread([job = std::move(job), done]() mutable {
                prepare_thread_locals();
                std::string failed;
                try {
                    job();
                } catch (const std::exception& e) {
                    failed = e.what();
                } catch (...) {
                    failed = "unknown failure";
                }
                // The work is done even when its call has ended meanwhile;
                // only the outcome then has no one to go to.
                (*done)(std::move(failed));
            }).detach();
        } catch (const std::exception& e) {
            (*done)(std::string(e.what()));
        }
    };
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::string)>(
        init, boost::asio::use_awaitable, std::move(job));
}

MemoryQueue::MemoryQueue(std::string name)
    : name_(std::move(name)), state_(std::make_shared<MemoryQueueShared>()) {}

MemoryQueue::MemoryQueue(std::string name, std::filesystem::path persistence_path) : MemoryQueue(std::move(name)) {
    path_ = std::move(persistence_path);
}

std::shared_ptr<MemoryQueue> make_memory_queue(std::string name) {
    return std::make_shared<MemoryQueue>(std::move(name));
}

Async<Result<std::unique_ptr<QueueProducer>>> MemoryQueue::create_producer() {
    co_return std::unique_ptr<QueueProducer>(std::make_unique<MemoryProducer>(state_, path_));
}

Async<Result<std::unique_ptr<QueueConsumer>>> MemoryQueue::create_consumer(std::string consumer_id) {
    co_return std::unique_ptr<QueueConsumer>(std::make_unique<MemoryConsumer>(state_, std::move(consumer_id), path_));
}

Async<Result<QueueStats>> MemoryQueue::get_stats() {
    auto guard = co_await state_->lock.read("queue get_stats");
    if (!guard) co_return fail(guard.error().to_error());
    QueueStats s;
    s.queue_name = name_;
    s.message_count = (*guard)->main_list.size();
    s.consumer_count = static_cast<uint32_t>((*guard)->in_flight.size());
    s.backend_instances = 1;
    co_return s;
}

Async<Result<>> MemoryQueue::purge() {
    auto guard = state_->lock.try_write("queue purge");
    if (!guard && !guard.error().poisoned) guard = co_await write_lock(state_->lock, "queue purge", path_.has_value());
    if (!guard) co_return lock_failed(guard.error());
    (*guard)->main_list.clear();
    (*guard)->in_flight.clear();
    state_->queued.store(0, std::memory_order_release);
    if (!path_) co_return Result<>{};
    std::function<void()> job = [p = *path_] { remove_snapshot(p); };
    std::string failed = co_await run_file_job(std::move(job));
    if (!failed.empty()) {
        facade::error(kTarget, "Failed to execute persistence file removal: {}", failed);
        co_return fail(Error::other("Failed to clear persistence: " + failed));
    }
    co_return Result<>{};
}

Async<Result<>> MemoryQueue::del() { co_return co_await purge(); }

}  // namespace zorv::queue
