// Which TLS library the loaded libcurl is built on, and the refusal of any
// other than OpenSSL: the session's certificate store and TLS session pool are
// OpenSSL objects that libcurl's SSL_CTX callback hands to OpenSSL. The build
// runs the same check on the libcurl it links (cmake/check_curl_tls.cpp).
#pragma once

#include <string>
#include <string_view>

namespace veldra::transport {

// The refusal for a libcurl whose curl_version_info() ssl_version text is
// `ssl_version` (null: built without TLS), or empty when it uses OpenSSL. A
// libcurl built with several TLS libraries lists the ones not in use in
// parentheses ("GnuTLS/3.8.9 (OpenSSL/3.5.1)").
inline std::string tls_library_refusal(const char* ssl_version) {
    std::string_view text = ssl_version ? ssl_version : "";
    std::string_view in_use;
    while (!text.empty()) {
        const size_t end = text.find(' ');
        const std::string_view word = text.substr(0, end);
        if (!word.empty() && word.front() != '(') {
            in_use = word;
            break;
        }
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    if (in_use.starts_with("OpenSSL/")) return {};
    return "libcurl must use OpenSSL; found " + std::string(in_use.empty() ? "no TLS library" : in_use) +
           ": install Debian's libcurl4-openssl-dev";
}

}  // namespace veldra::transport
