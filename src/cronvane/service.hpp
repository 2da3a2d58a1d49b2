// The scheduler service (the module's `schedule_manager` as it is now) and
// what the handlers read from its schedule entries.
#pragma once

#include <nanobind/nanobind.h>

namespace cronvane {

namespace nb = nanobind;

// Runs an awaitable of the scheduler service to completion on an event loop
// made for this one call, and returns its result.
nb::object run_to_completion(nb::handle awaitable);

// Raises RuntimeError when this thread is running an event loop, where no
// loop of the handler's own can run, naming the handler `call` (as
// "ScheduleHandler.list") and the remedy, asyncio.to_thread with `arguments`
// (", schedule_id"). Called before the service is asked for a coroutine,
// which asyncio.run() would refuse only once made, and then warn that it was
// never awaited.
void refuse_running_loop(const char* call, const char* arguments);

// schedule_manager.<operation>, looked up on the module now.
nb::object service_operation(const char* operation);

// The agent a task runs: the third "/"-separated piece of its endpoint when
// there are more than two, otherwise "unknown". A missing (None) or non-text
// endpoint has no agent either.
nb::str agent_from_endpoint(nb::handle endpoint);

}  // namespace cronvane
