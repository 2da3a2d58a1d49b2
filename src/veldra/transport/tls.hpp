// The TLS state one session shares between all its connections: one
// certificate store, built once from the trust sources the session was created
// with and handed to every connection's SSL_CTX, and a pool of the TLS
// sessions its connections obtain, so that a new connection resumes one
// instead of doing a full handshake. Each connection is still verified: the
// chain against the store, the host name against the certificate, resumed or
// not; and only a session whose certificate passed both checks is kept.
//
// Why not libcurl's own: its OpenSSL backend reads the whole CA bundle into a
// new SSL_CTX for every connection, and its session cache holds too few TLS
// 1.3 tickets (each used once, RFC 8446 C.4) for dozens of connections that
// open together, and differs in that between libcurl versions. The pool keeps
// enough tickets for the connections a session opens at once, hands each to
// one connection, and behaves the same with every supported libcurl.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include <curl/curl.h>

typedef struct x509_store_st X509_STORE;
typedef struct ssl_session_st SSL_SESSION;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace veldra::transport {

// TLS sessions by server ("host:port"), safe to use from several threads.
// One pool serves one TlsContext, whose connections all have the same trust
// and TLS settings, so the server alone tells which sessions fit. Holds its
// own copies: no connection shares an SSL_SESSION object with it.
class SessionPool {
  public:
    // TLS 1.3 tickets kept per server: more than the connections a session
    // has in flight by default (100), so a wave of new connections finds one
    // each; the oldest go first.
    static constexpr size_t kTicketsPerPeer = 128;
    // Servers remembered; the one used least recently is forgotten first.
    static constexpr size_t kPeers = 32;

    SessionPool() = default;
    ~SessionPool();
    SessionPool(const SessionPool&) = delete;
    SessionPool& operator=(const SessionPool&) = delete;

    // Keeps a copy of `session`. A TLS 1.3 ticket joins the others; a session
    // of an older protocol replaces everything kept for `peer`.
    void put(const std::string& peer, SSL_SESSION* session);
    // A session to resume with `peer`, owned by the caller, or null. A TLS 1.3
    // ticket leaves the pool; an older session stays and the caller gets a copy.
    SSL_SESSION* take(const std::string& peer);

  private:
    struct Peer {
        std::deque<SSL_SESSION*> sessions;  // oldest first
        uint64_t last_used = 0;
    };
    static void clear(Peer& peer);

    std::mutex mutex_;
    std::unordered_map<std::string, Peer> peers_;
    uint64_t clock_ = 0;
};

class TlsContext {
  public:
    // The trust sources as the session read them from the environment
    // (SSL_CERT_FILE, SSL_CERT_DIR); empty means libcurl's built-in default.
    TlsContext(std::string ca_file, std::string ca_dir);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Sets the TLS options of `easy` for an https transfer: the shared store
    // and the session pool. When the store cannot be built (a missing or
    // unreadable CA file) the handle gets the CA locations instead, so that
    // libcurl reports the failure as it always has; the next transfer tries
    // the store again. `tls_proxy`: the transfer may go through an https://
    // proxy, whose connection gets the same SSL_CTX callback as the server's
    // and cannot be told apart from it there; such transfers resume nothing.
    void configure(CURL* easy, bool tls_proxy);

  private:
    struct Connection;
    static int connection_slot();
    static void attach_pool(CURL* easy, SSL_CTX* ctx, TlsContext* tls);
    bool ensure_store();
    // libcurl's and OpenSSL's callbacks; none of them throws into the library.
    // Whatever fails in the pool's (memory, a URL it cannot read) leaves the
    // connection to a full handshake and nothing else changed.
    static CURLcode on_ssl_ctx(CURL* easy, void* ssl_ctx, void* self) noexcept;
    static CURLcode on_ssl_ctx_resuming(CURL* easy, void* ssl_ctx, void* self) noexcept;
    static void on_info(const SSL* ssl, int where, int ret) noexcept;
    static int on_new_session(SSL* ssl, SSL_SESSION* session) noexcept;

    std::string ca_file_;  // as given; libcurl's default applies when empty
    std::string ca_dir_;
    X509_STORE* store_ = nullptr;
    SessionPool sessions_;
};

}  // namespace veldra::transport
