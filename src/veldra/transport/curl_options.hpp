// Setting up libcurl handles: a refused option or form call is a C++ error,
// so no transfer starts half-configured.
#pragma once

#include <new>
#include <stdexcept>
#include <string>

#include <curl/curl.h>

namespace veldra::transport {

inline void check_curl(CURLcode code) {
    if (code == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
    if (code != CURLE_OK)
        throw std::runtime_error(std::string("libcurl refused an option: ") + curl_easy_strerror(code));
}

template <class T>
void set_option(CURL* easy, CURLoption option, T value) {
    check_curl(curl_easy_setopt(easy, option, value));
}

}  // namespace veldra::transport
