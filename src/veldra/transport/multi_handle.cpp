// MultiHandle: making, checking and freeing a libcurl multi handle.
#include "transport/multi_handle.hpp"

#include <new>

#include "transport/errors.hpp"

namespace veldra::transport {

MultiHandle MultiHandle::make() {
    MultiHandle handle;
    handle.multi_ = curl_multi_init();
    if (!handle.multi_) throw std::bad_alloc();
    return handle;
}

void MultiHandle::check(CURLMcode code) {
    if (code != CURLM_OK) raise_instance(multi_error(code));
}

void MultiHandle::reset() noexcept {
    CURLM* const multi = std::exchange(multi_, nullptr);
    if (!multi) return;
    const CURLMcode freed = curl_multi_cleanup(multi);
    // Refused (CURLM_RECURSIVE_API_CALL) only from inside one of libcurl's
    // callbacks on this handle, where freeing it would pull it from under
    // libcurl: it is left allocated then. No caller frees from a callback.
    (void)freed;
}

}  // namespace veldra::transport
