// Appending records to the schedule log.
//
// The run monitor and the post-run hook of any number of processes append to
// the same file without a lock. Each record therefore goes to the kernel in a
// single write(2) on a descriptor opened with O_APPEND: the kernel places it at
// the end of the file as a whole, so records never interleave.
#pragma once

#include <string_view>

#include "pyglue/interrupts.hpp"

namespace cronvane {

// Opens `path` for appending (created with mode 0666 less the umask when
// missing; the directory is not created), writes `record` and closes the file.
// Returns 0, or the errno of the step that failed; a signal that interrupts a
// blocked open or write (a FIFO without a reader, or with a slow one) is
// answered by `retry`, and EINTR returned when it gives up.
int append_record(const char* path, std::string_view record, pyglue::RetryAfterSignal retry) noexcept;

}  // namespace cronvane
