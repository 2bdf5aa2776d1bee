// State that belongs to the process that made it: connections, the locks
// that guard them, the threads that tend them. A forked child that reaches for
// it gets a value of its own, made afresh; the copy it inherited is never used
// again and never destroyed there. A lock in that copy may be held by a thread
// that does not exist in the child, a thread it owns cannot be joined there,
// and a connection in it is the parent's: one word sent or read on it would
// cross the two processes' replies. The child only hands the copy to
// `T::drop_inherited()`, once, which may close the child's own descriptors of
// it, sending nothing on them; the memory stays where it is.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "core/fork.hpp"

namespace zorv {

template <class T>
class PerProcess {
public:
    template <class... A>
    explicit PerProcess(A&&... args) : node_(new Node(std::forward<A>(args)...)) {}

    ~PerProcess() {
        Node* n = node_.load(std::memory_order_acquire);
        if (n->generation == fork_generation()) delete n;
        else n->value.drop_inherited();
    }

    PerProcess(const PerProcess&) = delete;
    PerProcess& operator=(const PerProcess&) = delete;

    // This process's value; in a forked child the first call makes it with
    // `make()`, which returns a T.
    template <class Make>
    T& get(Make&& make) {
        Node* n = node_.load(std::memory_order_acquire);
        if (n->generation != fork_generation()) [[unlikely]] n = renew(n, make);
        return n->value;
    }

private:
    struct Made {};
    struct Node {
        template <class... A>
        explicit Node(A&&... args) : value(std::forward<A>(args)...) {}
        template <class Make>
        Node(Made, Make& make) : value(make()) {}
        const uint64_t generation = fork_generation();
        T value;
    };

    template <class Make>
    [[gnu::noinline, gnu::cold]] Node* renew(Node* n, Make& make) {
        while (n->generation != fork_generation()) {
            auto* fresh = new Node(Made{}, make);
            if (node_.compare_exchange_strong(n, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
                n->value.drop_inherited();
                return fresh;
            }
            delete fresh;  // another thread of this process was first: n is its node now
        }
        return n;
    }

    std::atomic<Node*> node_;
};

}  // namespace zorv
