// Setting up libcurl handles: a refused option or form call is a C++ error,
// so no transfer starts half-configured. The module raises it as one of its
// HTTP error classes (errors.cpp translates it).
#pragma once

#include <new>
#include <stdexcept>
#include <string>

#include <curl/curl.h>

namespace veldra::transport {

// libcurl cannot set a transfer up as asked. Raised as TransportError, or as
// UnsupportedProtocol when the loaded libcurl cannot serve https the way the
// transport needs (it is not built on OpenSSL).
// For a refused option, `code` is libcurl's answer; errors.cpp puts it into
// words with the other libcurl codes.
class CurlRefusal : public std::runtime_error {
  public:
    enum class Reason { Option, TlsLibrary };
    CurlRefusal(Reason reason, const std::string& message, CURLcode code = CURLE_OK)
        : std::runtime_error(message), reason(reason), code(code) {}
    Reason reason;
    CURLcode code;
};

inline void check_curl(CURLcode code) {
    if (code == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
    if (code != CURLE_OK)
        throw CurlRefusal(CurlRefusal::Reason::Option, "libcurl refused an option", code);
}

template <class T>
void set_option(CURL* easy, CURLoption option, T value) {
    check_curl(curl_easy_setopt(easy, option, value));
}

}  // namespace veldra::transport
