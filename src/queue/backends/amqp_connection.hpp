// The queue's own AMQP 0-9-1 client over rabbitmq-c. rabbitmq-c is neither
// thread-safe nor asynchronous, so each connection gets one I/O thread that
// owns the library state; requests reach it through a queue and their results
// are posted back to the executor of the awaiting coroutine. The thread also
// answers heartbeats, routes deliveries to their subscription by consumer tag
// and settles publisher confirms.
//
// Each connection carries one channel (number 1), in confirm mode with a
// per-consumer prefetch limit. Failures are the client's or the broker's
// text, without any prefix: callers add their own.
//
// A connection belongs to the process that opened it. A forked child has a
// copy of the object but not its I/O thread, and the socket is still the
// parent's: there every operation fails at once with kOpenedBeforeFork, and
// nothing is ever sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"
#include "core/foreign_completion.hpp"
#include "core/fork.hpp"

namespace zorv::queue {

template <class T = void>
using AmqpResult = std::expected<T, std::string>;

inline constexpr std::string_view kOpenedBeforeFork =
    "connection opened before fork(): it belongs to the parent process; open a new one in this process";

struct AmqpOptions {
    std::chrono::milliseconds connect_timeout{5000};
    // Seconds; 0 turns heartbeats off. A dead broker is noticed after about
    // twice this.
    uint16_t heartbeat = 30;
    // Unacknowledged deliveries the broker sends each consumer ahead.
    uint16_t prefetch = 256;
};

// amqp://user:password@host:port/vhost, with optional query parameters
// heartbeat=<seconds> and prefetch=<count>. Defaults: guest, guest,
// localhost, 5672, "/".
struct AmqpEndpoint {
    std::string host;
    int port = 5672;
    std::string user;
    std::string password;
    std::string vhost;
    AmqpOptions options;
};
AmqpResult<AmqpEndpoint> parse_amqp_uri(std::string_view uri);

struct AmqpDelivery {
    uint64_t tag = 0;
    std::string body;
};

// One item of a subscription: a delivery, the end of the stream (the broker
// cancelled the consumer) or an error (the channel or connection is gone).
struct AmqpStreamItem {
    enum class Kind { Delivery, End, Error };
    Kind kind = Kind::End;
    AmqpDelivery delivery;
    std::string error;
};

namespace detail {

// A completion that the I/O thread calls: it posts the result to the
// awaiting coroutine's executor while that call's io_context lives, and
// does nothing once it has ended.
template <class T>
using Completion = ForeignCompletion<T>;

// What an inherited connection answers; out of line, so that the check adds
// next to nothing to every call's path.
template <class T>
[[gnu::cold, gnu::noinline]] void refuse_inherited(Completion<T>& done) {
    done(T(std::unexpected(std::string(kOpenedBeforeFork))));
}

// Suspends the caller until `start` has handed the completion a value.
template <class T, class Start>
Async<T> await_completion(Start start) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(
        [start = std::move(start)](auto handler) mutable { start(Completion<T>(std::move(handler))); },
        asio::use_awaitable);
}

}  // namespace detail

class AmqpSubscription {
public:
    explicit AmqpSubscription(std::string tag) : tag_(std::move(tag)) {}

    // The next item; waits without limit for a delivery. In a forked child,
    // an error at once: what is buffered here is the parent's to hand out.
    // A delivery stays buffered here until a waiting coroutine runs again
    // and takes it: a call that ends while it waits leaves it to the next.
    Async<AmqpStreamItem> next();
    const std::string& tag() const { return tag_; }

    // Called by the I/O thread.
    void push(AmqpDelivery d);
    void finish(std::optional<std::string> error);
    // Takes the deliveries that arrived but were never handed out.
    std::vector<uint64_t> take_buffered();
    void set_tag(std::string tag) { tag_ = std::move(tag); }

private:
    std::optional<AmqpStreamItem> take_locked();
    void wake(std::unique_lock<std::mutex>& lock);
    // Completes once there may be an item; no wake-up is lost.
    Async<void> wait();

    std::string tag_;
    const uint64_t generation_ = fork_generation();
    std::mutex mutex_;
    std::deque<AmqpDelivery> items_;
    bool ended_ = false;
    std::optional<std::string> error_;
    ForeignCompletion<> waiter_;
};

class AmqpConnection {
public:
    struct Io;  // the state owned by the I/O thread

    // Opens the socket and logs in, on the connection's new I/O thread.
    static Async<AmqpResult<std::shared_ptr<AmqpConnection>>> connect(std::string uri);
    static Async<AmqpResult<std::shared_ptr<AmqpConnection>>> connect(AmqpEndpoint endpoint);

    ~AmqpConnection();
    AmqpConnection(const AmqpConnection&) = delete;
    AmqpConnection& operator=(const AmqpConnection&) = delete;

    // channel.open, confirm.select and basic.qos on channel 1.
    Async<AmqpResult<>> open_channel();

    Async<AmqpResult<>> declare(std::string queue);  // durable
    struct QueueCounts {
        uint32_t messages = 0;
        uint32_t consumers = 0;
    };
    Async<AmqpResult<QueueCounts>> declare_passive(std::string queue);
    Async<AmqpResult<>> purge(std::string queue);
    Async<AmqpResult<>> remove(std::string queue);

    // basic.consume with manual acks. A tag already used on the channel is
    // refused here: the broker would close the whole connection for it.
    Async<AmqpResult<std::shared_ptr<AmqpSubscription>>> consume(std::string queue, std::string tag);
    // basic.cancel, then every delivery of the subscription that was never
    // settled (`unsettled` plus what is still buffered) goes back to the
    // queue. Does not wait.
    void cancel(std::shared_ptr<AmqpSubscription> sub, std::vector<uint64_t> unsettled);

    // Persistent publishes to the default exchange, awaited until the broker
    // has confirmed every one of them.
    Async<AmqpResult<>> publish(std::string routing_key, std::vector<std::string> bodies);

    Async<AmqpResult<>> ack(uint64_t tag);
    Async<AmqpResult<>> nack(uint64_t tag, bool requeue);
    // basic.reject without requeue; does not wait.
    void reject(uint64_t tag);

    // False once the connection or its channel is closed, and in a forked
    // child.
    bool usable() const;
    // Opened by the parent of this forked child: unusable here.
    bool inherited() const noexcept { return generation_ != fork_generation(); }

    // Number of connections whose I/O thread is running, process-wide.
    static int live_threads();

private:
    AmqpConnection();
    Async<AmqpResult<>> login(AmqpEndpoint endpoint);
    using Job = std::move_only_function<void(Io&)>;
    void submit(Job job);

    template <class T, class F>
    Async<T> call(F fn) {
        return detail::await_completion<T>([this, fn = std::move(fn)](detail::Completion<T> done) mutable {
            if (inherited()) [[unlikely]] return detail::refuse_inherited(done);
            submit([fn = std::move(fn), done = std::move(done)](Io& io) mutable { done(fn(io)); });
        });
    }

    const uint64_t generation_ = fork_generation();
    std::unique_ptr<Io> io_;
};

}  // namespace zorv::queue
