// The TLS state one session shares between all its connections.
//
// libcurl (OpenSSL backend) makes a new SSL_CTX for every connection and, with
// Debian's default CA directory set, reads the whole CA bundle into it each
// time. A session instead builds one certificate store, once, from the trust
// sources it was created with, and hands it to every connection's SSL_CTX; and
// it keeps the TLS sessions its connections obtained in a libcurl share, so a
// new connection resumes one (a session ticket or id) instead of doing a full
// handshake. Each connection is still verified: the chain against the store,
// the host name against the certificate, resumed or not.
#pragma once

#include <array>
#include <mutex>
#include <string>

#include <curl/curl.h>

typedef struct x509_store_st X509_STORE;

namespace veldra::transport {

class TlsContext {
  public:
    // The trust sources as the session read them from the environment
    // (SSL_CERT_FILE, SSL_CERT_DIR); empty means libcurl's built-in default.
    TlsContext(std::string ca_file, std::string ca_dir);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Sets the TLS options of `easy` for an https transfer: the shared store
    // and the shared session cache. When the store cannot be built (a missing
    // or unreadable CA file) the handle gets the CA locations instead, so that
    // libcurl reports the failure as it always has; the next transfer tries
    // the store again.
    void configure(CURL* easy);

  private:
    bool ensure_store();
    // libcurl's callbacks; none of them throws into libcurl.
    static CURLcode on_ssl_ctx(CURL* easy, void* ssl_ctx, void* self) noexcept;
    static void on_lock(CURL*, curl_lock_data, curl_lock_access, void* self) noexcept;
    static void on_unlock(CURL*, curl_lock_data, void* self) noexcept;

    std::string ca_file_;  // as given; libcurl's default applies when empty
    std::string ca_dir_;
    X509_STORE* store_ = nullptr;
    CURLSH* share_ = nullptr;
    // One lock for each kind of data libcurl guards (it may take the share's
    // own lock around the session cache's); a Session may be driven from
    // several threads in turn.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

}  // namespace veldra::transport
