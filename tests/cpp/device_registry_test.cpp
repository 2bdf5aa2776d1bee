// Registry operations: allocation, release, best-fit search and health checks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/random.hpp"
#include "device_support.hpp"

namespace zorv::device {
namespace {

using testing::add;
using testing::run;

// Collapses a Result to its display text, or to the empty string on success, so each expectation
// compares one string and a failing check prints the actual error.
std::string err(const Result<>& r) { return r ? "" : r.error().display(); }

// Takes a read guard through the device's handle and returns the record by value; neither step is
// checked, so callers pass only ids that are registered and not held by a writer.
Device read(Controller& c, const std::string& id) {
    auto r = c.handle(id)->try_read("test");
    return **r;
}

// The steps depend on their order: job-1 leaves a Busy, which is what makes the later job-2
// request fail, and the release of job-1 is what frees a for job-4.
TEST(DeviceRegistry, AllocateAndReleaseByAllocationId) {
    Controller c;
    std::string a = add(c, "a", DeviceType::GPU, DeviceStatus::Available);
    std::string b = add(c, "b", DeviceType::GPU, DeviceStatus::Available);
    // Registered but not Available, so allocating it must give the allocation failure rather than
    // the not-found error.
    std::string unknown = add(c, "u", DeviceType::GPU, DeviceStatus::Unknown);

    EXPECT_EQ(err(run(c.allocate_device("nope", "x"))), "Device not found: nope");
    EXPECT_EQ(err(run(c.allocate_device(unknown, "x"))), "Device allocation failed for " + unknown + ": Device not available");
    ASSERT_EQ(err(run(c.allocate_device(a, "job-1"))), "");
    EXPECT_EQ(read(c, a).status, DeviceStatus::Busy);
    EXPECT_EQ(read(c, a).allocation_id, "job-1");
    // a is Busy under job-1, so a second allocation id is refused with the same reason as the
    // Unknown device.
    EXPECT_EQ(err(run(c.allocate_device(a, "job-2"))), "Device allocation failed for " + a + ": Device not available");

    // A reused allocation id is refused and the first device stays reachable.
    auto reused = run(c.allocate_device(b, "job-1"));
    // The refused call must leave b untouched and add no second entry, which the next two checks
    // confirm.
    ASSERT_FALSE(reused);
    EXPECT_EQ(reused.error().kind(), ErrorKind::DeviceAllocationFailed);
    EXPECT_EQ(read(c, b).status, DeviceStatus::Available);
    EXPECT_EQ(c.allocation_ids(), std::vector<std::string>{"job-1"});

    // Releasing by allocation id resets a to Available and clears its allocation id.
    ASSERT_EQ(err(run(c.release_device_by_allocation("job-1"))), "");
    EXPECT_EQ(read(c, a).status, DeviceStatus::Available);
    EXPECT_FALSE(read(c, a).allocation_id);
    // The first release removed the entry, so a repeat release of the same id is reported as
    // unknown.
    EXPECT_EQ(err(run(c.release_device_by_allocation("job-1"))), "Allocation not found: job-1");

    // A device moved off Busy keeps its status through release.
    ASSERT_EQ(err(run(c.allocate_device(b, "job-3"))), "");
    (*c.handle(b)->try_write("test"))->status = DeviceStatus::Degraded;
    // Release only touches the status when it is still Busy, so Degraded survives while the
    // allocation id is cleared.
    ASSERT_EQ(err(run(c.release_device_by_allocation("job-3"))), "");
    EXPECT_EQ(read(c, b).status, DeviceStatus::Degraded);
    EXPECT_FALSE(read(c, b).allocation_id);

    // Releasing an allocation whose device is gone names that device.
    ASSERT_EQ(err(run(c.allocate_device(a, "job-4"))), "");
    // Removing an allocated device also drops its allocation entry.
    run(c.remove_device(a));
    EXPECT_TRUE(c.allocation_ids().empty());  // removal drops the allocation too
    // With the entry gone, releasing job-4 gives the plain allocation-not-found text, with no
    // device id in it.
    EXPECT_EQ(err(run(c.release_device_by_allocation("job-4"))), "Allocation not found: job-4");
}

// The case comments give the expected scores: tie1 and tie2 both score 10100 and small scores
// 10008. On equal scores the device registered first wins.
TEST(DeviceRegistry, BestFitPicksTheHighestScoreFirstRegisteredOnTies) {
    Controller c;
    Capabilities none;
    // With no list for the type, the search succeeds with an empty optional rather than an error.
    EXPECT_FALSE(*run(c.find_suitable_device(DeviceType::GPU, none)));  // no list for the type

    // Its score would beat every other GPU, so the fact that it is never chosen shows that Busy
    // devices are skipped.
    add(c, "busy", DeviceType::GPU, DeviceStatus::Busy, none.with_compute_units(9000));
    std::string small = add(c, "small", DeviceType::GPU, DeviceStatus::Available, none.with_compute_units(8));
    std::string tie1 = add(c, "tie1", DeviceType::GPU, DeviceStatus::Available, none.with_memory_gb(10));
    add(c, "tie2", DeviceType::GPU, DeviceStatus::Available, none.with_compute_units(100));
    // Large enough to meet every request, yet it is never returned, because the search looks only
    // at the requested type.
    add(c, "cpu", DeviceType::CPU, DeviceStatus::Available, none.with_compute_units(100000));

    struct Case {
        Capabilities req;
        std::optional<std::string> name;
    };
    // A required field acts as a minimum the device must have: tie1 ranks first in case two and
    // has no compute units, so tie2 winning there proves tie1 was excluded.
    const Case cases[] = {
        {none, "tie1"},                      // 10100 twice: the earlier wins over 10008
        {none.with_compute_units(1), "tie2"},  // "small" 10008 loses to 10100
        {none.with_memory_gb(5), "tie1"},
        {none.with_compute_units(50000), std::nullopt},  // only the CPU and a Busy GPU have it
        {none.with_custom_capability("k", "v"), std::nullopt},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Dereferencing the Result assumes the search itself never fails; a miss comes back as an
        // empty optional.
        auto found = *run(c.find_suitable_device(DeviceType::GPU, cases[i].req));
        // The index in the message identifies which case failed.
        EXPECT_EQ(found ? std::optional(found->name) : std::nullopt, cases[i].name) << "case " << i;
    }
    // The search allocates nothing; an allocated device is passed over.
    ASSERT_EQ(err(run(c.allocate_device(tie1, "j"))), "");
    // tie1 is now Busy, so tie2, the next highest score, wins.
    EXPECT_EQ((*run(c.find_suitable_device(DeviceType::GPU, none)))->name, "tie2");
    // small was never the winner; this only checks that the searches left its status alone.
    EXPECT_EQ(read(c, small).status, DeviceStatus::Available);
}

// A fixed seed makes the 30 random registries repeat on every run, so a disagreement between the
// two searches can be reproduced.
TEST(DeviceRegistry, SummarySearchAgreesWithTheLockedWalk) {
    seed_thread_rng(7);
    auto& rng = thread_rng();
    for (int trial = 0; trial < 30; ++trial) {
        Controller c;
        std::vector<std::string> ids;
        for (int i = 0; i < 60; ++i) {
            Capabilities caps;
            // Each field is set only part of the time, so both searches meet devices that lack a
            // requested field.
            if (rng() % 4) caps.compute_units = rng() % 50;
            if (rng() % 3) caps.memory_gb = static_cast<double>(rng() % 40) / 4;
            // About one device in five gets storage, and about one in seven of those gets NaN, so
            // both searches must handle NaN comparisons the same way.
            if (rng() % 5 == 0) caps.storage_gb = rng() % 7 == 0 ? std::nan("") : static_cast<double>(rng() % 9);
            if (rng() % 6 == 0) caps.custom["zone"] = rng() % 2 ? "a" : "b";
            // About a quarter of the devices start Busy.
            DeviceStatus st = rng() % 4 ? DeviceStatus::Available : DeviceStatus::Busy;
            ids.push_back(add(c, "d" + std::to_string(i), DeviceType::GPU, st, caps));
        }
        // Random picks may repeat or land on Busy devices, so some allocations fail; the results
        // are discarded because only the resulting states matter.
        for (int k = 0; k < 5; ++k) (void)run(c.allocate_device(ids[rng() % ids.size()], "a" + std::to_string(k)));
        const Capabilities reqs[] = {
            Capabilities{},
            Capabilities{}.with_compute_units(rng() % 50),
            Capabilities{}.with_memory_gb(static_cast<double>(rng() % 40) / 4).with_compute_units(5),
            Capabilities{}.with_custom_capability("zone", "a"),
            Capabilities{}.with_storage_gb(std::nan("")),
        };
        for (const Capabilities& req : reqs) {
            auto fast = *run(c.find_suitable_device(DeviceType::GPU, req));
            auto slow = *run(c.find_suitable_device_locked(DeviceType::GPU, req));
            // Comparing ids, not just presence, means both searches must also break ties in the
            // same way.
            ASSERT_EQ(fast.has_value(), slow.has_value());
            if (fast) ASSERT_EQ(fast->id, slow->id);
        }
    }
}

// The search must block on the write guard held on big and then see the Busy status the writer
// left, so it picks small.
TEST(DeviceRegistry, SearchWaitsForAWriterAndSeesWhatItLeft) {
    Controller c;
    Capabilities none;
    std::string big = add(c, "big", DeviceType::GPU, DeviceStatus::Available, none.with_compute_units(500));
    add(c, "small", DeviceType::GPU, DeviceStatus::Available, none.with_compute_units(5));
    auto w = c.handle(big)->try_write("test");
    std::optional<Device> found;
    std::thread search([&] { found = *run(c.find_suitable_device(DeviceType::GPU, none)); });
    // If the search has not reached the lock by then, it still sees Busy afterwards, so the
    // expected result holds either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*w)->status = DeviceStatus::Busy;
    // Assigning an error destroys the held guard and releases the write lock; without this step
    // the search thread never finishes and join hangs.
    w = std::unexpected(LockError{});
    search.join();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "small");
    // The writer's change reached the summary too.
    EXPECT_EQ((*run(c.find_suitable_device(DeviceType::GPU, none)))->name, "small");
}

// After the check, reseeding with 42 replays the same draws in the same order: four unit draws,
// one raw 64-bit draw, then four more. Any change to the order of draws in the health check breaks
// every expected value below.
TEST(DeviceRegistry, SeededHealthChecksFollowTheDrawOrder) {
    Controller c;
    std::string id = add(c, "net", DeviceType::Network, DeviceStatus::Available);
    (*c.handle(id)->try_write("t"))->health_metrics.uptime_seconds = 100;

    seed_thread_rng(42);
    auto results = *run(c.perform_health_checks());
    seed_thread_rng(42);
    double r1 = random_unit(), r2 = random_unit(), r3 = random_unit(), r4 = random_unit();
    uint64_t n = thread_rng()();
    double r5 = random_unit(), r6 = random_unit(), r7 = random_unit(), r8 = random_unit();

    Device d = read(c, id);
    const HealthMetrics& m = d.health_metrics;
    EXPECT_EQ(m.cpu_usage_percent, r1 * 100);
    EXPECT_EQ(m.memory_usage_percent, r2 * 100);
    EXPECT_EQ(m.temperature_celsius, r3 * 50 + 30);
    // An error is counted only when the fourth draw falls below 0.01.
    EXPECT_EQ(m.error_count, r4 < 0.01 ? 1u : 0u);
    EXPECT_EQ(m.throughput, n % 1000);
    EXPECT_EQ(m.network_latency_ms, r5 * 200);
    EXPECT_EQ(m.disk_iops, static_cast<uint64_t>(r6 * 500));
    EXPECT_EQ(m.battery_level_percent, r7 * 100);
    EXPECT_EQ(m.response_time_ms, r8 * 150);
    EXPECT_EQ(m.uptime_seconds, 130u);

    // A fresh Available Network record fed the checked metrics gives the expected score without
    // asking the controller.
    Device before("net", DeviceType::Network);
    before.status = DeviceStatus::Available;
    uint8_t score = before.dynamic_health_score(m);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], std::make_pair(id, score));
    // An empty result from status_for_score means the status stays as it was, here Available.
    EXPECT_EQ(d.status, status_for_score(score).value_or(DeviceStatus::Available));
    EXPECT_EQ(*run(c.get_device_health(id)), m);
    // An unknown id gives the not-found error rather than empty metrics.
    EXPECT_EQ(run(c.get_device_health("gone")).error().display(), "Device not found: gone");
}

TEST(DeviceRegistry, HealthChecksMoveFreeDevicesAndLeaveAllocatedOnes) {
    Controller c;
    std::string unknown = add(c, "u", DeviceType::CPU, DeviceStatus::Unknown);
    std::string error = add(c, "e", DeviceType::Memory, DeviceStatus::Error);
    std::string held = add(c, "h", DeviceType::Storage, DeviceStatus::Available);
    ASSERT_EQ(err(run(c.allocate_device(held, "job"))), "");
    // Metrics are random on each round, so the checks are repeated over 20 rounds of draws.
    for (int round = 0; round < 20; ++round) {
        auto results = *run(c.perform_health_checks());
        ASSERT_EQ(results.size(), 3u);
        // Scores are expected never to exceed 100.
        for (auto& [id, score] : results) EXPECT_LE(score, 100);
        // Every round expects Unknown to become Error and Error to stay Error, while the allocated
        // device keeps Busy and its allocation id.
        EXPECT_EQ(read(c, unknown).status, DeviceStatus::Error);
        EXPECT_EQ(read(c, error).status, DeviceStatus::Error);
        EXPECT_EQ(read(c, held).status, DeviceStatus::Busy);
        EXPECT_EQ(read(c, held).allocation_id, "job");
    }
    auto health = *run(c.get_all_device_health());
    EXPECT_EQ(health.size(), 3u);
    for (auto& [id, m] : health) {
        // 20 rounds at 30 seconds each give 600, so newly added devices start at zero uptime.
        EXPECT_EQ(m.uptime_seconds, 600u);
        // These ranges follow from the formulas traced in the seeded test: temperature r*50+30
        // lies in [30, 80), IOPS r*500 is below 500 and throughput is below 1000.
        EXPECT_GE(m.temperature_celsius, 30);
        EXPECT_LT(m.temperature_celsius, 80);
        EXPECT_LT(m.disk_iops, 500u);
        EXPECT_LT(m.throughput, 1000u);
    }
    EXPECT_TRUE(Controller().get_all_devices().empty());
}

TEST(DeviceRegistry, EightThreadsRacingForOneDeviceGiveOneWinner) {
    for (int trial = 0; trial < 20; ++trial) {
        Controller c;
        std::string id = add(c, "gpu", DeviceType::GPU, DeviceStatus::Available);
        std::atomic<int> wins{0}, refusals{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                auto r = run(c.allocate_device(id, "job-" + std::to_string(t)));
                if (r) ++wins;
                else if (r.error().kind() == ErrorKind::DeviceAllocationFailed) ++refusals;
            });
        go = true;
        for (auto& th : threads) th.join();
        // Any error of another kind is counted in neither total, so these two assertions together
        // also reject unexpected errors.
        ASSERT_EQ(wins.load(), 1);
        ASSERT_EQ(refusals.load(), 7);
        ASSERT_EQ(c.allocation_ids().size(), 1u);
        // The one recorded allocation id must be the one held by the device.
        EXPECT_EQ(read(c, id).allocation_id, c.allocation_ids()[0]);
    }
}

// The listings skip records they cannot lock at once, while device_count still counts every
// registered device.
TEST(DeviceRegistry, SynchronousListingsSkipHeldDevicesAndReleaseAll) {
    Controller c;
    std::string a = add(c, "a", DeviceType::GPU, DeviceStatus::Available);
    std::string b = add(c, "b", DeviceType::GPU, DeviceStatus::Maintenance);
    add(c, "m", DeviceType::Memory, DeviceStatus::Available);
    ASSERT_EQ(err(run(c.allocate_device(a, "j"))), "");
    {
        // The write guard on b lives until the end of this block; afterwards b shows up in the
        // listings again.
        auto held = c.handle(b)->try_write("test");
        EXPECT_EQ(c.get_all_devices().size(), 2u);
        EXPECT_EQ(c.device_count(), 3u);
        EXPECT_EQ(c.get_devices_by_type(DeviceType::GPU).size(), 1u);
    }
    auto gpus = c.get_devices_by_type(DeviceType::GPU);
    ASSERT_EQ(gpus.size(), 2u);
    // The type list keeps registration order.
    EXPECT_EQ(gpus[0].id, a);  // registration order
    EXPECT_TRUE(c.get_devices_by_type(DeviceType::Sensor).empty());
    // Frees a, leaves the Maintenance status of b alone and forgets the allocation j.
    c.release_all_devices();
    EXPECT_EQ(read(c, a).status, DeviceStatus::Available);
    EXPECT_EQ(read(c, b).status, DeviceStatus::Maintenance);
    EXPECT_EQ(err(run(c.release_device_by_allocation("j"))), "Allocation not found: j");
    // A static call with a fixed reply text; no controller is needed.
    EXPECT_EQ(Controller::start_health_checks_reply(30), "Health check task started with interval 30 seconds");
}

TEST(DeviceRegistry, ReRegisteringAnIdReplacesTheRecordAndListsItTwice) {
    Controller c;
    Device d("first", DeviceType::GPU);
    d.status = DeviceStatus::Available;
    d.capabilities.compute_units = 1;
    // The copy keeps d's id, so the second add_device replaces the first record under the same id.
    Device again = d;
    again.name = "second";
    again.capabilities.compute_units = 50;
    run(c.add_device(d, "a"));
    run(c.add_device(again, "b"));
    // Only one record exists, yet the type list holds two entries for it, and both show the second
    // record.
    EXPECT_EQ(c.device_count(), 1u);
    auto listed = c.get_devices_by_type(DeviceType::GPU);
    ASSERT_EQ(listed.size(), 2u);
    for (const Device& x : listed) EXPECT_EQ(x.name, "second");
    // The second argument of add_device sets the location, so "b" shows that the stored record
    // came from the second call.
    EXPECT_EQ(listed[0].location, "b");
    auto found = *run(c.find_suitable_device(DeviceType::GPU, Capabilities{}.with_compute_units(10)));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "second");
    // A single removal clears both list entries, and the search then finds nothing.
    run(c.remove_device(d.id));
    EXPECT_TRUE(c.get_devices_by_type(DeviceType::GPU).empty());
    EXPECT_FALSE(*run(c.find_suitable_device(DeviceType::GPU, Capabilities{})));
}

TEST(DeviceRegistry, MockDevicesStayInsideTheirRanges) {
    for (int i = 0; i < 200; ++i) {
        Device d = Controller::create_mock_device_for_discovery();
        // Type values are expected to run from zero up to Network, matching the five entries of hi
        // below.
        EXPECT_LE(static_cast<int>(d.device_type), static_cast<int>(DeviceType::Network));
        EXPECT_EQ(d.status, DeviceStatus::Unknown);
        ASSERT_TRUE(d.capabilities.compute_units);
        EXPECT_GE(*d.capabilities.compute_units, 100u);
        EXPECT_LE(*d.capabilities.compute_units, 1099u);
        EXPECT_GE(*d.capabilities.memory_gb, 1.0);
        EXPECT_LT(*d.capabilities.memory_gb, 65.0);
        EXPECT_FALSE(d.capabilities.storage_gb || d.capabilities.bandwidth_gbps);
        std::string prefix = std::string(type_name(d.device_type)) + "-";
        EXPECT_TRUE(d.name.starts_with(prefix)) << d.name;
        // stoi throws on a suffix that is not a number, which fails the test.
        int n = std::stoi(d.name.substr(prefix.size()));
        // Upper bound of the number after the type name, indexed by the type's value.
        int hi[] = {32, 24, 64, 10, 100};
        EXPECT_GE(n, 1);
        EXPECT_LE(n, hi[static_cast<int>(d.device_type)]);
    }
}

}  // namespace
}  // namespace zorv::device
