// Orders module slots so that every module follows the modules it depends on.
#pragma once

#include <vector>

#include "core/error.hpp"
#include "app/module.hpp"

namespace zorv {

// Places the modules in layers: each layer holds every module whose
// dependencies all name modules of earlier layers; a layer keeps the modules
// in their order in the list of modules still waiting. A dependency on a
// name that several modules share waits for all of them.
//
// Fails with MissingDependency for the first module (in input order) with an
// entry that names no module, before any cycle is looked for; and with
// CircularDependency naming every module not yet placed when no module is
// ready. On failure every slot is dropped.
//
// Each module is asked for its name and dependencies once. Time is linear in
// modules plus dependency entries, apart from ordering small layers; names
// become dense integer ids once and the graph lives in flat arrays. Past
// 2^32 - 1 modules, entries or bytes of text the sort fails with
// InvalidInput.
Result<std::vector<ModuleSlot>> sort_modules(std::vector<ModuleSlot> slots);

}  // namespace zorv
