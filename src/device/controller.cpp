/*
 * Keeps a registry of devices, each held in its own DeviceSlot lock and shared through a
 * DeviceHandle, plus a per-type index, an allocation-id-to-device map and a hardware-key-to-id
 * map, all guarded by one shared_mutex. Each operation takes that mutex only briefly to look up or
 * copy handles, drops it, and only then takes device locks: synchronous paths use try-locks and
 * skip busy devices, while coroutines wait for them. Allocation records the allocation id in the
 * map and marks the device Busy, and release reverses both. Discovery refreshes known devices,
 * probes for new ones, merges them by id and hardware key, and evicts stale unallocated ones. The
 * Restore and Forget guards repair the maps if a coroutine is dropped while it waits for a lock.
 */
#include "device/controller.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/facade.hpp"
#include "core/interrupt.hpp"
#include "core/random.hpp"
#include "device/discovery/engine.hpp"

namespace zorv::device {

namespace {

constexpr std::string_view kLogTarget = "zorv::device::controller";
// Every lock call in this file passes this label as its context.
constexpr std::string_view kLockContext = "device";

using ReadGuard = DeviceSlot::ReadGuard;
using WriteGuard = DeviceSlot::WriteGuard;

// Waits for a device lock, taking the free lock at once without suspending.
Async<std::expected<ReadGuard, LockError>> read_device(DeviceSlot& lock) {
    // A free lock is taken at once. A poisoned lock returns its error immediately, because waiting
    // would not help. Only a lock that is merely busy leads to the suspending wait.
    auto r = lock.try_read(kLockContext);
    if (r || r.error().poisoned) co_return r;
    auto waited = co_await lock.read(kLockContext);
    co_return waited;
}

Async<std::expected<WriteGuard, LockError>> write_device(DeviceSlot& lock) {
    auto w = lock.try_write(kLockContext);
    if (w || w.error().poisoned) co_return w;
    auto waited = co_await lock.write(kLockContext);
    co_return waited;
}

// An Available, unallocated device whose capabilities meet the request.
bool fits(const Device& d, const Capabilities& requirements) {
    return d.status == DeviceStatus::Available && !d.allocation_id && d.capabilities.meets_requirements(requirements);
}

Error not_found(const std::string& id) { return Error(ErrorKind::DeviceNotFound, id); }
Error allocation_failed(const std::string& id, std::string reason) {
    return Error(ErrorKind::DeviceAllocationFailed, id, std::move(reason));
}

}  // namespace

std::string DiscoveryResult::str() const {
    return fmt::format("ZORVDiscoveryResult(discovered: {}, updated: {}, removed: {}, total: {})",
                       discovered_devices.size(), updated_devices.size(), removed_devices.size(), total_devices);
}

// The stricter test runs first, so Degraded wins over Busy. For example, a CPU at 90% usage and
// 85°C fails the first test (90 ≤ 95 and 85 ≤ 90) but passes the second (90 > 80), giving Busy.
// Any type not listed depends only on error_count: 6 errors give Degraded.
DeviceStatus refreshed_status(DeviceType type, const HealthMetrics& m) {
    switch (type) {
    case DeviceType::CPU:
        if (m.cpu_usage_percent > 95 || m.temperature_celsius > 90) return DeviceStatus::Degraded;
        if (m.cpu_usage_percent > 80 || m.temperature_celsius > 80) return DeviceStatus::Busy;
        return DeviceStatus::Available;
    case DeviceType::GPU:
        if (m.cpu_usage_percent > 95 || m.temperature_celsius > 95) return DeviceStatus::Degraded;
        if (m.cpu_usage_percent > 85 || m.temperature_celsius > 85) return DeviceStatus::Busy;
        return DeviceStatus::Available;
    case DeviceType::Storage:
        if (m.response_time_ms > 100) return DeviceStatus::Degraded;
        if (m.response_time_ms > 50) return DeviceStatus::Busy;
        return DeviceStatus::Available;
    case DeviceType::Network:
        if (m.network_latency_ms > 200) return DeviceStatus::Degraded;
        if (m.network_latency_ms > 100) return DeviceStatus::Busy;
        return DeviceStatus::Available;
    default:
        return m.error_count > 5 ? DeviceStatus::Degraded : DeviceStatus::Available;
    }
}

// The score bands are: below 20 gives Error, 20–49 gives Maintenance, 50–69 gives Degraded, and 70
// or above gives nullopt, which keeps the current status. For example, 55 gives Degraded.
std::optional<DeviceStatus> status_for_score(uint8_t score) {
    if (score < 20) return DeviceStatus::Error;
    if (score < 50) return DeviceStatus::Maintenance;
    if (score < 70) return DeviceStatus::Degraded;
    return std::nullopt;
}

struct Controller::State {
    // One registration in the type index: the id, and the record it names
    // (kept in step with `devices`, so a search needs no lookup by id).
    struct Entry {
        std::string id;
        DeviceHandle handle;
    };

    ControllerOptions options;
    // Guards the maps for the moment of each lookup or change; never held
    // while waiting for a device lock.
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, DeviceHandle> devices;
    // Indexed by the DeviceType value. A slot's vector is created on the first insert of that
    // type, so an empty optional means no device of that type was ever inserted. After unindex a
    // list can be empty but still present.
    std::array<std::optional<std::vector<Entry>>, kDeviceTypeCount> type_index;
    // Maps allocation id to device id. Because keys are unique, one allocation id names at most
    // one device.
    std::unordered_map<std::string, std::string> allocations;
    std::unordered_map<std::string, std::string> keys;  // stable hardware key -> device id
    std::shared_ptr<discovery::DeviceDiscovery> discovery;

    // The caller must hold the mutex. Returns null for an unknown id.
    DeviceHandle find(const std::string& id) const {
        auto it = devices.find(id);
        return it == devices.end() ? nullptr : it->second;
    }

    // Copies the pairs under a shared lock, so callers can then wait on device locks without
    // holding the mutex. A device removed afterwards stays alive through its copied handle.
    std::vector<std::pair<std::string, DeviceHandle>> snapshot() const {
        std::shared_lock g(mutex);
        return {devices.begin(), devices.end()};
    }

    // Inserts a registered record; the maps' lock is held by the caller. A
    // record replacing one under the same id takes over its index entries.
    // A simulated device stands for no hardware: it is left out of the
    // hardware index, so that a later one of the same kind and name is a
    // device of its own.
    void insert(Device d, bool hardware = true) {
        // The id and key are taken before `d` is moved into the slot.
        std::string id = d.id;
        auto type = static_cast<size_t>(d.device_type);
        std::string key = d.stable_key();
        auto h = std::make_shared<DeviceSlot>(std::move(d));
        auto [it, fresh] = devices.insert_or_assign(id, h);
        // An id that was already present may have had a different key, so any key entry pointing
        // at it is dropped before the new one is added.
        if (!fresh) std::erase_if(keys, [&](const auto& kv) { return kv.second == id; });
        if (hardware) keys[std::move(key)] = id;
        // Index entries of a replaced id are repointed at the new slot, so none of them keeps the
        // old record.
        if (!fresh)
            for (auto& list : type_index)
                if (list)
                    for (Entry& e : *list)
                        if (e.id == id) e.handle = h;
        auto& list = type_index[type];
        // The list for this type is created on its first use.
        if (!list) list.emplace();
        list->push_back({id, h});
    }

    // Drops every index entry of a removed id.
    void unindex(const std::string& id) {
        for (auto& list : type_index)
            if (list) std::erase_if(*list, [&](const Entry& e) { return e.id == id; });
    }

    // The registered device that stands for the same hardware, if any.
    DeviceHandle same_hardware(const Device& d) const {
        // The caller must hold the mutex. A key whose id is no longer in `devices` yields null.
        auto it = keys.find(d.stable_key());
        return it == keys.end() ? nullptr : find(it->second);
    }

    // Should a waiting operation be dropped before it resumes (its caller
    // was interrupted), these put the maps back in order.
    struct Restore {
        State& s;
        const std::string& allocation_id;
        const std::string& device_id;
        bool done = false;
        ~Restore() {
            if (done) return;
            std::unique_lock g(s.mutex);
            s.allocations.try_emplace(allocation_id, device_id);
        }
    };
    // Clears every index entry, allocation and hardware key that still points at the device id.
    struct Forget {
        State& s;
        const std::string& device_id;
        bool done = false;
        ~Forget() {
            if (done) return;
            std::unique_lock g(s.mutex);
            s.unindex(device_id);
            std::erase_if(s.allocations, [&](const auto& kv) { return kv.second == device_id; });
            std::erase_if(s.keys, [&](const auto& kv) { return kv.second == device_id; });
        }
    };
};

Controller::Controller() : Controller(ControllerOptions{}) {}
Controller::Controller(ControllerOptions options) : s_(std::make_unique<State>()) { s_->options = std::move(options); }
// A moved-from Controller holds no State, so only destroying it or assigning to it is meaningful.
Controller::Controller(Controller&&) noexcept = default;
Controller& Controller::operator=(Controller&&) noexcept = default;
Controller::~Controller() = default;

const ControllerOptions& Controller::options() const { return s_->options; }

// When an engine is set, perform_device_discovery calls it instead of the hardware probe; setting
// null goes back to the probe.
void Controller::set_discovery(std::shared_ptr<discovery::DeviceDiscovery> engine) {
    std::unique_lock g(s_->mutex);
    s_->discovery = std::move(engine);
}

DeviceHandle Controller::handle(const std::string& device_id) const {
    std::shared_lock g(s_->mutex);
    return s_->find(device_id);
}

size_t Controller::device_count() const {
    std::shared_lock g(s_->mutex);
    return s_->devices.size();
}

// Copies each device under its read lock and skips any device whose lock is taken. The order
// follows the unordered map and is not fixed.
std::vector<Device> Controller::get_all_devices() const {
    std::vector<Device> out;
    for (auto& [id, h] : s_->snapshot())
        if (auto r = h->try_read(kLockContext)) out.push_back(**r);
    return out;
}

// The results come in index order, which is insertion order for that type.
std::vector<Device> Controller::get_devices_by_type(DeviceType type) const {
    std::vector<DeviceHandle> handles;
    {
        std::shared_lock g(s_->mutex);
        const auto& list = s_->type_index[static_cast<size_t>(type)];
        if (!list) return {};
        for (const auto& e : *list) handles.push_back(e.handle);
    }
    std::vector<Device> out;
    for (auto& h : handles)
        if (auto r = h->try_read(kLockContext)) out.push_back(**r);
    return out;
}

// The map is cleared first. A device whose lock is busy at that moment is skipped and keeps its
// allocation_id and status.
void Controller::release_all_devices() {
    {
        std::unique_lock g(s_->mutex);
        s_->allocations.clear();
    }
    for (auto& [id, h] : s_->snapshot()) {
        auto w = h->try_write(kLockContext);
        if (!w) continue;
        (*w)->release();
    }
}

std::vector<std::string> Controller::allocation_ids() const {
    std::shared_lock g(s_->mutex);
    std::vector<std::string> out;
    for (auto& [a, d] : s_->allocations) out.push_back(a);
    return out;
}

std::string Controller::start_health_checks_reply(uint64_t interval_secs) {
    return "Health check task started with interval " + std::to_string(interval_secs) + " seconds";
}

// Picks one of five kinds with rng() % 5 and builds the name from a second draw. For example, a
// CPU with r2 = 40 gives 40 % 32 + 1 = 9, so "CPU-9-cores". compute_units falls in 100..1099. The
// Device constructor gives the device a fresh id.
Device Controller::create_mock_device_for_discovery() {
    auto& rng = thread_rng();
    static constexpr DeviceType kinds[] = {DeviceType::CPU, DeviceType::GPU, DeviceType::Memory, DeviceType::Storage,
                                           DeviceType::Network};
    DeviceType kind = kinds[rng() % 5];
    uint64_t r2 = rng();
    std::string name;
    switch (kind) {
    case DeviceType::CPU: name = "CPU-" + std::to_string(r2 % 32 + 1) + "-cores"; break;
    case DeviceType::GPU: name = "GPU-" + std::to_string(r2 % 24 + 1) + "-GB"; break;
    case DeviceType::Memory: name = "Memory-" + std::to_string(r2 % 64 + 1) + "-GB"; break;
    case DeviceType::Storage: name = "Storage-" + std::to_string(r2 % 10 + 1) + "-TB"; break;
    default: name = "Network-" + std::to_string(r2 % 100 + 1) + "-Gbps"; break;
    }
    Capabilities caps;
    caps.compute_units = rng() % 1000 + 100;
    caps.memory_gb = random_unit() * 64 + 1;
    Device d(std::move(name), kind);
    d.capabilities = std::move(caps);
    return d;
}

// Finishes without suspending. A device with an existing id replaces that record. The record is
// keyed as hardware, so same_hardware finds it later.
Async<Result<>> Controller::add_device(Device device, std::string location) {
    device.last_seen = now();
    device.location = std::move(location);
    std::unique_lock g(s_->mutex);
    s_->insert(std::move(device));
    co_return Result<>{};
}

// First checks the id and the allocation id under a shared lock, then waits for the write lock
// with the mutex released. The second allocation check, made under the unique lock, is needed
// because another call may have claimed the same allocation id during that wait. The device lock
// stays held while the map changes.
Async<Result<>> Controller::allocate_device(std::string device_id, std::string allocation_id) {
    DeviceHandle h;
    {
        std::shared_lock g(s_->mutex);
        h = s_->find(device_id);
        if (!h) co_return fail(not_found(device_id));
        // A second device under one allocation id would be orphaned: its
        // release would no longer be reachable.
        if (s_->allocations.contains(allocation_id))
            co_return fail(allocation_failed(device_id, "Allocation id already in use"));
    }
    auto w = co_await write_device(*h);
    if (!w) co_return fail(w.error().to_error());
    Device& d = **w;
    // Only an Available device with no allocation can be taken; a Busy, Degraded or otherwise
    // marked device is refused.
    if (d.status != DeviceStatus::Available || d.allocation_id)
        co_return fail(allocation_failed(device_id, "Device not available"));
    {
        std::unique_lock g(s_->mutex);
        if (!s_->allocations.try_emplace(allocation_id, device_id).second)
            co_return fail(allocation_failed(device_id, "Allocation id already in use"));
    }
    d.allocation_id = std::move(allocation_id);
    d.status = DeviceStatus::Busy;
    co_return Result<>{};
}

// The map entry is erased up front, so a concurrent release of the same id gets AllocationNotFound
// rather than releasing twice.
Async<Result<>> Controller::release_device_by_allocation(std::string allocation_id) {
    DeviceHandle h;
    std::string device_id;
    {
        std::unique_lock g(s_->mutex);
        auto it = s_->allocations.find(allocation_id);
        if (it == s_->allocations.end()) co_return fail(Error(ErrorKind::AllocationNotFound, allocation_id));
        device_id = std::move(it->second);
        s_->allocations.erase(it);
        h = s_->find(device_id);
    }
    // The allocation pointed at a device id that is no longer registered.
    if (!h) co_return fail(not_found(device_id));
    // A call given up while it waits for the device leaves the allocation
    // as it found it.
    State::Restore restore{*s_, allocation_id, device_id};
    auto w = co_await write_device(*h);
    // Set only after the wait resumes, so Restore acts only if the frame is destroyed during the
    // wait. A lock error after that leaves the map entry removed.
    restore.done = true;
    if (!w) co_return fail(w.error().to_error());
    (*w)->release();
    co_return Result<>{};
}

// The fast path scores every entry through the slot's maybe_fits while holding only the shared
// mutex. It then confirms the single pick under its read lock: the device must still fit and still
// score exactly `best`, which catches capability changes since the scan.
Async<Result<std::optional<Device>>> Controller::find_suitable_device(DeviceType type, Capabilities requirements) {
    // Pick from the summaries, then check the pick under its lock; should
    // the device have changed in between, walk every lock instead.
    DeviceHandle pick;
    {
        std::shared_lock g(s_->mutex);
        const auto& list = s_->type_index[static_cast<size_t>(type)];
        // No device of this type was ever registered, so the result is an empty optional, not an
        // error.
        if (!list) co_return std::optional<Device>{};
        uint32_t best = 0;
        const size_t n = list->size();
        for (size_t i = 0; i < n; ++i) {
            // The slots live all over the heap: fetch a few ahead.
            if (i + 16 < n) __builtin_prefetch((*list)[i + 16].handle.get());
            const auto& e = (*list)[i];
            uint32_t score = 0;
            // Equal scores keep the device listed first.
            if (e.handle->maybe_fits(requirements, score) && (!pick || score > best)) {
                pick = e.handle;
                best = score;
            }
        }
        if (!pick) co_return std::optional<Device>{};
        auto r = pick->try_read(kLockContext);
        if (r && fits(**r, requirements) && suitability_score((*r)->capabilities) == best)
            co_return std::optional<Device>(**r);
    }
    // The block's end has released both the mutex and the pick's read guard before this awaits.
    co_return co_await find_suitable_device_locked(type, std::move(requirements));
}

Async<Result<std::optional<Device>>> Controller::find_suitable_device_locked(DeviceType type,
                                                                             Capabilities requirements) {
    std::optional<Device> best;
    uint32_t best_score = 0;
    size_t best_pos = 0;
    // For example, with scores 10500, 10800 and 10800 at positions 0, 1 and 2, position 1 wins
    // because a later equal score does not replace it.
    auto consider = [&](const Device& d, size_t pos) {
        if (!fits(d, requirements)) return;
        uint32_t score = suitability_score(d.capabilities);
        // Equal scores keep the device listed first.
        if (!best || score > best_score || (score == best_score && pos < best_pos)) {
            best = d;
            best_score = score;
            best_pos = pos;
        }
    };
    // The handles are copied so that no mutex is held across the awaits below.
    std::vector<DeviceHandle> handles;
    {
        std::shared_lock g(s_->mutex);
        const auto& list = s_->type_index[static_cast<size_t>(type)];
        if (!list) co_return std::optional<Device>{};
        for (const auto& e : *list) handles.push_back(e.handle);
    }
    for (size_t pos = 0; pos < handles.size(); ++pos) {
        auto r = co_await read_device(*handles[pos]);
        // A device whose lock reports an error is left out of the search.
        if (r) consider(**r, pos);
    }
    co_return best;
}

Async<Result<HealthMetrics>> Controller::get_device_health(std::string device_id) {
    DeviceHandle h = handle(device_id);
    if (!h) co_return fail(not_found(device_id));
    auto r = co_await read_device(*h);
    if (!r) co_return fail(r.error().to_error());
    // Returns a copy of the metrics taken under the read lock.
    co_return (*r)->health_metrics;
}

Async<Result<std::vector<std::pair<std::string, HealthMetrics>>>> Controller::get_all_device_health() {
    std::vector<std::pair<std::string, HealthMetrics>> out;
    // Waits for each device in turn. A device whose lock fails is left out, and the order is not
    // fixed.
    for (auto& [id, h] : s_->snapshot()) {
        auto r = co_await read_device(*h);
        if (!r) continue;
        out.emplace_back(id, (*r)->health_metrics);
    }
    co_return out;
}

// Waits for each device's write lock in turn and fills in synthetic metrics from random draws. For
// example, r3 = 0.9 gives 75°C, and r4 < 0.01 adds one error. Uptime grows by 30 each run. The
// resulting score, through status_for_score, may change the status of an unallocated device.
Async<Result<std::vector<std::pair<std::string, uint8_t>>>> Controller::perform_health_checks() {
    std::vector<std::pair<std::string, uint8_t>> out;
    auto& rng = thread_rng();
    for (auto& [id, h] : s_->snapshot()) {
        auto w = co_await write_device(*h);
        if (!w) continue;
        Device& d = **w;
        // Draw order is fixed: r1 r2 r3 r4, n, r5 r6 r7 r8.
        double r1 = random_unit(), r2 = random_unit(), r3 = random_unit(), r4 = random_unit();
        uint64_t n = rng();
        double r5 = random_unit(), r6 = random_unit(), r7 = random_unit(), r8 = random_unit();
        HealthMetrics m;
        m.cpu_usage_percent = r1 * 100;
        m.memory_usage_percent = r2 * 100;
        m.temperature_celsius = r3 * 50 + 30;
        m.error_count = d.health_metrics.error_count + (r4 < 0.01 ? 1 : 0);
        m.throughput = n % 1000;
        m.network_latency_ms = r5 * 200;
        m.disk_iops = static_cast<uint64_t>(r6 * 500);
        m.battery_level_percent = r7 * 100;
        m.response_time_ms = r8 * 150;
        m.uptime_seconds = d.health_metrics.uptime_seconds + 30;
        d.update_health_metrics(m);
        uint8_t score = d.dynamic_health_score(m);
        // An allocated device keeps its status: its holder owns it.
        if (!d.allocation_id)
            if (auto s = status_for_score(score)) d.set_status(*s);
        out.emplace_back(id, score);
    }
    co_return out;
}

Async<Result<DiscoveryResult>> Controller::discover_devices(ToolEnv tool_env) {
    // Makes up to kDiscoveryAttempts (3) tries, waiting retry_wait (500 ms by default) between
    // them. If tries 1 and 2 fail, it waits twice and returns the third result whatever it is.
    for (int attempt = 1;; ++attempt) {
        auto r = co_await perform_device_discovery(tool_env);
        // An interrupted caller wants no second attempt.
        if (r || attempt >= kDiscoveryAttempts || interrupt::pending()) co_return r;
        auto wait = s_->options.retry_wait;
        facade::warn(kLogTarget, "Device discovery attempt {} failed: {}, retrying in {}ms", attempt,
                     r.error().display(), wait.count());
        // The timer runs on this coroutine's executor, so the wait suspends rather than blocks.
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

Async<Result<std::vector<Device>>> Controller::discover_hardware_devices(ToolEnv tool_env) {
    // Uses the options' probe with a default ControlConfig. Each device gets its probed location
    // and the current time as last_seen.
    auto probed = probe_hardware(s_->options.probe, ControlConfig{}, tool_env.get());
    if (!probed) co_return fail(probed.error());
    std::vector<Device> out;
    out.reserve(probed->size());
    for (auto& p : *probed) {
        p.device.location = std::move(p.location);
        p.device.last_seen = now();
        out.push_back(std::move(p.device));
    }
    co_return out;
}

// Uses the given config. A device that fails to add stops the loop, and devices added before it
// remain registered.
Async<Result<>> Controller::discover_system_devices(ControlConfig config, ToolEnv tool_env) {
    auto probed = probe_hardware(s_->options.probe, config, tool_env.get());
    if (!probed) co_return fail(probed.error());
    for (auto& p : *probed) {
        bool known = false;
        {
            std::shared_lock g(s_->mutex);
            // The check takes the mutex per device and releases it before add_device, which takes
            // the lock itself.
            known = s_->same_hardware(p.device) != nullptr;
        }
        // Hardware already registered keeps its record (and its allocation).
        if (known) continue;
        auto r = co_await add_device(std::move(p.device), std::move(p.location));
        if (!r) co_return r;
    }
    co_return Result<>{};
}

// Erasing the id from `devices` first stops new lookups from finding it. Waiting for the read lock
// lets the current holder finish. Allocation and key entries are erased only if they still name
// this id, so an entry since reassigned to another device survives.
Async<void> Controller::remove_device(std::string device_id) {
    DeviceHandle h;
    {
        std::unique_lock g(s_->mutex);
        auto it = s_->devices.find(device_id);
        if (it == s_->devices.end()) co_return;
        h = std::move(it->second);
        s_->devices.erase(it);
    }
    // A call given up while this waits still drops the id everywhere.
    State::Forget forget{*s_, device_id};
    auto r = co_await read_device(*h);
    forget.done = true;
    // This lock is held until the coroutine ends.
    std::unique_lock g(s_->mutex);
    s_->unindex(device_id);
    // If the read failed, only the index entries are cleared; allocations and keys are left
    // untouched.
    if (r) {
        const Device& d = **r;
        if (d.allocation_id) {
            auto it = s_->allocations.find(*d.allocation_id);
            if (it != s_->allocations.end() && it->second == device_id) s_->allocations.erase(it);
        }
        auto k = s_->keys.find(d.stable_key());
        if (k != s_->keys.end() && k->second == device_id) s_->keys.erase(k);
    }
}

Async<Result<DiscoveryResult>> Controller::perform_device_discovery(ToolEnv tool_env) {
    DiscoveryResult result;

    // Refresh every device whose lock is free right now.
    for (auto& [id, h] : s_->snapshot()) {
        auto w = h->try_write(kLockContext);
        if (!w) continue;
        Device& d = **w;
        d.update_last_seen();
        // An allocated device keeps its status: its holder owns it.
        if (!d.allocation_id) {
            DeviceStatus next = refreshed_status(d.device_type, d.health_metrics);
            // A device marked Allocated but holding no allocation id is not moved back to
            // Available by the refresh; every other computed status is applied.
            if (!(next == DeviceStatus::Available && d.status == DeviceStatus::Allocated)) d.set_status(next);
        }
        // Stores a copy taken after the refresh.
        result.updated_devices.push_back(d);
    }

    std::shared_ptr<discovery::DeviceDiscovery> engine;
    {
        std::shared_lock g(s_->mutex);
        engine = s_->discovery;
    }
    Result<std::vector<Device>> probed;
    // A configured engine takes the place of the hardware probe.
    if (engine) probed = co_await engine->discover_all();
    else probed = co_await discover_hardware_devices(std::move(tool_env));
    if (!probed) co_return fail(probed.error());

    std::optional<Device> simulated;
    // This happens only when the option is set and random_unit() falls below kMockProbability
    // (0.05).
    if (s_->options.simulate_devices && random_unit() < kMockProbability)
        simulated = create_mock_device_for_discovery();

    // Merge by id and by hardware identity: known hardware is not registered
    // again under the new id a fresh probe gave it. Each simulated device is
    // a new one, whatever its name.
    {
        std::unique_lock g(s_->mutex);
        for (Device& d : *probed) {
            // A probed device whose id is already registered is skipped, not refreshed.
            if (s_->devices.contains(d.id)) continue;
            if (DeviceHandle same = s_->same_hardware(d)) {
                // Known hardware seen under a new id only bumps the existing record's last_seen,
                // and only if its lock is free. The probed copy is discarded.
                if (auto w = same->try_write(kLockContext)) (*w)->update_last_seen();
                continue;
            }
            result.discovered_devices.push_back(d);
            s_->insert(std::move(d));
        }
        if (simulated) {
            result.discovered_devices.push_back(*simulated);
            // Inserted with hardware = false, so it gets no key entry.
            s_->insert(std::move(*simulated), false);
        }
    }

    // Stale scan; a device holding an allocation is never evicted.
    auto at = now();
    std::vector<std::string> stale;
    for (auto& [id, h] : s_->snapshot()) {
        auto r = h->try_read(kLockContext);
        if (!r) continue;
        // A device counts as stale when it is unallocated and was last seen more than 300 s before
        // `at`; for example, 301 s ago. Devices whose lock is busy are skipped.
        if (!(*r)->allocation_id && at - (*r)->last_seen > kStaleAfter) stale.push_back(id);
    }
    for (auto& id : stale) {
        // Removed one at a time; each removal waits for that device's lock.
        co_await remove_device(id);
        result.removed_devices.push_back(std::move(id));
    }
    // Counted after the removals.
    result.total_devices = device_count();
    co_return result;
}

}  // namespace zorv::device
