// The schedule log as the handlers write it: records of runs and heartbeats,
// time-stamped in local time.
#pragma once

#include <nanobind/nanobind.h>

namespace cronvane {

namespace nb = nanobind;

// The local wall-clock time as "%Y-%m-%d %H:%M:%S".
nb::str local_timestamp();

// Appends `record` (a str, written as UTF-8) to scheduler_auto.log in the
// schedule directory, located afresh: two levels above this module's file with
// symbolic links resolved. Raises OSError (as open() would word it) or the
// encoding error on failure.
void append_to_schedule_log(nb::handle record);

}  // namespace cronvane
