// The in-process queue: one main list and per-consumer in-flight copies,
// all behind one async read-write lock shared by the queue, its producers
// and its consumers. Optionally mirrors the main list into a JSON file.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/container/deque.hpp>
#include <boost/container/options.hpp>

#include "core/async_rwlock.hpp"
#include "queue/core.hpp"

namespace zorv::queue {

using MessageList =
    boost::container::deque<QueueMessage, void, boost::container::deque_options_t<boost::container::block_size<64>>>;

struct MemoryQueueState {
    // Blocks of 64 messages: the lock's holder allocates or frees a block
    // once per 64 messages (std::deque does every 3 at this element size),
    // and a long list never moves as a whole.
    MessageList main_list;
    // Per consumer id, the last message it took from the main list, for
    // nack; null once handed back. One entry per id. The receive that took
    // it copies it out for its caller after the lock is released, so it is
    // never changed in place: the next receive replaces the pointer.
    std::unordered_map<std::string, std::shared_ptr<const QueueMessage>> in_flight;
};

// The lock around the state, and the length of the main list as of the last
// change, readable without the lock: a receive that finds it 0 returns at
// once instead of queueing on the lock behind senders.
struct MemoryQueueShared {
    AsyncRwLock<MemoryQueueState> lock;
    std::atomic<size_t> queued{0};
};

using SharedMemoryState = std::shared_ptr<MemoryQueueShared>;

class MemoryQueue final : public Queue {
public:
    // Empty, no persistence file.
    explicit MemoryQueue(std::string name);
    // The same, mirroring the main list into `persistence_path` after each
    // change: the whole list as one compact JSON array, replaced atomically.
    MemoryQueue(std::string name, std::filesystem::path persistence_path);

    const std::string& name() const { return name_; }
    const std::optional<std::filesystem::path>& persistence_path() const { return path_; }

    Async<Result<std::unique_ptr<QueueProducer>>> create_producer() override;
    Async<Result<std::unique_ptr<QueueConsumer>>> create_consumer(std::string consumer_id) override;
    Async<Result<QueueStats>> get_stats() override;
    Async<Result<>> purge() override;
    Async<Result<>> del() override;

private:
    std::string name_;
    SharedMemoryState state_;
    std::optional<std::filesystem::path> path_;
};

std::shared_ptr<MemoryQueue> make_memory_queue(std::string name);

// Runs `job` on a worker thread of its own and resumes the caller on its
// executor afterwards. The result is empty, or the text of the failure that
// kept the job from running to completion.
Async<std::string> run_file_job(std::function<void()> job);

}  // namespace zorv::queue
