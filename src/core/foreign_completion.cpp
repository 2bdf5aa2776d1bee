#include "core/foreign_completion.hpp"

namespace zorv::detail {

namespace {

// Shut down before the scheduler, which was made with the context: asio
// shuts services down newest first, then destroys them.
class CompletionService final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit CompletionService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), registry(std::make_shared<CompletionRegistry>()) {}
    void shutdown() override { registry->shutdown(); }
    std::shared_ptr<CompletionRegistry> registry;
};

asio::execution_context::id CompletionService::id;

}  // namespace

std::shared_ptr<CompletionRegistry> CompletionRegistry::of(asio::execution_context& ctx) {
    return asio::use_service<CompletionService>(ctx).registry;
}

void CompletionRegistry::shutdown() {
    List gone;
    {
        // Waits for a call that is posting or releasing its work.
        std::lock_guard lock(mutex);
        alive = false;
        gone.swap(pending);
    }
    // Outside the mutex: a frame destroyed here may hold completions of
    // this registry, whose destructors take it.
    gone.clear_and_dispose([](PendingCompletion* p) { delete p; });
}

}  // namespace zorv::detail
