/*
 * Runs the rabbitmq-c client for one AMQP connection on a dedicated I/O thread that alone touches
 * the client state. Callers hand it jobs, lambdas taking the Io, through a mutex-guarded deque and
 * wake it through an eventfd; `call`, `publish` and the completions carry results back. Between
 * jobs the thread reads frames: deliveries go into each AmqpSubscription's buffer, publisher
 * confirms settle publish batches, and broker closes mark the channel or connection dead, failing
 * pending confirms and ending subscriptions. AmqpSubscription hands deliveries from that thread to
 * one awaiting `next`. Objects opened before a fork refuse work in the child.
 */
#include "queue/backends/amqp_connection.hpp"

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <new>
#include <thread>
#include <unordered_map>

#include <boost/url/parse.hpp>

#include "core/error.hpp"
#include "log/thread_start.hpp"

namespace zorv::queue {

namespace {

// Every channel operation uses this one channel; connection-level close-ok replies go on channel
// 0.
constexpr amqp_channel_t kChannel = 1;
// Counts I/O threads whose body has not yet returned; `live_threads` reports it.
std::atomic<int> g_live_threads{0};

// No copy is made: the result points into `s`, which must stay alive for the client call that uses
// it.
amqp_bytes_t bytes_of(std::string_view s) {
    return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

// Copies out of client-owned memory, which `amqp_maybe_release_buffers` may later free.
std::string str_of(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// AMQP short strings hold at most 255 bytes; a longer one cannot even be
// encoded, and the client would give up on the whole connection.
std::optional<std::string> short_string_error(std::string_view s, const char* what) {
    // For example, a 300-byte name gives "queue name is 300 bytes long; at most 255 are allowed".
    if (s.size() > 255)
        return std::string(what) + " is " + std::to_string(s.size()) + " bytes long; at most 255 are allowed";
    return std::nullopt;
}

// The item every `next` returns in a forked child.
[[gnu::cold, gnu::noinline]] AmqpStreamItem inherited_item() {
    AmqpStreamItem item;
    item.kind = AmqpStreamItem::Kind::Error;
    item.error = std::string(kOpenedBeforeFork);
    return item;
}

// Copies the client's text for a status code into an owned string.
std::string library_text(int status) {
    std::string t = amqp_error_string2(status);
    return t;
}

}  // namespace

AmqpResult<AmqpEndpoint> parse_amqp_uri(std::string_view uri) {
    auto u = boost::urls::parse_uri(uri);
    if (!u) return std::unexpected("invalid AMQP URI '" + std::string(uri) + "': " + u.error().message());
    if (u->scheme() != "amqp") {
        if (u->scheme() == "amqps")
            return std::unexpected(std::string("TLS connections (amqps) are not supported"));
        return std::unexpected("invalid AMQP URI '" + std::string(uri) + "': the scheme must be amqp");
    }
    AmqpEndpoint e;
    e.host = u->host_address();
    // Strips enclosing brackets if present, so an IPv6 literal reaches the socket bare.
    if (e.host.size() >= 2 && e.host.front() == '[' && e.host.back() == ']') e.host = e.host.substr(1, e.host.size() - 2);
    // An empty host falls back to localhost.
    if (e.host.empty()) e.host = "localhost";
    if (u->has_port()) {
        // A port that is present must be non-empty and non-zero, so "host:" and "host:0" are both
        // rejected.
        if (u->port().empty() || u->port_number() == 0)
            return std::unexpected("invalid AMQP URI '" + std::string(uri) + "': bad port");
        e.port = u->port_number();
    }
    // Absent user info means the guest account; a user without a password still gets "guest" as
    // the password.
    e.user = u->has_userinfo() ? u->user() : "guest";
    e.password = u->has_password() ? u->password() : "guest";
    std::string path = u->path();
    if (path.empty() || path == "/") e.vhost = "/";
    else {
        // One segment, percent-decoded: "/%2f" is the vhost "/".
        auto segs = u->encoded_segments();
        // For example, "/a/b" names two segments and is rejected.
        if (segs.size() != 1)
            return std::unexpected("invalid AMQP URI '" + std::string(uri) + "': the path must name one vhost");
        e.vhost = (*segs.begin()).decode();
    }
    // Only the heartbeat and prefetch parameters are accepted; any other key fails the whole URI.
    for (auto p : u->params()) {
        // The whole value must be decimal digits and at most 65535: "30s", "70000" and an empty
        // value all fail.
        auto number = [&](uint16_t& out) -> bool {
            unsigned v = 0;
            auto [ptr, ec] = std::from_chars(p.value.data(), p.value.data() + p.value.size(), v);
            if (ec != std::errc{} || ptr != p.value.data() + p.value.size() || v > 65535) return false;
            out = static_cast<uint16_t>(v);
            return true;
        };
        bool ok = false;
        // A heartbeat of 0 is accepted, while prefetch must be above 0.
        if (p.key == "heartbeat") ok = number(e.options.heartbeat);
        else if (p.key == "prefetch") ok = number(e.options.prefetch) && e.options.prefetch > 0;
        else return std::unexpected("invalid AMQP URI '" + std::string(uri) + "': unknown parameter " + p.key);
        if (!ok) return std::unexpected("invalid AMQP URI '" + std::string(uri) + "': bad value for " + p.key);
    }
    return e;
}

// ---------------------------------------------------------------------------

std::optional<AmqpStreamItem> AmqpSubscription::take_locked() {
    // Runs with `mutex_` held. Buffered deliveries come before an error, and an error before the
    // end. Neither error nor end is ever cleared, so every later call returns the same one. The
    // end case returns the item as default-constructed; nullopt means nothing is available yet.
    AmqpStreamItem item;
    if (!items_.empty()) {
        item.kind = AmqpStreamItem::Kind::Delivery;
        item.delivery = std::move(items_.front());
        items_.pop_front();
    } else if (error_) {
        item.kind = AmqpStreamItem::Kind::Error;
        item.error = *error_;
    } else if (!ended_) {
        return std::nullopt;
    }
    return item;
}

// Not a coroutine: GCC 12 mishandles a lambda capture made inside a
// co_await expression.
Async<void> AmqpSubscription::wait() {
    // The initiating lambda either completes at once or parks the completion in `waiter_` for
    // `wake` to fire from the I/O thread.
    return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
            ForeignCompletion<> done(std::move(handler));
            std::unique_lock lock(mutex_);
            // Checked under the same lock that `push` and `finish` take, so a wake cannot fall
            // between this check and the waiter being stored.
            if (!items_.empty() || error_ || ended_) {
                // The lock is released before completing, as `wake` does.
                lock.unlock();
                done();
                return;
            }
            // Replaces the waiter of a call that ended while it waited.
            waiter_ = std::move(done);
        },
        asio::use_awaitable);
}

// A wake only means something may be there; the loop takes under the lock again and waits once
// more if nothing is.
Async<AmqpStreamItem> AmqpSubscription::next() {
    // Before the lock: the parent's I/O thread may have held it at the fork.
    if (generation_ != fork_generation()) [[unlikely]] co_return inherited_item();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (auto item = take_locked()) co_return std::move(*item);
        }
        co_await wait();
    }
}

// Called on the I/O thread for each delivery that has a subscription.
void AmqpSubscription::push(AmqpDelivery d) {
    std::unique_lock lock(mutex_);
    items_.push_back(std::move(d));
    // `wake` unlocks before calling the waiter, so a resumed `next` can take the lock at once.
    wake(lock);
}

// Only the first finish counts; later ones, with or without an error, are ignored.
void AmqpSubscription::finish(std::optional<std::string> error) {
    std::unique_lock lock(mutex_);
    if (ended_ || error_) return;
    if (error) {
        // The broker takes back what the closed channel held; handing those
        // out now would only make acks that cannot succeed.
        error_ = std::move(error);
        items_.clear();
    } else {
        ended_ = true;
    }
    wake(lock);
}

void AmqpSubscription::wake(std::unique_lock<std::mutex>& lock) {
    // The slot is emptied under the lock, so a waiter fires at most once.
    auto w = std::exchange(waiter_, {});
    lock.unlock();
    if (w) w();
}

// Hands back the tags of deliveries no `next` has taken and forgets them, so `cancel` can requeue
// them.
std::vector<uint64_t> AmqpSubscription::take_buffered() {
    std::lock_guard lock(mutex_);
    std::vector<uint64_t> tags;
    for (auto& d : items_) tags.push_back(d.tag);
    items_.clear();
    return tags;
}

// ---------------------------------------------------------------------------

struct AmqpConnection::Io {
    // Shared with submitters.
    std::mutex mutex;
    // Jobs run on the I/O thread in submission order.
    std::deque<Job> jobs;
    // Set under `mutex` by the destructor; the loop ends after a pass that found no jobs.
    bool stopping = false;
    // Readable whenever a submitter has written to it since the last drain.
    int wake_fd = -1;
    // Atomic because `usable()` reads it from other threads.
    std::atomic<bool> usable{false};
    std::thread thread;

    // Owned by the I/O thread.
    amqp_connection_state_t st = nullptr;
    // Gates every socket read in `run`.
    bool connected = false;  // logged in, socket alive
    std::optional<std::string> dead;          // why the connection is gone
    std::optional<std::string> channel_dead;  // why channel 1 is gone
    bool channel_open = false;
    // Seconds, from the endpoint; 0 means the poll waits without a timeout.
    uint16_t heartbeat = 0;
    // Replaced by the endpoint's prefetch in `connect`, before `open_channel` sends it with
    // basic.qos.
    uint16_t prefetch = 256;
    // Keyed by consumer tag: deliveries are routed by the tag the broker sends with them.
    std::unordered_map<std::string, std::shared_ptr<AmqpSubscription>> subs;

    // One publish call. `remaining` counts its messages not yet confirmed, `refused` sticks once
    // any of them is nacked, and `done` fires once.
    struct Batch {
        size_t remaining = 0;
        bool refused = false;
        detail::Completion<AmqpResult<>> done;
    };
    // Pre-incremented, so the first message gets 1, the number a channel in confirm mode gives its
    // first publish.
    uint64_t next_seq = 0;
    // Ordered, so that a confirm with `multiple` set can settle every sequence up to its tag in
    // one range.
    std::map<uint64_t, std::shared_ptr<Batch>> unconfirmed;

    Io() {
        // Non-blocking, so neither the wake write nor the drain read can block; one read drains
        // all wakes so far.
        wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        st = amqp_new_connection();
    }
    ~Io() {
        if (st) amqp_destroy_connection(st);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void wake() {
        // The result is ignored: if a write cannot add to the counter, the counter is already
        // non-zero and the fd stays readable.
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    }

    // Why channel operations cannot run, if they cannot.
    std::optional<std::string> channel_error() const {
        // A dead connection outranks a dead channel, which outranks a channel never opened.
        if (dead) return dead;
        if (channel_dead) return "channel closed: " + *channel_dead;
        if (!channel_open) return std::string("channel is not open");
        return std::nullopt;
    }

    AmqpResult<> connect(const AmqpEndpoint& e) {
        // The socket belongs to the connection state `st`.
        amqp_socket_t* sock = amqp_tcp_socket_new(st);
        if (!sock) return std::unexpected(std::string("cannot create a socket"));
        // The timeout count is split into seconds and microseconds: 2500 gives {2, 500000}.
        timeval tv{static_cast<time_t>(e.options.connect_timeout.count() / 1000),
                   static_cast<suseconds_t>((e.options.connect_timeout.count() % 1000) * 1000)};
        int rc = amqp_socket_open_noblock(sock, e.host.c_str(), e.port, &tv);
        if (rc != AMQP_STATUS_OK)
            return std::unexpected("cannot connect to " + e.host + ":" + std::to_string(e.port) + ": " + library_text(rc));
        // The same bound applies to the AMQP handshake.
        amqp_set_handshake_timeout(st, &tv);
        heartbeat = e.options.heartbeat;
        prefetch = e.options.prefetch;
        // No limit on channels (0), frames of at most 131072 bytes, and the endpoint's heartbeat.
        amqp_rpc_reply_t r = amqp_login(st, e.vhost.c_str(), 0, 131072, heartbeat, AMQP_SASL_METHOD_PLAIN,
                                        e.user.c_str(), e.password.c_str());
        if (r.reply_type != AMQP_RESPONSE_NORMAL) return std::unexpected("login failed: " + reply_text(r));
        connected = true;
        // Only set once login has succeeded.
        usable = true;
        return {};
    }

    std::string reply_text(const amqp_rpc_reply_t& r) {
        switch (r.reply_type) {
        case AMQP_RESPONSE_NORMAL: return "ok";
        case AMQP_RESPONSE_NONE: return "missing RPC reply";
        case AMQP_RESPONSE_LIBRARY_EXCEPTION: return library_text(r.library_error);
        case AMQP_RESPONSE_SERVER_EXCEPTION:
            // The decoded close method carries the broker's reply code and text.
            if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
                auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
                return "server connection error " + std::to_string(m->reply_code) + ", message: " +
                       str_of(m->reply_text);
            }
            if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
                auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
                return "server channel error " + std::to_string(m->reply_code) + ", message: " +
                       str_of(m->reply_text);
            }
            // Any other server method is reported by its numeric id.
            return "unexpected server method " + std::to_string(r.reply.id);
        }
        return "unknown RPC reply";
    }

    // The outcome of the last RPC on channel 1. A close from the broker is
    // answered with close-ok and leaves the channel (or connection) dead.
    AmqpResult<> check_rpc() {
        amqp_rpc_reply_t r = amqp_get_rpc_reply(st);
        if (r.reply_type == AMQP_RESPONSE_NORMAL) return {};
        std::string text = reply_text(r);
        // A channel close is answered with close-ok on channel 1; the connection itself stays up.
        if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            amqp_channel_close_ok_t ok{};
            amqp_send_method(st, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            lose_channel(text);
        } else if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            amqp_connection_close_ok_t ok{};
            amqp_send_method(st, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
            die(text);
        } else {
            // Library errors and missing replies leave the connection in an unknown state, so it
            // is treated as dead.
            die(text);
        }
        amqp_maybe_release_buffers(st);
        return std::unexpected(text);
    }

    // A batch of several messages sits under several sequences; the completions are collected, the
    // map is cleared, and the `done` check with exchange makes each batch fire only once.
    void fail_confirms(const std::string& why) {
        std::vector<std::shared_ptr<Batch>> batches;
        for (auto& [seq, b] : unconfirmed)
            if (b->done) batches.push_back(b);
        unconfirmed.clear();
        for (auto& b : batches)
            if (b->done) std::exchange(b->done, {})(AmqpResult<>(std::unexpected(why)));
    }

    // The first reason wins and later calls do nothing; each subscription is finished with the
    // reason and dropped.
    void lose_channel(const std::string& why) {
        if (channel_dead) return;
        channel_dead = why;
        usable = false;
        fail_confirms("channel closed: " + why);
        for (auto& [tag, sub] : subs) sub->finish("channel closed: " + why);
        subs.clear();
    }

    // Like `lose_channel`, but for the whole connection: the first reason is kept, prefixed
    // "connection lost: ".
    void die(const std::string& why) {
        if (dead) return;
        dead = "connection lost: " + why;
        usable = false;
        connected = false;
        fail_confirms(*dead);
        for (auto& [tag, sub] : subs) sub->finish(*dead);
        subs.clear();
    }

    // Example: with {5:A, 6:A, 7:B}, an ack of 6 with `multiple` erases 5 and 6, A's remaining
    // goes 2→0 and A succeeds. A single nack of 7 then marks B refused and fails it. A single tag
    // not in the map is ignored.
    void settle(uint64_t tag, bool multiple, bool refused) {
        auto end = multiple ? unconfirmed.upper_bound(tag) : unconfirmed.find(tag);
        auto begin = multiple ? unconfirmed.begin() : end;
        if (!multiple) {
            if (end == unconfirmed.end()) return;
            ++end;
        }
        std::vector<std::shared_ptr<Batch>> finished;
        for (auto it = begin; it != end; ++it) {
            auto& b = it->second;
            if (refused) b->refused = true;
            if (--b->remaining == 0) finished.push_back(b);
        }
        unconfirmed.erase(begin, end);
        for (auto& b : finished) {
            if (!b->done) continue;
            // One refused message fails the whole batch, though the others may have been stored.
            if (b->refused) std::exchange(b->done, {})(AmqpResult<>(std::unexpected(std::string("the broker refused the message"))));
            else std::exchange(b->done, {})(AmqpResult<>{});
        }
    }

    // A nack with requeue set, for one tag; skipped when the channel cannot take it.
    void requeue(uint64_t tag) {
        if (!channel_error()) amqp_basic_nack(st, kChannel, tag, 0, 1);
    }

    // Reads one frame if one is ready (or, with `wait`, within the heartbeat
    // tick) and acts on it.
    void read_one() {
        // A zero wait never blocks; `run` polls the socket before calling.
        amqp_frame_t f;
        timeval zero{0, 0};
        int rc = amqp_simple_wait_frame_noblock(st, &f, &zero);
        // No complete frame yet.
        if (rc == AMQP_STATUS_TIMEOUT) return;
        // Any other status means the socket is no longer usable.
        if (rc != AMQP_STATUS_OK) {
            die(library_text(rc));
            return;
        }
        // Frames other than methods are passed over.
        if (f.frame_type != AMQP_FRAME_METHOD) return;
        switch (f.payload.method.id) {
        case AMQP_BASIC_DELIVER_METHOD: {
            auto* d = static_cast<amqp_basic_deliver_t*>(f.payload.method.decoded);
            std::string tag = str_of(d->consumer_tag);
            uint64_t delivery_tag = d->delivery_tag;
            amqp_message_t msg;
            // Reads the header and body frames that follow the deliver method.
            amqp_rpc_reply_t r = amqp_read_message(st, f.channel, &msg, 0);
            if (r.reply_type != AMQP_RESPONSE_NORMAL) {
                die(reply_text(r));
                return;
            }
            std::string body = str_of(msg.body);
            amqp_destroy_message(&msg);
            auto it = subs.find(tag);
            if (it == subs.end()) requeue(delivery_tag);  // its consumer is gone
            else it->second->push(AmqpDelivery{delivery_tag, std::move(body)});
            break;
        }
        case AMQP_BASIC_ACK_METHOD: {
            auto* a = static_cast<amqp_basic_ack_t*>(f.payload.method.decoded);
            // A publisher confirm from the broker.
            settle(a->delivery_tag, a->multiple, false);
            break;
        }
        case AMQP_BASIC_NACK_METHOD: {
            auto* n = static_cast<amqp_basic_nack_t*>(f.payload.method.decoded);
            settle(n->delivery_tag, n->multiple, true);
            break;
        }
        case AMQP_BASIC_CANCEL_METHOD: {
            // The broker ended a subscription (its queue was deleted).
            auto* c = static_cast<amqp_basic_cancel_t*>(f.payload.method.decoded);
            // Looked up by tag; a cancel for a subscription already gone is ignored.
            auto it = subs.find(str_of(c->consumer_tag));
            if (it != subs.end()) {
                it->second->finish(std::nullopt);
                subs.erase(it);
            }
            break;
        }
        case AMQP_CHANNEL_CLOSE_METHOD: {
            auto* m = static_cast<amqp_channel_close_t*>(f.payload.method.decoded);
            std::string text = "server channel error " + std::to_string(m->reply_code) + ", message: " +
                               str_of(m->reply_text);
            amqp_channel_close_ok_t ok{};
            // Answered on the frame's own channel before the channel is marked dead.
            amqp_send_method(st, f.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            lose_channel(text);
            break;
        }
        case AMQP_CONNECTION_CLOSE_METHOD: {
            auto* m = static_cast<amqp_connection_close_t*>(f.payload.method.decoded);
            std::string text = "server connection error " + std::to_string(m->reply_code) + ", message: " +
                               str_of(m->reply_text);
            amqp_connection_close_ok_t ok{};
            // Connection-level close-ok goes on channel 0.
            amqp_send_method(st, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
            die(text);
            break;
        }
        default: break;
        }
        // The decoded method lives in client buffers; they may be freed only once the data has
        // been copied out.
        amqp_maybe_release_buffers(st);
    }

    // Jobs are swapped out under the lock and run without it, so submitters never wait on broker
    // I/O. Stopping waits for a pass with no jobs, so jobs queued before the stop still run.
    void run() {
        while (true) {
            std::deque<Job> batch;
            bool stop;
            {
                std::lock_guard lock(mutex);
                batch.swap(jobs);
                stop = stopping;
            }
            for (auto& job : batch) job(*this);
            if (stop && batch.empty()) break;
            if (!batch.empty()) continue;

            // Frames the client has already buffered would not make the socket readable, so they
            // are read before polling.
            if (connected && (amqp_frames_enqueued(st) || amqp_data_in_buffer(st))) {
                read_one();
                continue;
            }
            // An fd of -1 is skipped by poll, so an unconnected loop waits on wakes alone.
            pollfd fds[2] = {{wake_fd, POLLIN, 0}, {-1, POLLIN, 0}};
            int nfds = 1;
            int timeout = -1;
            if (connected) {
                fds[1].fd = amqp_get_sockfd(st);
                nfds = 2;
                // Often enough to send heartbeats in time and notice missing ones.
                if (heartbeat > 0) timeout = std::max(50, heartbeat * 1000 / 4);
            }
            int n = ::poll(fds, nfds, timeout);
            // An interrupted poll just goes round again.
            if (n < 0 && errno != EINTR) {
                die("poll: " + os_error_description(errno));
                continue;
            }
            if (fds[0].revents) {
                // Drains the eventfd so the next poll blocks until a new wake.
                uint64_t v;
                [[maybe_unused]] auto r = ::read(wake_fd, &v, sizeof v);
            }
            // `read_one` also runs on a timeout, giving the client a call on the connection
            // between frames.
            if (connected && (n == 0 || (nfds == 2 && fds[1].revents))) read_one();
        }
        // A clean goodbye, so that the broker requeues at once what this
        // connection held; bounded in case the broker does not answer.
        if (connected) {
            // At most one second for the broker's close-ok.
            timeval tv{1, 0};
            amqp_set_rpc_timeout(st, &tv);
            amqp_connection_close(st, AMQP_REPLY_SUCCESS);
        }
        // Fails any confirms and subscriptions still pending; does nothing if the connection is
        // already dead.
        die("connection closed");
    }
};

AmqpConnection::AmqpConnection() : io_(std::make_unique<Io>()) {
    // Counted before the thread starts, so `live_threads` includes a thread that is still
    // starting.
    g_live_threads.fetch_add(1);
    io_->thread = std::thread([io = io_.get()] {
        prepare_thread_locals();
        // Memory running out mid-job ends the connection, not the process;
        // the loop stays to answer later jobs with the error.
        for (bool done = false; !done;) {
            // After an allocation failure the connection is marked dead and `run` is entered
            // again, so later jobs still get answered with the channel error.
            try {
                io->run();
                done = true;
            } catch (const std::bad_alloc&) {
                // `die` itself may allocate; if it fails again, the loop simply retries.
                try {
                    io->die("out of memory");
                } catch (const std::bad_alloc&) {
                }
            }
        }
        g_live_threads.fetch_sub(1);
    });
}

AmqpConnection::~AmqpConnection() {
    if (inherited()) {
        // The parent's: its I/O thread is not in this process (nothing to
        // join), its lock may have been held at the fork, and a goodbye on
        // its socket would close the parent's connection. Leave it all be;
        // only memory is lost.
        (void)io_.release();
        // `io_` is released without being destroyed, which skips Io's destructor and its socket
        // close.
        return;
    }
    {
        std::lock_guard lock(io_->mutex);
        // Set under the mutex so the loop sees it together with any last jobs.
        io_->stopping = true;
    }
    io_->wake();
    // When the last owner lets go on the I/O thread itself, joining would wait on itself, so the
    // thread is detached.
    if (io_->thread.get_id() == std::this_thread::get_id()) io_->thread.detach();
    else io_->thread.join();
}

int AmqpConnection::live_threads() { return g_live_threads.load(); }

// The job runs on the I/O thread after every job submitted before it.
void AmqpConnection::submit(Job job) {
    {
        std::lock_guard lock(io_->mutex);
        io_->jobs.push_back(std::move(job));
    }
    io_->wake();
}

// Always false in a forked child, whatever the parent's flag says.
bool AmqpConnection::usable() const { return !inherited() && io_->usable.load(); }

Async<AmqpResult<std::shared_ptr<AmqpConnection>>> AmqpConnection::connect(std::string uri) {
    auto e = parse_amqp_uri(uri);
    if (!e) co_return std::unexpected(std::move(e.error()));
    co_return co_await connect(std::move(*e));
}

// If login fails, `c` is dropped and its destructor stops the I/O thread before the error returns.
Async<AmqpResult<std::shared_ptr<AmqpConnection>>> AmqpConnection::connect(AmqpEndpoint endpoint) {
    std::shared_ptr<AmqpConnection> c(new AmqpConnection());
    auto r = co_await c->login(std::move(endpoint));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return c;
}

// Not a coroutine: GCC 12 mishandles a lambda capture made inside a
// co_await expression (the capture is destroyed twice).
Async<AmqpResult<>> AmqpConnection::login(AmqpEndpoint endpoint) {
    return call<AmqpResult<>>([endpoint = std::move(endpoint)](Io& io) { return io.connect(endpoint); });
}

// One channel per connection: once opened, or once lost, it cannot be opened again.
Async<AmqpResult<>> AmqpConnection::open_channel() {
    return call<AmqpResult<>>([](Io& io) -> AmqpResult<> {
        if (io.dead) return std::unexpected(*io.dead);
        if (io.channel_open || io.channel_dead) return std::unexpected(std::string("channel already opened"));
        amqp_channel_open(io.st, kChannel);
        if (auto r = io.check_rpc(); !r) return r;
        // Marked open before the next steps, so a failure there is reported by `channel_error` as
        // a dead channel rather than one never opened.
        io.channel_open = true;
        // Confirm mode makes the broker ack or nack each publish, which `settle` relies on.
        amqp_confirm_select(io.st, kChannel);
        if (auto r = io.check_rpc(); !r) return r;
        // Limits unacked deliveries to `prefetch` per consumer on this channel, with no byte
        // limit.
        amqp_basic_qos(io.st, kChannel, 0, io.prefetch, 0);
        if (auto r = io.check_rpc(); !r) return r;
        return {};
    });
}

Async<AmqpResult<>> AmqpConnection::declare(std::string queue) {
    return call<AmqpResult<>>([queue = std::move(queue)](Io& io) -> AmqpResult<> {
        if (auto e = io.channel_error()) return std::unexpected(*e);
        // The broker would make up a name of its own.
        if (queue.empty()) return std::unexpected(std::string("queue name must not be empty"));
        if (auto e = short_string_error(queue, "queue name")) return std::unexpected(*e);
        // Durable, not passive, not exclusive, not auto-deleted.
        amqp_queue_declare(io.st, kChannel, bytes_of(queue), 0, 1, 0, 0, amqp_empty_table);
        return io.check_rpc();
    });
}

Async<AmqpResult<AmqpConnection::QueueCounts>> AmqpConnection::declare_passive(std::string queue) {
    return call<AmqpResult<QueueCounts>>([queue = std::move(queue)](Io& io) -> AmqpResult<QueueCounts> {
        if (auto e = io.channel_error()) return std::unexpected(*e);
        if (auto e = short_string_error(queue, "queue name")) return std::unexpected(*e);
        // Passive: only checks that the queue exists and reads its counts, creating nothing.
        auto* ok = amqp_queue_declare(io.st, kChannel, bytes_of(queue), 1, 0, 0, 0, amqp_empty_table);
        if (!ok) {
            auto r = io.check_rpc();
            // A null reply with a normal RPC status is reported as "no reply".
            return std::unexpected(r ? std::string("no reply") : r.error());
        }
        // Counts are copied before the client buffers holding the reply are released.
        QueueCounts c{ok->message_count, ok->consumer_count};
        amqp_maybe_release_buffers(io.st);
        return c;
    });
}

Async<AmqpResult<>> AmqpConnection::purge(std::string queue) {
    return call<AmqpResult<>>([queue = std::move(queue)](Io& io) -> AmqpResult<> {
        if (auto e = io.channel_error()) return std::unexpected(*e);
        if (auto e = short_string_error(queue, "queue name")) return std::unexpected(*e);
        amqp_queue_purge(io.st, kChannel, bytes_of(queue));
        return io.check_rpc();
    });
}

Async<AmqpResult<>> AmqpConnection::remove(std::string queue) {
    return call<AmqpResult<>>([queue = std::move(queue)](Io& io) -> AmqpResult<> {
        if (auto e = io.channel_error()) return std::unexpected(*e);
        if (auto e = short_string_error(queue, "queue name")) return std::unexpected(*e);
        // Neither if-unused nor if-empty is set, so the queue goes even with consumers or
        // messages.
        amqp_queue_delete(io.st, kChannel, bytes_of(queue), 0, 0);
        return io.check_rpc();
    });
}

Async<AmqpResult<std::shared_ptr<AmqpSubscription>>> AmqpConnection::consume(std::string queue, std::string tag) {
    using R = AmqpResult<std::shared_ptr<AmqpSubscription>>;
    return call<R>([queue = std::move(queue), tag = std::move(tag)](Io& io) -> R {
        if (auto e = io.channel_error()) return std::unexpected(*e);
        if (auto e = short_string_error(queue, "queue name")) return std::unexpected(*e);
        if (auto e = short_string_error(tag, "consumer tag")) return std::unexpected(*e);
        // A duplicate non-empty tag is refused here, before the broker sees it.
        if (!tag.empty() && io.subs.contains(tag))
            return std::unexpected("consumer tag '" + tag + "' is already in use on this channel");
        // Manual acks (no-ack 0), not exclusive, with no no-local flag.
        auto* ok = amqp_basic_consume(io.st, kChannel, bytes_of(queue), bytes_of(tag), 0, 0, 0, amqp_empty_table);
        if (!ok) {
            auto r = io.check_rpc();
            return std::unexpected(r ? std::string("no reply") : r.error());
        }
        // An empty tag is filled in by the broker.
        auto sub = std::make_shared<AmqpSubscription>(str_of(ok->consumer_tag));
        amqp_maybe_release_buffers(io.st);
        // Registered under the broker's tag, which is what its deliveries carry.
        io.subs.emplace(sub->tag(), sub);
        return sub;
    });
}

void AmqpConnection::cancel(std::shared_ptr<AmqpSubscription> sub, std::vector<uint64_t> unsettled) {
    // Nothing is sent; the broker subscription belongs to the parent.
    if (inherited()) return;  // the parent's consumer stays the parent's
    submit([sub = std::move(sub), unsettled = std::move(unsettled)](Io& io) {
        auto it = io.subs.find(sub->tag());
        // A different object under the same tag means this subscription ended and the tag was
        // reused.
        if (it == io.subs.end() || it->second != sub) return;  // already ended
        if (io.channel_error()) return;
        amqp_basic_cancel(io.st, kChannel, bytes_of(sub->tag()));
        bool cancelled = static_cast<bool>(io.check_rpc());
        // Removed whether or not the cancel succeeded; a failed cancel already marked the channel
        // or connection dead.
        io.subs.erase(sub->tag());
        if (!cancelled) return;
        // Deliveries still on their way find no subscription and are
        // requeued as they arrive.
        for (uint64_t t : unsettled) io.requeue(t);
        for (uint64_t t : sub->take_buffered()) io.requeue(t);
        // Wakes any waiting `next` with the end.
        sub->finish(std::nullopt);
    });
}

// The returned await ends when every body is confirmed, one is refused, or the channel or
// connection fails.
Async<AmqpResult<>> AmqpConnection::publish(std::string routing_key, std::vector<std::string> bodies) {
    return detail::await_completion<AmqpResult<>>(
        [this, rk = std::move(routing_key), bodies = std::move(bodies)](detail::Completion<AmqpResult<>> done) mutable {
            if (inherited()) [[unlikely]] return detail::refuse_inherited(done);
            submit([rk = std::move(rk), bodies = std::move(bodies), done = std::move(done)](Io& io) mutable {
                if (auto e = io.channel_error()) return (void)done(AmqpResult<>(std::unexpected(*e)));
                if (auto e = short_string_error(rk, "routing key")) return (void)done(AmqpResult<>(std::unexpected(*e)));
                // No messages: success at once, with nothing waiting for a confirm.
                if (bodies.empty()) return (void)done(AmqpResult<>{});
                auto batch = std::make_shared<Io::Batch>();
                batch->done = std::move(done);
                amqp_basic_properties_t props{};
                props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
                props.delivery_mode = 2;  // persistent
                for (const auto& body : bodies) {
                    // The empty exchange is the default exchange, which routes by queue name;
                    // neither mandatory nor immediate is set.
                    int rc = amqp_basic_publish(io.st, kChannel, amqp_empty_bytes, bytes_of(rk), 0, 0, &props,
                                                bytes_of(body));
                    if (rc != AMQP_STATUS_OK) {
                        // Fails what was published with it too.
                        io.unconfirmed.emplace(++io.next_seq, batch);
                        ++batch->remaining;
                        io.die(library_text(rc));
                        return;
                    }
                    io.unconfirmed.emplace(++io.next_seq, batch);
                    ++batch->remaining;
                }
            });
        });
}

Async<AmqpResult<>> AmqpConnection::ack(uint64_t tag) {
    return call<AmqpResult<>>([tag](Io& io) -> AmqpResult<> {
        if (auto e = io.channel_error()) return std::unexpected(*e);
        // Settles just this tag (multiple 0).
        int rc = amqp_basic_ack(io.st, kChannel, tag, 0);
        if (rc != AMQP_STATUS_OK) {
            io.die(library_text(rc));
            // A write failure kills the whole connection; the caller sees its reason.
            return std::unexpected(*io.dead);
        }
        return {};
    });
}

Async<AmqpResult<>> AmqpConnection::nack(uint64_t tag, bool requeue) {
    return call<AmqpResult<>>([tag, requeue](Io& io) -> AmqpResult<> {
        if (auto e = io.channel_error()) return std::unexpected(*e);
        // Settles just this tag, putting the message back on the queue only when `requeue` is set.
        int rc = amqp_basic_nack(io.st, kChannel, tag, 0, requeue ? 1 : 0);
        if (rc != AMQP_STATUS_OK) {
            io.die(library_text(rc));
            return std::unexpected(*io.dead);
        }
        return {};
    });
}

void AmqpConnection::reject(uint64_t tag) {
    if (inherited()) return;
    // Fire and forget: no result reaches the caller, and the message is not requeued (requeue 0).
    submit([tag](Io& io) {
        if (io.channel_error()) return;
        if (int rc = amqp_basic_reject(io.st, kChannel, tag, 0); rc != AMQP_STATUS_OK) io.die(library_text(rc));
    });
}

}  // namespace zorv::queue
