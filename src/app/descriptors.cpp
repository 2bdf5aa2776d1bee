/*
 * Gives every asynchronous descriptor operation a coroutine body that only returns success, so
 * such a module passes each lifecycle stage doing nothing; the context argument is never read.
 */
#include "app/descriptors.hpp"

namespace zorv {

Async<Result<>> AsyncDescriptorModule::init(ServiceContext&) { co_return Result<>{}; }
Async<Result<>> AsyncDescriptorModule::before_start(ServiceContext&) { co_return Result<>{}; }
Async<Result<>> AsyncDescriptorModule::start(ServiceContext&) { co_return Result<>{}; }
Async<Result<>> AsyncDescriptorModule::after_start(ServiceContext&) { co_return Result<>{}; }
Async<Result<>> AsyncDescriptorModule::before_shutdown(ServiceContext&) { co_return Result<>{}; }
Async<Result<>> AsyncDescriptorModule::shutdown(ServiceContext&) { co_return Result<>{}; }
Async<Result<>> AsyncDescriptorModule::after_shutdown(ServiceContext&) { co_return Result<>{}; }

}  // namespace zorv
