/*
 * Keeps a lock-free summary of a device for the best-fit search. refresh packs eligibility,
 * capability values and the score into atomics, and maybe_fits reads them back without taking the
 * device lock.
 */
#include "device/slot.hpp"

namespace zorv::device {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;

// No requirement passes, and a requirement the device lacks fails. Otherwise the check fails only
// when want > value, so a NaN on either side passes.
bool float_fits(bool have, double value, const std::optional<double>& want) {
    if (!want) return true;
    if (!have) return false;
    return !(*want > value);
}
}  // namespace

void DeviceSlot::refresh(const Device& d) {
    const Capabilities& c = d.capabilities;
    uint8_t f = 0;
    if (d.status == DeviceStatus::Available && !d.allocation_id) f |= kEligible;
    if (c.compute_units) f |= kCompute, compute_.store(*c.compute_units, kRelaxed);
    if (c.memory_gb) f |= kMemory, memory_.store(*c.memory_gb, kRelaxed);
    if (c.storage_gb) f |= kStorage, storage_.store(*c.storage_gb, kRelaxed);
    if (c.bandwidth_gbps) f |= kBandwidth, bandwidth_.store(*c.bandwidth_gbps, kRelaxed);
    if (!c.custom.empty()) f |= kCustom;
    score_.store(suitability_score(c), kRelaxed);
    // The flags are stored last with release ordering. A reader that acquires them also sees the
    // values stored before them.
    flags_.store(f, std::memory_order_release);
}

bool DeviceSlot::maybe_fits(const Capabilities& req, uint32_t& score) const {
    uint8_t f = flags_.load(std::memory_order_acquire);
    if (!(f & kEligible)) return false;
    if (req.compute_units && (!(f & kCompute) || compute_.load(kRelaxed) < *req.compute_units)) return false;
    if (!float_fits(f & kMemory, memory_.load(kRelaxed), req.memory_gb) ||
        !float_fits(f & kStorage, storage_.load(kRelaxed), req.storage_gb) ||
        !float_fits(f & kBandwidth, bandwidth_.load(kRelaxed), req.bandwidth_gbps))
        return false;
    // Only the presence of custom capabilities is checked here.
    if (!req.custom.empty() && !(f & kCustom)) return false;
    score = score_.load(kRelaxed);
    return true;
}

}  // namespace zorv::device
