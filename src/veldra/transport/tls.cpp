#include "transport/tls.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>
#include <new>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "transport/curl_options.hpp"

namespace veldra::transport {

namespace {

// libcurl's built-in trust locations (Debian: the CA bundle and /etc/ssl/certs),
// which apply whenever the environment names none.
struct DefaultTrust {
    std::string ca_file;
    std::string ca_dir;
};

const DefaultTrust& default_trust() {
    static const DefaultTrust trust = [] {
        DefaultTrust found;
        if (CURL* easy = curl_easy_init()) {
            char* path = nullptr;
            if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &path) == CURLE_OK && path) found.ca_file = path;
            path = nullptr;
            if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &path) == CURLE_OK && path) found.ca_dir = path;
            curl_easy_cleanup(easy);
        }
        return found;
    }();
    return trust;
}

bool is_ticket(const SSL_SESSION* session) { return SSL_SESSION_get_protocol_version(session) == TLS1_3_VERSION; }

bool usable(const SSL_SESSION* session, time_t now) {
#if OPENSSL_VERSION_NUMBER >= 0x30300000L
    const time_t made = SSL_SESSION_get_time_ex(session);
#else
    const time_t made = SSL_SESSION_get_time(session);
#endif
    return SSL_SESSION_is_resumable(session) && now - made < SSL_SESSION_get_timeout(session);
}

// Whether `cert` is valid for `host` (a name, or an address without brackets),
// checked as strictly as libcurl checks it: a session whose certificate libcurl
// would refuse is never kept, whatever the order of the two checks.
bool names_host(X509* cert, const std::string& host) {
    unsigned char address[16];
    if (inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1)
        return X509_check_ip_asc(cert, host.c_str(), 0) == 1;
    return X509_check_host(cert, host.data(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
}

// A connection's URL taken apart by libcurl, to name its peer. A CURLUcode
// other than CURLUE_OK only means that the connection's sessions are not
// pooled: no error is raised, so these codes are not in the transport's
// error table (errors.cpp).
class CurlUrl {
  public:
    explicit CurlUrl(const char* text) {
        if (url_ && curl_url_set(url_, CURLUPART_URL, text, 0) != CURLUE_OK) {
            curl_url_cleanup(url_);
            url_ = nullptr;
        }
    }
    ~CurlUrl() { curl_url_cleanup(url_); }
    CurlUrl(const CurlUrl&) = delete;
    CurlUrl& operator=(const CurlUrl&) = delete;

    // The part, or "" when the URL did not parse or has no such part.
    std::string get(CURLUPart part, unsigned flags) const {
        char* text = nullptr;
        if (!url_ || curl_url_get(url_, part, &text, flags) != CURLUE_OK) return {};
        std::string copy(text);
        curl_free(text);
        return copy;
    }

  private:
    CURLU* url_ = curl_url();
};

}  // namespace

// --- the session pool -----------------------------------------------------------------------

SessionPool::~SessionPool() {
    for (auto& [name, peer] : peers_) clear(peer);
}

void SessionPool::clear(Peer& peer) {
    for (SSL_SESSION* session : peer.sessions) SSL_SESSION_free(session);
    peer.sessions.clear();
}

void SessionPool::put(const std::string& name, SSL_SESSION* session) {
    std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> copy(SSL_SESSION_dup(session), &SSL_SESSION_free);
    if (!copy) return;  // out of memory: the next connection does a full handshake
    const time_t now = time(nullptr);
    std::lock_guard lock(mutex_);
    auto found = peers_.find(name);
    if (found == peers_.end()) {
        if (peers_.size() >= kPeers) {
            auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
                return a.second.last_used < b.second.last_used;
            });
            clear(oldest->second);
            peers_.erase(oldest);
        }
        found = peers_.emplace(name, Peer{}).first;
    }
    Peer& peer = found->second;
    peer.last_used = ++clock_;
    auto& kept = peer.sessions;
    // One kind at a time: a TLS 1.2 session replaces all, a ticket replaces a
    // TLS 1.2 session.
    if (!is_ticket(copy.get()) || (!kept.empty() && !is_ticket(kept.front()))) clear(peer);
    while (!kept.empty() && (kept.size() >= kTicketsPerPeer || !usable(kept.front(), now))) {
        SSL_SESSION_free(kept.front());
        kept.pop_front();
    }
    kept.push_back(copy.get());
    copy.release();
}

SSL_SESSION* SessionPool::take(const std::string& name) {
    const time_t now = time(nullptr);
    std::lock_guard lock(mutex_);
    auto found = peers_.find(name);
    if (found == peers_.end()) return nullptr;
    Peer& peer = found->second;
    peer.last_used = ++clock_;
    auto& kept = peer.sessions;
    // The newest first: the oldest are the likeliest to have expired or to
    // have been issued under a ticket key the server has since retired.
    while (!kept.empty() && !usable(kept.back(), now)) {
        SSL_SESSION_free(kept.back());
        kept.pop_back();
    }
    if (kept.empty()) return nullptr;
    SSL_SESSION* session = kept.back();
    if (!is_ticket(session)) return SSL_SESSION_dup(session);
    kept.pop_back();  // RFC 8446 C.4: a ticket is used for one connection only
    return session;
}

// --- the context ----------------------------------------------------------------------------

// What the callbacks of one connection's SSL_CTX need; owned by that SSL_CTX.
struct TlsContext::Connection {
    TlsContext* tls;
    std::string peer;  // the pool's key: host and port
    std::string host;  // what the certificate must name
    int verdict = -1;  // the certificate check, once made: 1 passed, 0 failed
};

int TlsContext::connection_slot() {
    static const int slot = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
            // Called for every SSL_CTX freed in the process, with null for those
            // that are not ours.
            delete static_cast<Connection*>(data);
        });
    return slot;
}

TlsContext::TlsContext(std::string ca_file, std::string ca_dir)
    : ca_file_(std::move(ca_file)), ca_dir_(std::move(ca_dir)) {}

TlsContext::~TlsContext() {
    // Every connection of the session is gone by now: the sessions close their
    // multi handles before they release this context.
    if (store_) X509_STORE_free(store_);
}

// Loads the same sources, with the same verification flags, as libcurl does
// for a connection of its own; on failure nothing is kept.
bool TlsContext::ensure_store() {
    if (store_) return true;
    const DefaultTrust& defaults = default_trust();
    const std::string& file = ca_file_.empty() ? defaults.ca_file : ca_file_;
    const std::string& dir = ca_dir_.empty() ? defaults.ca_dir : ca_dir_;
    X509_STORE* store = X509_STORE_new();
    if (!store) throw std::bad_alloc();
    const bool loaded = (file.empty() || X509_STORE_load_file(store, file.c_str()) == 1) &&
                        (dir.empty() || X509_STORE_load_path(store, dir.c_str()) == 1);
    if (!loaded || (file.empty() && dir.empty())) {
        X509_STORE_free(store);
        return false;
    }
    // Issuers from the store are preferred to those the server sends, and a
    // trusted intermediate is an anchor of its own (libcurl's defaults).
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    store_ = store;
    return true;
}

void TlsContext::configure(CURL* easy, bool tls_proxy) {
    // libcurl's session cache stays out of the way of the pool (see tls.hpp).
    set_option(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // Runs with the GIL held (both sessions set transfers up under it), so two
    // threads never build the store at once.
    if (ensure_store()) {
        // libcurl loads nothing itself, keeps no store cache of its own, and
        // gets ours in each SSL_CTX it makes.
        const char* none = nullptr;
        set_option(easy, CURLOPT_CAINFO, none);
        set_option(easy, CURLOPT_CAPATH, none);
        set_option(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        set_option(easy, CURLOPT_SSL_CTX_FUNCTION, tls_proxy ? &TlsContext::on_ssl_ctx : &TlsContext::on_ssl_ctx_resuming);
        set_option(easy, CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
    } else {
        if (!ca_file_.empty()) set_option(easy, CURLOPT_CAINFO, ca_file_.c_str());
        if (!ca_dir_.empty()) set_option(easy, CURLOPT_CAPATH, ca_dir_.c_str());
    }
}

CURLcode TlsContext::on_ssl_ctx(CURL*, void* ssl_ctx, void* self) noexcept {
    auto* tls = static_cast<TlsContext*>(self);
    // set1: the SSL_CTX takes its own reference and frees its empty store.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), tls->store_);
    return CURLE_OK;
}

// libcurl calls this for each connection, before it makes the connection's SSL
// from `ssl_ctx`; the pool's callbacks hang on the SSL_CTX, which lives as
// long as the connection.
CURLcode TlsContext::on_ssl_ctx_resuming(CURL* easy, void* ssl_ctx, void* self) noexcept {
    on_ssl_ctx(easy, ssl_ctx, self);
    try {
        attach_pool(easy, static_cast<SSL_CTX*>(ssl_ctx), static_cast<TlsContext*>(self));
    } catch (...) {
    }
    return CURLE_OK;
}

void TlsContext::attach_pool(CURL* easy, SSL_CTX* ctx, TlsContext* tls) {
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return;
    const CurlUrl parsed(url);
    std::string host = parsed.get(CURLUPART_HOST, CURLU_PUNYCODE);
    const std::string port = parsed.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (host.empty() || port.empty()) return;
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string peer = host + ':' + port;
    if (host.front() == '[') host = host.substr(1, host.size() - 2);

    auto connection = std::make_unique<Connection>(Connection{tls, std::move(peer), std::move(host)});
    if (!SSL_CTX_set_ex_data(ctx, connection_slot(), connection.get())) return;
    connection.release();
    // Sessions reach on_new_session and no cache inside OpenSSL.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
    SSL_CTX_sess_set_new_cb(ctx, &TlsContext::on_new_session);
    SSL_CTX_set_info_callback(ctx, &TlsContext::on_info);
}

// The hook between libcurl's SSL setup and the ClientHello: OpenSSL reports
// the start of the handshake before it builds the hello from the SSL's session.
void TlsContext::on_info(const SSL* ssl, int where, int) noexcept {
    if (where != SSL_CB_HANDSHAKE_START || SSL_get_session(ssl)) return;  // a renegotiation keeps its own
    auto* connection = static_cast<Connection*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), connection_slot()));
    if (!connection) return;
    try {
        if (SSL_SESSION* session = connection->tls->sessions_.take(connection->peer)) {
            // OpenSSL hands the callback its own SSL as const; the session goes on it.
            SSL_set_session(const_cast<SSL*>(ssl), session);  // the SSL holds its own reference
            SSL_SESSION_free(session);
        }
    } catch (...) {
    }
}

// A session from the server: TLS 1.2 at the end of the handshake, before
// libcurl checks the host name; TLS 1.3 tickets after the handshake.
int TlsContext::on_new_session(SSL* ssl, SSL_SESSION* session) noexcept {
    auto* connection = static_cast<Connection*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), connection_slot()));
    if (!connection) return 0;
    if (connection->verdict < 0) {
        X509* cert = SSL_get0_peer_certificate(ssl);
        connection->verdict = cert && SSL_get_verify_result(ssl) == X509_V_OK && names_host(cert, connection->host);
    }
    try {
        if (connection->verdict) connection->tls->sessions_.put(connection->peer, session);
    } catch (...) {
    }
    return 0;  // the pool keeps a copy; OpenSSL keeps its reference
}

}  // namespace veldra::transport
