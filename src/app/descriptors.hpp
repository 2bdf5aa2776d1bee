// The module descriptors made from Python: data only. As modules they answer
// the queries from their fields and every lifecycle operation succeeds at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/module.hpp"

namespace zorv {

struct ModuleDescriptor {
    std::string name;
    std::vector<std::string> dependencies;
    int32_t priority = 0;
    bool is_critical = true;

    std::vector<std::string_view> dependency_views() const {
        return {dependencies.begin(), dependencies.end()};
    }
};

// A plain record, taken by no builder method.
struct PythonModule {
    ModuleDescriptor desc;

    explicit PythonModule(std::string name) : desc{std::move(name), {}, 0, true} {}
};

// A module interface whose descriptive members answer from a descriptor.
template <class Interface>
class Described : public Interface {
public:
    ModuleDescriptor desc;

    explicit Described(std::string name) : desc{std::move(name), {}, 0, true} {}
    explicit Described(ModuleDescriptor d) : desc(std::move(d)) {}

    std::string_view name() const override { return desc.name; }
    bool is_critical() const override { return desc.is_critical; }
    int32_t priority() const override { return desc.priority; }
    std::vector<std::string_view> dependencies() const override { return desc.dependency_views(); }
    void each_dependency(DependencySink sink, void* state) const override {
        for (const std::string& d : desc.dependencies) sink(state, d);
    }
};

// Synchronous.
class PythonServiceModule final : public Described<ServiceModule> {
public:
    using Described::Described;
};

// Asynchronous descriptors: every operation completes without suspending.
class AsyncDescriptorModule : public Described<AsyncServiceModule> {
public:
    using Described::Described;

    Async<Result<>> init(ServiceContext& context) override;
    Async<Result<>> before_start(ServiceContext& context) override;
    Async<Result<>> start(ServiceContext& context) override;
    Async<Result<>> after_start(ServiceContext& context) override;
    Async<Result<>> before_shutdown(ServiceContext& context) override;
    Async<Result<>> shutdown(ServiceContext& context) override;
    Async<Result<>> after_shutdown(ServiceContext& context) override;
};

class PythonAsyncServiceModule final : public AsyncDescriptorModule {
public:
    using AsyncDescriptorModule::AsyncDescriptorModule;
};

class PythonModuleAdapter final : public AsyncDescriptorModule {
public:
    using AsyncDescriptorModule::AsyncDescriptorModule;
};

}  // namespace zorv
