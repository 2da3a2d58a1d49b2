#include "pyglue/interrupts.hpp"

#include <nanobind/nanobind.h>

namespace pyglue {

bool python_signals_allow_retry() {
    const int saved = errno;  // the caller reports EINTR when this says no
    bool retry;
    {
        nanobind::gil_scoped_acquire held;
        retry = PyErr_CheckSignals() == 0;
    }
    errno = saved;
    return retry;
}

}  // namespace pyglue
