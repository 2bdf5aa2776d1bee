// The discovery cycle over fixture trees, and the plug-in discovery engine.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>

#include "core/random.hpp"

#include "core/facade.hpp"
#include "device/discovery/engine.hpp"
#include "device_support.hpp"
#include "test_util.hpp"

namespace zorv::device {
namespace {

using namespace std::chrono_literals;
using testing::add;
using testing::run;
using testing::tree;
using testing::tree_env;

// Captures facade records for one test.
class Records {
public:
    // Installs a process-wide sink at Debug level that stores each record as "<level as int>
    // <target> <message>", so tests match on a leading digit such as "2 " or "3 ".
    Records() {
        facade::set_sink([this](facade::Level l, std::string_view t, std::string_view m) {
            std::lock_guard g(mu_);
            lines_.push_back(std::to_string(static_cast<int>(l)) + " " + std::string(t) + " " + std::string(m));
        }, facade::Level::Debug);
    }
    // The sink lambda captures this, so it is replaced with an empty sink at Level::Off before the
    // object dies; otherwise a later record would call into a destroyed Records.
    ~Records() { facade::set_sink({}, facade::Level::Off); }
    // Returns a copy under the same mutex the sink takes, so a caller never sees the vector while
    // a record is being appended.
    std::vector<std::string> lines() {
        std::lock_guard g(mu_);
        return lines_;
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// Builds a Controller with default options except the probe, which comes from tree_env over root;
// every controller test below starts here.
Controller on(const std::filesystem::path& root) {
    ControllerOptions o;
    o.probe = tree_env(root);
    return Controller(std::move(o));
}

TEST(DeviceDiscovery, RepeatedDiscoveryKeepsOneRecordPerHardwareAndItsAllocation) {
    Controller c = on(tree("machine"));
    auto first = run(c.discover_devices());
    ASSERT_TRUE(first) << first.error().display();
    // n from the first pass is the count every later pass must keep; a duplicate registration
    // would raise total_devices above it.
    size_t n = first->discovered_devices.size();
    EXPECT_GE(n, 4u);  // processor, memory, disks, links
    EXPECT_TRUE(first->updated_devices.empty());
    EXPECT_EQ(first->total_devices, n);
    // A device found for the first time keeps Unknown; only a later pass refreshes its status.
    for (const Device& d : first->discovered_devices) EXPECT_EQ(d.status, DeviceStatus::Unknown);

    // The refresh makes the quiet devices Available; take one of them.
    auto second = *run(c.discover_devices());
    // The second pass finds nothing new but refreshes all n devices, which is what moves the quiet
    // memory device to Available.
    EXPECT_TRUE(second.discovered_devices.empty());
    EXPECT_EQ(second.updated_devices.size(), n);
    auto mem = c.get_devices_by_type(DeviceType::Memory);
    ASSERT_EQ(mem.size(), 1u);
    EXPECT_EQ(mem[0].status, DeviceStatus::Available);
    // Allocation id "job" ties the memory device to one allocation that every later pass must
    // leave in place.
    ASSERT_TRUE(run(c.allocate_device(mem[0].id, "job")));

    // A hundred passes: any pass that re-registered hardware or dropped a device would fail here
    // with its pass number.
    for (int i = 0; i < 100; ++i) {
        auto r = run(c.discover_devices());
        ASSERT_TRUE(r);
        ASSERT_EQ(r->total_devices, n) << "pass " << i;
        ASSERT_TRUE(r->removed_devices.empty());
    }
    auto held = c.get_devices_by_type(DeviceType::Memory);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].id, mem[0].id);
    EXPECT_EQ(held[0].allocation_id, "job");
    EXPECT_EQ(held[0].status, DeviceStatus::Busy);  // the refresh leaves an allocated device alone
    // Exactly one allocation remains, so repeated discovery neither copied nor lost it.
    EXPECT_EQ(c.allocation_ids(), std::vector<std::string>{"job"});

    // The probe method merges the same way.
    ASSERT_TRUE(run(c.discover_system_devices(ControlConfig{})));
    EXPECT_EQ(c.device_count(), n);
}

TEST(DeviceDiscovery, RefreshRulesByKind) {
    struct Case {
        DeviceType type;
        DeviceStatus before;
        HealthMetrics m;
        DeviceStatus after;
    };
    // Starts from default HealthMetrics and applies one setter, so each case names only the
    // readings it changes.
    auto with = [](auto set) { HealthMetrics m; set(m); return m; };
    const Case cases[] = {
        {DeviceType::CPU, DeviceStatus::Unknown, with([](auto& m) { m.cpu_usage_percent = 90; m.temperature_celsius = 50; }), DeviceStatus::Busy},
        {DeviceType::CPU, DeviceStatus::Unknown, with([](auto& m) { m.cpu_usage_percent = 95; }), DeviceStatus::Busy},
        {DeviceType::CPU, DeviceStatus::Unknown, with([](auto& m) { m.temperature_celsius = 91; }), DeviceStatus::Degraded},
        {DeviceType::GPU, DeviceStatus::Unknown, with([](auto& m) { m.temperature_celsius = 90; }), DeviceStatus::Busy},
        {DeviceType::Storage, DeviceStatus::Error, with([](auto& m) { m.response_time_ms = 75; }), DeviceStatus::Busy},
        {DeviceType::Network, DeviceStatus::Error, with([](auto& m) { m.network_latency_ms = 250; }), DeviceStatus::Degraded},
        {DeviceType::Memory, DeviceStatus::Error, with([](auto& m) { m.error_count = 5; }), DeviceStatus::Available},
        {DeviceType::Memory, DeviceStatus::Error, with([](auto& m) { m.error_count = 6; }), DeviceStatus::Degraded},
        {DeviceType::Sensor, DeviceStatus::Allocated, HealthMetrics{}, DeviceStatus::Allocated},
        {DeviceType::CPU, DeviceStatus::Allocated, with([](auto& m) { m.cpu_usage_percent = 99; }), DeviceStatus::Degraded},
        {DeviceType::CPU, DeviceStatus::Offline, with([](auto& m) { m.cpu_usage_percent = std::nan(""); }), DeviceStatus::Available},
    };
    // For a device whose expected status is Allocated the pure rule yields Available; the
    // controller keeps Allocated. The pairs mark edges: memory with error_count 5 stays Available
    // while 6 becomes Degraded, and a NaN CPU reading gives Available.
    for (const Case& c : cases) EXPECT_EQ(refreshed_status(c.type, c.m), c.after == DeviceStatus::Allocated ? DeviceStatus::Available : c.after);

    Controller ctl = on(tree("machine"));
    std::vector<std::string> ids;
    for (const Case& c : cases) {
        Device d("x", c.type);
        d.status = c.before;
        d.health_metrics = c.m;
        // last_seen is moved an hour back so the check below proves the refresh reset it to now.
        d.last_seen -= 1h;
        ids.push_back(d.id);
        run(ctl.add_device(std::move(d), "test"));
    }
    // A held lock keeps a device out of the refresh.
    Device held("held", DeviceType::CPU);
    held.status = DeviceStatus::Offline;
    std::string held_id = held.id;
    run(ctl.add_device(std::move(held), "test"));
    auto before = ctl.get_all_devices();
    // The read guard is held through the discovery pass, so the refresh cannot take this device's
    // lock and must skip it.
    auto guard = ctl.handle(held_id)->try_read("test");

    auto r = *run(ctl.perform_device_discovery());
    // Only the cases are counted as updated; the locked device is absent from the list.
    EXPECT_EQ(r.updated_devices.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto dev = **ctl.handle(ids[i])->try_read("t");
        EXPECT_EQ(dev.status, cases[i].after) << "case " << i;
        EXPECT_LT(now() - dev.last_seen, 1min);
    }
    // The locked CPU stays Offline, although an Offline CPU in the cases becomes Available once
    // refreshed.
    EXPECT_EQ((*guard)->status, DeviceStatus::Offline);
    for (const Device& d : r.updated_devices) EXPECT_NE(d.id, held_id);
}

TEST(DeviceDiscovery, StaleDevicesGoUnlessTheyHoldAnAllocation) {
    Controller c = on(tree("machine"));
    std::string old_free = add(c, "old-free", DeviceType::Sensor, DeviceStatus::Available);
    std::string old_held = add(c, "old-held", DeviceType::Sensor, DeviceStatus::Available);
    ASSERT_TRUE(run(c.allocate_device(old_held, "job")));
    for (const auto& id : {old_free, old_held}) {
        // Each write guard dies at the end of its iteration, so the read guards taken below do not
        // wait on it.
        auto w = c.handle(id)->try_write("t");
        (*w)->last_seen -= 301s;
    }
    // Read-held during the refresh (which needs the write lock) and free to
    // read in the scan: old enough to go, unless allocated.
    {
        DeviceHandle free_lock = c.handle(old_free), held_lock = c.handle(old_held);
        auto h1 = free_lock->try_read("t");
        auto h2 = held_lock->try_read("t");
        auto r2 = *run(c.perform_device_discovery());
        // Both devices are equally old and equally locked; only the unallocated one is removed.
        EXPECT_EQ(r2.removed_devices, std::vector<std::string>{old_free});
    }
    EXPECT_FALSE(c.handle(old_free));
    EXPECT_TRUE(c.handle(old_held));
    // Removal of the free device leaves the surviving allocation intact.
    EXPECT_EQ(c.allocation_ids(), std::vector<std::string>{"job"});
    EXPECT_TRUE(c.get_devices_by_type(DeviceType::Sensor).size() == 1);
}

TEST(DeviceDiscovery, ThreeAttemptsHalfASecondApartWhenCpuinfoIsMissing) {
    Records records;
    // An empty directory has no cpuinfo, so every discovery attempt fails at its first step.
    zorv::testing::TempDir empty;
    Controller c = on(empty.path());
    auto start = std::chrono::steady_clock::now();
    auto r = run(c.discover_devices());
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("Device error: Failed to read cpuinfo: "));
    // Three attempts with a 500 ms wait between each pair gives at least 2 × 500 = 1000 ms.
    EXPECT_GE(took, 1000ms);
    EXPECT_LT(took, 3000ms);
    std::vector<std::string> warnings;
    // Level 2 records from the controller target are the retry warnings.
    for (auto& l : records.lines())
        if (l.starts_with("2 zorv::device::controller ")) warnings.push_back(l);
    // Only attempts 1 and 2 log a retry; the third failure is returned as the error checked above.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "2 zorv::device::controller Device discovery attempt 1 failed: " + r.error().display() +
                               ", retrying in 500ms");
    EXPECT_TRUE(warnings[1].starts_with("2 zorv::device::controller Device discovery attempt 2 failed: "));
    // A failed discovery registers nothing.
    EXPECT_EQ(c.device_count(), 0u);
}

TEST(DeviceDiscovery, SimulatedDevicesOnlyWhenAskedFor) {
    for (bool simulate : {false, true}) {
        ControllerOptions o;
        o.probe = tree_env(tree("nocores"));
        o.simulate_devices = simulate;
        Controller c(std::move(o));
        size_t mocks = 0;
        // The count is summed over 200 passes, so a pass that draws no simulated device does not
        // decide the result.
        for (int i = 0; i < 200; ++i) {
            auto r = *run(c.perform_device_discovery());
            // Real hardware is told apart by name: "-cores-" for the processor and "GB-total" for
            // memory; any other name counts as simulated.
            for (const Device& d : r.discovered_devices) mocks += d.name.find("-cores-") == std::string::npos &&
                                                                 d.name.find("GB-total") == std::string::npos;
        }
        if (simulate) EXPECT_GT(mocks, 0u);
        else EXPECT_EQ(mocks, 0u);
    }
}

TEST(DeviceDiscovery, EverySimulatedDeviceIsANewDevice) {
    // Simulated names repeat often (ten storage names, 24 GPU names...);
    // each draw is registered all the same, beside the merged real hardware.
    ControllerOptions o;
    o.probe = tree_env(tree("machine"));
    o.simulate_devices = true;
    Controller c(std::move(o));
    // A fixed seed makes the 4000 passes draw the same devices on every run of the test.
    seed_thread_rng(31);
    std::vector<std::string> drawn;
    std::set<std::pair<DeviceType, std::string>> names;
    for (int i = 0; i < 4000; ++i) {
        auto r = run(c.perform_device_discovery());
        ASSERT_TRUE(r) << r.error().display();
        for (const Device& d : r->discovered_devices)
            if (d.name.find("-cores-") == std::string::npos && d.name.find("GB-total") == std::string::npos) {
                drawn.push_back(d.id);
                names.emplace(d.device_type, d.name);
            }
    }
    ASSERT_GT(drawn.size(), 100u);
    // More draws than distinct (type, name) pairs proves names repeated, so the next check covers
    // duplicates.
    ASSERT_LT(names.size(), drawn.size());  // the fixture really repeats names
    // Every drawn device, repeated name or not, must still be registered under its own id.
    for (const auto& id : drawn) EXPECT_NE(c.handle(id), nullptr) << id;
    EXPECT_EQ(c.device_count(), drawn.size() + 2);  // the CPU and the memory, once each
}

// Engine ------------------------------------------------------------------

struct FixedProvider : discovery::DiscoveryProvider {
    std::string nm;
    std::vector<discovery::DeviceCategory> cats;
    bool available = true;
    std::optional<std::string> failure;
    // Counts discover() calls, so a test can prove an unavailable provider or one of a disabled
    // category was never run.
    int asked = 0;
    std::string name() const override { return nm; }
    std::vector<discovery::DeviceCategory> supported_categories() const override { return cats; }
    bool is_available(const discovery::DiscoveryContext&) const override { return available; }
    Async<std::expected<std::vector<Device>, std::string>> discover(const discovery::DiscoveryContext&) override {
        ++asked;
        // A set failure string becomes the error result in place of any device.
        if (failure) co_return std::unexpected(*failure);
        co_return std::vector<Device>{Device(nm + "-dev", DeviceType::CPU)};
    }
};

// Yields one Sensor named "plugged", or the configured PluginError when failure is set.
struct FixedPlugin : discovery::DiscoveryPlugin {
    std::optional<discovery::PluginError> failure;
    std::string name() const override { return "p"; }
    Async<std::expected<std::vector<Device>, discovery::PluginError>> discover(const discovery::DiscoveryContext&) override {
        if (failure) co_return std::unexpected(*failure);
        co_return std::vector<Device>{Device("plugged", DeviceType::Sensor)};
    }
};

// Storage, GPU and USB discovery are always off here, so a run covers only the categories passed
// in.
discovery::DiscoveryConfig only(bool cpu, bool mem, bool net, bool plugins, bool mock) {
    discovery::DiscoveryConfig c;
    c.enable_cpu_discovery = cpu;
    c.enable_memory_discovery = mem;
    c.enable_storage_discovery = false;
    c.enable_network_discovery = net;
    c.enable_gpu_discovery = false;
    c.enable_usb_discovery = false;
    c.enable_plugin_discovery = plugins;
    c.enable_mock_fallback = mock;
    return c;
}

TEST(DiscoveryEngine, MockFallbackAndStatistics) {
    Records records;
    struct Case {
        discovery::DiscoveryConfig cfg;
        std::vector<std::string> names;
        uint64_t categories;
    };
    const uint64_t gib16 = 16ull << 30;
    // Nothing enabled gives nothing; CPU alone with the fallback gives one mock CPU; three
    // categories give three mocks in order; the fallback without categories still gives nothing.
    const Case cases[] = {
        {only(false, false, false, false, false), {}, 0},
        {only(true, false, false, false, true), {"Mock CPU (8 cores)"}, 1},
        {only(true, true, true, false, true), {"Mock CPU (8 cores)", "Mock Memory (16.00 GB)", "Mock Loopback Interface"}, 3},
        {only(false, false, false, false, true), {}, 0},
    };
    for (const Case& c : cases) {
        // The context {8, 16 GiB} is what the mock CPU and mock memory report: 8 cores and 16.00
        // GB.
        discovery::DeviceDiscovery engine(c.cfg, {8, gib16});
        auto found = *run(engine.discover_all());
        std::vector<std::string> names;
        for (auto& d : found) names.push_back(d.name);
        EXPECT_EQ(names, c.names);
        auto s = engine.stats();
        EXPECT_EQ(s.total_runs, 1u);
        EXPECT_EQ(s.successful_runs, 1u);
        // Each enabled category counts as succeeded, even when only the fallback filled it.
        EXPECT_EQ(s.last_categories_succeeded, c.categories);
        EXPECT_EQ(s.last_plugin_contributions, 0u);
        // After a single run the average duration equals the last duration.
        EXPECT_EQ(s.average_duration_ms, static_cast<double>(s.last_duration_ms));
        EXPECT_EQ(engine.known_device_count(), found.size());
        if (names.size() == 3) {
            EXPECT_EQ(found[0].capabilities.compute_units, 8u);
            EXPECT_EQ(found[1].capabilities.memory_gb, 16.0);
            EXPECT_EQ(found[2].capabilities.bandwidth_gbps, 1.0);
        }
    }
    int infos = 0;
    // Three cases enable the fallback, the one with no categories included, so the message is
    // logged 3 times; the first case logs nothing.
    for (auto& l : records.lines()) infos += l == "3 zorv::device::discovery No devices discovered, using mock fallback";
    EXPECT_EQ(infos, 3);
}

TEST(DiscoveryEngine, ProvidersAndPluginsFeedTheRun) {
    Records records;
    discovery::DeviceDiscovery engine(only(true, false, false, true, true), {4, 1 << 30});
    auto good = std::make_shared<FixedProvider>();
    good->nm = "good";
    good->cats = {discovery::DeviceCategory::CPU};
    auto off = std::make_shared<FixedProvider>();
    off->nm = "off";
    off->cats = {discovery::DeviceCategory::CPU};
    off->available = false;
    auto other = std::make_shared<FixedProvider>();
    other->nm = "other";
    other->cats = {discovery::DeviceCategory::GPU};
    auto bad = std::make_shared<FixedProvider>();
    bad->nm = "bad";
    bad->cats = {discovery::DeviceCategory::CPU};
    bad->failure = "boom";
    for (auto& p : {good, off, other, bad}) engine.providers().add(p);
    auto plugin = std::make_shared<FixedPlugin>();
    auto failing = std::make_shared<FixedPlugin>();
    failing->failure = discovery::PluginError(discovery::PluginError::UnsupportedPlatform);
    ASSERT_TRUE(engine.register_plugin("p1", plugin));
    ASSERT_TRUE(engine.register_plugin("p2", failing));
    // A second registration under an existing name is refused; the same object under a new name
    // (p3) is accepted.
    EXPECT_FALSE(engine.register_plugin("p1", plugin));
    ASSERT_TRUE(engine.register_plugin("p3", plugin));  // never enabled
    engine.enable_plugin("p1");
    engine.enable_plugin("p2");
    // Enabling a name that was never registered is accepted and the run skips it.
    engine.enable_plugin("ghost");  // enabled but absent: skipped quietly

    auto found = *run(engine.discover_all());
    std::vector<std::string> names;
    for (auto& d : found) names.push_back(d.name);
    // The CPU provider and p1 found devices, so no mock is added; "bad" and p2 fail and are only
    // logged.
    EXPECT_EQ(names, (std::vector<std::string>{"good-dev", "plugged"}));  // no mock fallback
    // "off" reports itself unavailable and "other" serves only GPU, which this config disables, so
    // neither is asked.
    EXPECT_EQ(off->asked, 0);
    EXPECT_EQ(other->asked, 0);
    auto s = engine.stats();
    // Only p1 contributes: p2 fails, p3 is registered but not enabled, and "ghost" is absent.
    EXPECT_EQ(s.last_plugin_contributions, 1u);
    EXPECT_EQ(s.total_devices_found, 1u + 2u);  // the category's device is counted twice
    // A plugin that answered is marked Ready.
    EXPECT_EQ(engine.plugin_status("p1"), discovery::PluginStatus::Ready);
    auto lines = records.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "2 zorv::device::discovery::providers Provider bad failed: boom"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "2 zorv::device::discovery::plugins Plugin p2 discovery failed: Unsupported platform for plugin"),
              lines.end());

    // The controller takes the engine's devices in place of the hardware probe.
    Controller c = on(tree("machine"));
    // Once set, the engine's devices replace the hardware probe; its context reports 2 cores,
    // hence the name checked below.
    c.set_discovery(std::make_shared<discovery::DeviceDiscovery>(only(true, false, false, false, true),
                                                                 discovery::DiscoveryContext{2, 1 << 30}));
    auto r = *run(c.discover_devices());
    ASSERT_EQ(r.discovered_devices.size(), 1u);
    EXPECT_EQ(r.discovered_devices[0].name, "Mock CPU (2 cores)");
    // The second pass sees the same hardware key and registers nothing new, so the total stays 1.
    EXPECT_EQ(run(c.discover_devices())->total_devices, 1u);  // same hardware key: not again
    EXPECT_EQ(r.str(), "ZORVDiscoveryResult(discovered: 1, updated: 0, removed: 0, total: 1)");
}

}  // namespace
}  // namespace zorv::device
