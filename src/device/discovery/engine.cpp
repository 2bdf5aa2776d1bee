/*
 * Runs device discovery in a fixed category order through the registered providers, then through
 * the enabled plug-ins, and optionally adds a mock set built from the context's CPU count and
 * memory size. Each run is recorded in shared statistics and in a map of known devices keyed by
 * id. Every piece of shared state sits behind an AsyncRwLock held through a shared_ptr: the
 * plug-in map, the enabled names, the provider list, the stats, the known map, and each plug-in's
 * instance and status. If a lock cannot be taken, that step yields nothing rather than an error.
 * Set-up calls take blocking locks; discovery awaits its locks. Plug-in and provider failures are
 * logged as warnings and skipped.
 */
#include "device/discovery/engine.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/facade.hpp"

namespace zorv::device::discovery {

namespace {
// Log targets: plug-in and provider failures get their own sub-targets, and run-level messages go
// to the base target.
constexpr std::string_view kTarget = "zorv::device::discovery";
constexpr std::string_view kPluginsTarget = "zorv::device::discovery::plugins";
constexpr std::string_view kProvidersTarget = "zorv::device::discovery::providers";

// A lock error here can only be poisoning by a plug-in or provider that
// threw; the step then finds nothing from that source.
template <class Guard>
bool held(const Guard& g) { return g.has_value(); }
}  // namespace

std::string PluginError::display() const {
    // Indexed directly by kind_, so the entries must stay in the same order as PluginError::Kind,
    // twelve for twelve. For example, PluginError(NotFound, "gpu") displays as "Plugin not found:
    // gpu".
    static constexpr const char* prefixes[] = {
        "Plugin load failed: ", "Plugin initialization failed: ", "Plugin discovery failed: ",
        "Plugin not found: ", "Plugin already registered: ", "Unsupported platform for plugin",
        "Permission denied: ", "Library load failed: ", "Symbol resolution failed: ",
        "Library unload failed: ", "Plugin version mismatch: ", "Unknown error: ",
    };
    // UnsupportedPlatform prints its prefix alone, and any text given with it is dropped.
    if (kind_ == UnsupportedPlatform) return prefixes[kind_];
    return prefixes[kind_] + text_;
}

// A new wrapper starts Ready. Instance and status each sit in their own shared lock, so copies of
// the wrapper (the registry map holds wrappers by value) share one plug-in and one status.
PluginWrapper::PluginWrapper(std::shared_ptr<DiscoveryPlugin> plugin, std::string desc)
    : instance(std::make_shared<AsyncRwLock<std::shared_ptr<DiscoveryPlugin>>>(std::move(plugin))),
      status(std::make_shared<AsyncRwLock<PluginStatus>>(PluginStatus::Ready)),
      description(std::move(desc)) {}

Async<std::expected<std::vector<Device>, PluginError>> PluginWrapper::discover(const DiscoveryContext& ctx) const {
    // Local copies keep both locks alive for the whole coroutine frame, independent of the wrapper
    // it was called on.
    auto st = status;
    auto inst = instance;
    {
        auto before = co_await st->write("plugin status");
        // If the status lock fails, the status is left as it was and discovery still runs.
        if (before) **before = PluginStatus::Discovering;
    }
    // Dropped while the plug-in works (its caller was interrupted), the
    // plug-in is Ready again rather than Discovering for good.
    struct Settle {
        std::shared_ptr<AsyncRwLock<PluginStatus>>& st;
        bool done = false;
        ~Settle() {
            if (done) return;
            // try_write is used because a destructor cannot await. If the lock is not available at
            // that moment, the status keeps its current value.
            if (auto w = st->try_write("plugin status")) **w = PluginStatus::Ready;
        }
    } settle{st};
    // This error stands when the instance lock fails or the held plug-in pointer is null.
    std::expected<std::vector<Device>, PluginError> result =
        std::unexpected(PluginError(PluginError::Unknown, "plugin lock poisoned"));
    {
        auto r = co_await inst->read("plugin instance");
        if (r && **r) result = co_await (**r)->discover(ctx);
    }
    auto after = co_await st->write("plugin status");
    // done is set only after the final write lock is held. A frame destroyed while still waiting
    // for that lock therefore still gets Settle's reset to Ready.
    settle.done = true;
    if (after) **after = PluginStatus::Ready;
    co_return result;
}

PluginRegistry::PluginRegistry()
    : plugins_(std::make_shared<AsyncRwLock<std::map<std::string, PluginWrapper>>>()),
      enabled_(std::make_shared<AsyncRwLock<std::set<std::string>>>()) {}

std::expected<void, PluginError> PluginRegistry::register_plugin(const std::string& name,
                                                                 std::shared_ptr<DiscoveryPlugin> p) {
    // A lock failure becomes Unknown carrying the lock error's text. A second registration under
    // an existing name returns AlreadyRegistered with that name and leaves the first one in place.
    auto w = plugins_->blocking_write("plugins for register");
    if (!w) return std::unexpected(PluginError(PluginError::Unknown, w.error().display()));
    if ((*w)->contains(name)) return std::unexpected(PluginError(PluginError::AlreadyRegistered, name));
    (*w)->emplace(name, PluginWrapper(std::move(p)));
    return {};
}

void PluginRegistry::enable(const std::string& name) {
    // Names need not be registered yet; names with no plug-in are skipped at discovery. A lock
    // failure is ignored silently.
    if (auto w = enabled_->blocking_write("enabled plugins"); w) (*w)->insert(name);
}

PluginStatus PluginRegistry::status_of(const std::string& name) const {
    auto r = plugins_->blocking_read("plugins for status");
    // Failed is returned for a lock failure and for an unknown name alike, not only for a plug-in
    // that failed.
    if (!r) return PluginStatus::Failed;
    auto it = (*r)->find(name);
    if (it == (*r)->end()) return PluginStatus::Failed;
    auto s = it->second.status->blocking_read("plugin status");
    return s ? **s : PluginStatus::Failed;
}

Async<std::vector<Device>> PluginRegistry::discover_all(const DiscoveryContext& ctx) const {
    std::vector<Device> out;
    // Both read locks stay held across every plug-in's await, so blocking register or enable calls
    // wait until the whole pass ends.
    auto enabled = co_await enabled_->read("enabled plugins");
    if (!held(enabled)) co_return out;
    auto plugins = co_await plugins_->read("plugins");
    if (!held(plugins)) co_return out;
    // Plug-ins run one after another in the sorted order of the std::set, not in the order they
    // were enabled.
    for (const std::string& name : **enabled) {
        auto it = (*plugins)->find(name);
        if (it == (*plugins)->end()) continue;
        auto r = co_await it->second.discover(ctx);
        if (r) {
            for (auto& d : *r) out.push_back(std::move(d));
        } else {
            // One plug-in's failure drops only its own devices; the remaining plug-ins still run.
            facade::warn(kPluginsTarget, "Plugin {} discovery failed: {}", name, r.error().display());
        }
    }
    co_return out;
}

ProviderRegistry::ProviderRegistry()
    : list_(std::make_shared<AsyncRwLock<std::vector<std::shared_ptr<DiscoveryProvider>>>>()) {}

void ProviderRegistry::add(std::shared_ptr<DiscoveryProvider> p) {
    if (auto w = list_->blocking_write("providers for add"); w) (*w)->push_back(std::move(p));
}

Async<std::vector<Device>> ProviderRegistry::discover_devices(DeviceCategory category,
                                                              const DiscoveryContext& ctx) const {
    std::vector<Device> out;
    // The provider list's read lock is held across each provider's discover, so add() waits for
    // the pass to end.
    auto list = co_await list_->read("providers");
    if (!held(list)) co_return out;
    // Providers are asked in the order they were added. One that lists several categories is
    // called once for each category requested.
    for (const auto& p : **list) {
        auto cats = p->supported_categories();
        if (std::find(cats.begin(), cats.end(), category) == cats.end()) continue;
        if (!p->is_available(ctx)) continue;
        auto r = co_await p->discover(ctx);
        if (r) {
            for (auto& d : *r) out.push_back(std::move(d));
        } else {
            facade::warn(kProvidersTarget, "Provider {} failed: {}", p->name(), r.error());
        }
    }
    co_return out;
}

// Config and context are copied into const shared objects, fixed for the life of this instance.
DeviceDiscovery::DeviceDiscovery(DiscoveryConfig config, DiscoveryContext context)
    : config_(std::make_shared<const DiscoveryConfig>(config)),
      context_(std::make_shared<const DiscoveryContext>(context)),
      providers_(std::make_shared<ProviderRegistry>()),
      plugins_(std::make_shared<AsyncRwLock<PluginRegistry>>()),
      stats_(std::make_shared<AsyncRwLock<DiscoveryStats>>()),
      known_(std::make_shared<AsyncRwLock<std::unordered_map<std::string, Device>>>()) {}

std::expected<void, PluginError> DeviceDiscovery::register_plugin(const std::string& name,
                                                                  std::shared_ptr<DiscoveryPlugin> p) {
    // The registry sits behind its own lock, with further locks inside it. A failure of this outer
    // lock returns Unknown carrying its text.
    auto w = plugins_->blocking_write("plugin registry");
    if (!w) return std::unexpected(PluginError(PluginError::Unknown, w.error().display()));
    return (*w)->register_plugin(name, std::move(p));
}

void DeviceDiscovery::enable_plugin(const std::string& name) {
    if (auto w = plugins_->blocking_write("plugin registry"); w) (*w)->enable(name);
}

PluginStatus DeviceDiscovery::plugin_status(const std::string& name) const {
    auto r = plugins_->blocking_read("plugin registry");
    return r ? (*r)->status_of(name) : PluginStatus::Failed;
}

DiscoveryStats DeviceDiscovery::stats() const {
    auto r = stats_->blocking_read("discovery stats");
    // A default, all-zero record is returned when the stats lock fails.
    return r ? **r : DiscoveryStats{};
}

size_t DeviceDiscovery::known_device_count() const {
    auto r = known_->blocking_read("known devices");
    return r ? (*r)->size() : 0;
}

// Times only the provider pass. It writes last_duration_ms and adds to total_devices_found under
// two separate lock acquisitions, so a reader can see one update without the other.
Async<Result<std::vector<Device>>> DeviceDiscovery::discover_category(DeviceCategory category) {
    auto start = std::chrono::steady_clock::now();
    std::vector<Device> found = co_await providers_->discover_devices(category, *context_);
    {
        auto w = co_await stats_->write("discovery stats");
        if (w)
            (*w)->last_duration_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               std::chrono::steady_clock::now() - start)
                                                               .count());
    }
    {
        auto w = co_await stats_->write("discovery stats");
        if (w) (*w)->total_devices_found += found.size();
    }
    co_return found;
}

Async<std::vector<Device>> DeviceDiscovery::discover_with_plugins() {
    // The registry's read lock is held for the whole plug-in pass; a lock failure yields an empty
    // list.
    auto reg = co_await plugins_->read("plugin registry");
    if (!reg) co_return std::vector<Device>{};
    co_return co_await (*reg)->discover_all(*context_);
}

// Every call counts as one successful run. The duration in nanoseconds is truncated to whole
// milliseconds: 1,999,999 ns gives 1.
Async<void> DeviceDiscovery::update_stats(std::chrono::nanoseconds duration, uint64_t device_count,
                                          uint64_t categories_succeeded, uint64_t plugin_contributions) {
    auto w = co_await stats_->write("discovery stats");
    if (!w) co_return;
    DiscoveryStats& s = **w;
    s.total_runs += 1;
    s.successful_runs += 1;
    s.total_devices_found += device_count;
    s.last_duration_ms = static_cast<uint64_t>(duration.count() / 1'000'000);
    double n = static_cast<double>(s.successful_runs);
    // Running mean over successful runs. For example, with an average of 100 after 3 runs and a
    // new run of 140 ms: n = 4, giving (3 × 100 + 140) / 4 = 110.
    s.average_duration_ms = ((n - 1) * s.average_duration_ms + static_cast<double>(s.last_duration_ms)) / n;
    s.last_categories_succeeded = categories_succeeded;
    s.last_plugin_contributions = plugin_contributions;
}

Async<Result<std::vector<Device>>> DeviceDiscovery::discover_all() {
    auto start = std::chrono::steady_clock::now();
    const DiscoveryConfig& cfg = *config_;
    std::vector<Device> result;
    uint64_t categories_succeeded = 0, plugin_contributions = 0;

    struct Step {
        bool on;
        DeviceCategory category;
        const char* label;
    };
    // Categories run in the order CPU, Memory, Storage, Network, GPU, USB, regardless of the enum
    // order. Each step is gated by its own config flag.
    const Step steps[] = {
        {cfg.enable_cpu_discovery, DeviceCategory::CPU, "CPU"},
        {cfg.enable_memory_discovery, DeviceCategory::Memory, "Memory"},
        {cfg.enable_storage_discovery, DeviceCategory::Storage, "Storage"},
        {cfg.enable_network_discovery, DeviceCategory::Network, "Network"},
        {cfg.enable_gpu_discovery, DeviceCategory::GPU, "GPU"},
        {cfg.enable_usb_discovery, DeviceCategory::USB, "USB"},
    };
    for (const Step& step : steps) {
        if (!step.on) continue;
        auto r = co_await discover_category(step.category);
        if (r) {
            for (auto& d : *r) result.push_back(std::move(d));
            ++categories_succeeded;
        } else {
            // A failed category is only logged. Its devices are absent, and it does not count
            // toward categories_succeeded.
            facade::warn(kTarget, "{} discovery failed: {}", step.label, r.error().display());
        }
    }

    if (cfg.enable_plugin_discovery) {
        auto found = co_await discover_with_plugins();
        if (!found.empty()) {
            for (auto& d : found) result.push_back(std::move(d));
            // A flag rather than a count: 1 whenever any plug-in found at least one device.
            plugin_contributions = 1;
        }
    }

    // The mock set is used only when providers and plug-ins together found nothing. Only CPU,
    // Memory and Network get mocks, each still gated by its own flag.
    if (cfg.enable_mock_fallback && result.empty()) {
        facade::info(kTarget, "No devices discovered, using mock fallback");
        const DiscoveryContext& ctx = *context_;
        // Bytes to GiB. For example, 17179869184 bytes gives 16.0, shown as "16.00 GB" in the
        // memory mock's name.
        double gb = static_cast<double>(ctx.total_memory_bytes) / 1073741824.0;
        if (cfg.enable_cpu_discovery) {
            Device d(fmt::format("Mock CPU ({} cores)", ctx.cpu_count), DeviceType::CPU);
            d.capabilities.compute_units = ctx.cpu_count;
            d.capabilities.memory_gb = gb;
            result.push_back(std::move(d));
        }
        if (cfg.enable_memory_discovery) {
            Device d(fmt::format("Mock Memory ({:.2f} GB)", gb), DeviceType::Memory);
            d.capabilities.compute_units = 0;
            d.capabilities.memory_gb = gb;
            result.push_back(std::move(d));
        }
        if (cfg.enable_network_discovery) {
            Device d("Mock Loopback Interface", DeviceType::Network);
            d.capabilities.bandwidth_gbps = 1.0;
            result.push_back(std::move(d));
        }
    }

    // The elapsed time covers the whole run: categories, plug-ins and the mock fallback.
    co_await update_stats(std::chrono::steady_clock::now() - start, result.size(), categories_succeeded,
                          plugin_contributions);
    {
        // Mock devices are stored as well. A repeated id replaces the earlier record, and no step
        // here removes entries.
        auto w = co_await known_->write("known devices");
        if (w)
            for (const Device& d : result) (*w)->insert_or_assign(d.id, d);
    }
    co_return result;
}

}  // namespace zorv::device::discovery
