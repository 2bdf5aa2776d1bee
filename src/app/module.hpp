// The two module interfaces and the slot that holds one module for the runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"

namespace zorv {

class ServiceContext;

// Receives dependency entries one by one, in order.
using DependencySink = void (*)(void* state, std::string_view dependency);

// A synchronous module. The queries must give the same answers while the
// dependency sort runs; the returned views live as long as the module.
class ServiceModule {
public:
    virtual ~ServiceModule() = default;

    virtual std::string_view name() const = 0;
    virtual bool is_critical() const = 0;
    virtual int32_t priority() const { return 0; }
    virtual std::vector<std::string_view> dependencies() const { return {}; }
    // The same entries without building a list; modules with their own
    // storage may answer directly.
    virtual void each_dependency(DependencySink sink, void* state) const {
        for (std::string_view d : dependencies()) sink(state, d);
    }

    virtual Result<> init(ServiceContext&) { return {}; }
    virtual Result<> before_start(ServiceContext&) { return {}; }
    virtual Result<> start(ServiceContext&) { return {}; }
    virtual Result<> after_start(ServiceContext&) { return {}; }
    virtual Result<> before_shutdown(ServiceContext&) { return {}; }
    virtual Result<> shutdown(ServiceContext&) { return {}; }
    virtual Result<> after_shutdown(ServiceContext&) { return {}; }
};

// An asynchronous module: the same queries; each lifecycle operation is a
// coroutine that may keep the module and the context borrowed until it ends.
class AsyncServiceModule {
public:
    virtual ~AsyncServiceModule() = default;

    virtual std::string_view name() const = 0;
    virtual bool is_critical() const = 0;
    virtual int32_t priority() const = 0;
    virtual std::vector<std::string_view> dependencies() const = 0;
    virtual void each_dependency(DependencySink sink, void* state) const {
        for (std::string_view d : dependencies()) sink(state, d);
    }

    virtual Async<Result<>> init(ServiceContext& context) = 0;
    virtual Async<Result<>> before_start(ServiceContext& context) = 0;
    virtual Async<Result<>> start(ServiceContext& context) = 0;
    virtual Async<Result<>> after_start(ServiceContext& context) = 0;
    virtual Async<Result<>> before_shutdown(ServiceContext& context) = 0;
    virtual Async<Result<>> shutdown(ServiceContext& context) = 0;
    virtual Async<Result<>> after_shutdown(ServiceContext& context) = 0;
};

// One module with the interface that drives it. The slot owns the module.
class ModuleSlot {
public:
    using Module = std::variant<std::unique_ptr<ServiceModule>, std::unique_ptr<AsyncServiceModule>>;

    static ModuleSlot make_sync(std::unique_ptr<ServiceModule> m) { return ModuleSlot(std::move(m)); }
    static ModuleSlot make_async(std::unique_ptr<AsyncServiceModule> m) { return ModuleSlot(std::move(m)); }

    bool is_sync() const { return module_.index() == 0; }
    bool is_async() const { return module_.index() == 1; }
    // Null when the slot holds the other kind.
    ServiceModule* sync_module() const {
        auto* p = std::get_if<0>(&module_);
        return p ? p->get() : nullptr;
    }
    AsyncServiceModule* async_module() const {
        auto* p = std::get_if<1>(&module_);
        return p ? p->get() : nullptr;
    }

    // The queries, whatever the kind.
    std::string_view name() const {
        return std::visit([](const auto& m) { return m->name(); }, module_);
    }
    bool is_critical() const {
        return std::visit([](const auto& m) { return m->is_critical(); }, module_);
    }
    int32_t priority() const {
        return std::visit([](const auto& m) { return m->priority(); }, module_);
    }
    std::vector<std::string_view> dependencies() const {
        return std::visit([](const auto& m) { return m->dependencies(); }, module_);
    }
    void each_dependency(DependencySink sink, void* state) const {
        std::visit([&](const auto& m) { m->each_dependency(sink, state); }, module_);
    }

    // Set by the runtime after a non-critical module failed; never cleared.
    bool failed = false;

private:
    explicit ModuleSlot(Module m) : module_(std::move(m)) {}
    Module module_;
};

}  // namespace zorv
