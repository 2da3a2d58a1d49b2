// Run at configure time against the libcurl the modules link: prints the
// refusal and fails when that libcurl is not built on OpenSSL.
#include <cstdio>

#include <curl/curl.h>

#include "transport/tls_library.hpp"

int main() {
    const std::string refusal = veldra::transport::tls_library_refusal(curl_version_info(CURLVERSION_NOW)->ssl_version);
    std::fputs(refusal.c_str(), stdout);
    return refusal.empty() ? 0 : 1;
}
