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
    // CURLM_RECURSIVE_API_CALL: a libcurl callback on this thread is still
    // running on the handle, and freeing it would pull it from under that
    // call, so it stays allocated (no caller frees from inside a callback).
    if (curl_multi_cleanup(multi) != CURLM_OK) return;
}

}  // namespace veldra::transport
