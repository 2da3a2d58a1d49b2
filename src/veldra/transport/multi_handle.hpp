// MultiHandle: the libcurl multi handle of a session (or of one event loop's
// driver), and the one place where the result of each multi-handle call is
// checked and turned into what its caller does next.
#pragma once

#include <utility>

#include <curl/curl.h>

namespace veldra::transport {

class MultiHandle {
  public:
    MultiHandle() = default;  // none yet
    // A new multi handle (std::bad_alloc when libcurl cannot make one).
    static MultiHandle make();
    MultiHandle(MultiHandle&& other) noexcept : multi_(std::exchange(other.multi_, nullptr)) {}
    MultiHandle& operator=(MultiHandle&& other) noexcept {
        if (this != &other) {
            reset();
            multi_ = std::exchange(other.multi_, nullptr);
        }
        return *this;
    }
    ~MultiHandle() { reset(); }

    explicit operator bool() const { return multi_ != nullptr; }
    CURLM* get() const { return multi_; }

    // curl_multi_setopt; a refusal raises the multi-handle error.
    template <class T>
    void set(CURLMoption option, T value) {
        check(curl_multi_setopt(multi_, option, value));
    }

    // Hands `easy` to libcurl; a refusal raises the multi-handle error and
    // the transfer has not started.
    void add(CURL* easy) { check(curl_multi_add_handle(multi_, easy)); }

    // Takes `easy` out of libcurl. A refusal is returned: the handle's state
    // can no longer be trusted, so the caller gives it up for a new one (the
    // easy handle leaves the multi handle when it is freed).
    [[nodiscard]] CURLMcode remove(CURL* easy) noexcept { return curl_multi_remove_handle(multi_, easy); }

    // Frees the handle; its cached connections close (libcurl's socket
    // callback sees each of them go).
    void reset() noexcept;

    // In a forked child: the handle is the parent's too, so it is neither used
    // nor freed here.
    void abandon() noexcept { multi_ = nullptr; }

  private:
    static void check(CURLMcode code);  // raises multi_error(code) unless CURLM_OK

    CURLM* multi_ = nullptr;
};

}  // namespace veldra::transport
