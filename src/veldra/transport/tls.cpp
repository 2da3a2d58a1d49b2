#include "transport/tls.hpp"

#include <new>
#include <stdexcept>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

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

}  // namespace

TlsContext::TlsContext(std::string ca_file, std::string ca_dir)
    : ca_file_(std::move(ca_file)), ca_dir_(std::move(ca_dir)) {
    share_ = curl_share_init();
    if (!share_) throw std::bad_alloc();
    const auto set = [this](CURLSHoption option, auto value) {
        const CURLSHcode code = curl_share_setopt(share_, option, value);
        if (code == CURLSHE_OK) return;
        curl_share_cleanup(share_);
        if (code == CURLSHE_NOMEM) throw std::bad_alloc();
        throw std::runtime_error(std::string("libcurl cannot share TLS sessions: ") + curl_share_strerror(code));
    };
    set(CURLSHOPT_LOCKFUNC, &TlsContext::on_lock);
    set(CURLSHOPT_UNLOCKFUNC, &TlsContext::on_unlock);
    set(CURLSHOPT_USERDATA, static_cast<void*>(this));
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

TlsContext::~TlsContext() {
    // Every easy handle of the session is gone by now; if one were not,
    // libcurl refuses (CURLSHE_IN_USE) and the share is left rather than freed
    // under it.
    curl_share_cleanup(share_);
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

void TlsContext::configure(CURL* easy) {
    set_option(easy, CURLOPT_SHARE, share_);
    // Runs with the GIL held (both sessions set transfers up under it), so two
    // threads never build the store at once.
    if (ensure_store()) {
        // libcurl loads nothing itself, keeps no store cache of its own, and
        // gets ours in each SSL_CTX it makes.
        const char* none = nullptr;
        set_option(easy, CURLOPT_CAINFO, none);
        set_option(easy, CURLOPT_CAPATH, none);
        set_option(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        set_option(easy, CURLOPT_SSL_CTX_FUNCTION, &TlsContext::on_ssl_ctx);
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

// libcurl names only the kinds below CURL_LOCK_DATA_LAST; std::mutex::lock
// throws only for misuse (a deadlock it detects), which these pairs never are.
void TlsContext::on_lock(CURL*, curl_lock_data data, curl_lock_access, void* self) noexcept {
    auto& locks = static_cast<TlsContext*>(self)->locks_;
    if (size_t(data) < locks.size()) locks[size_t(data)].lock();
}

void TlsContext::on_unlock(CURL*, curl_lock_data data, void* self) noexcept {
    auto& locks = static_cast<TlsContext*>(self)->locks_;
    if (size_t(data) < locks.size()) locks[size_t(data)].unlock();
}

}  // namespace veldra::transport
