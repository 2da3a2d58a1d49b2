// Running Python's signal handlers from inside a wait without the GIL.
#include "pyglue/interrupts.hpp"

#include "pyglue/gil.hpp"

namespace pyglue {

bool python_signals_allow_retry() {
    const int saved = errno;  // the caller reports EINTR when this says no
    bool retry = true;
    with_gil([&]() noexcept { retry = PyErr_CheckSignals() == 0; });
    errno = saved;
    return retry;
}

}  // namespace pyglue
