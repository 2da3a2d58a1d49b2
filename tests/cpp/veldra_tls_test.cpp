// The session pool: which TLS sessions it keeps, for how many connections,
// and which it lets go.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <ctime>
#include <string>

#include "transport/tls.hpp"
#include "transport/tls_library.hpp"

using veldra::transport::SessionPool;

namespace {

// A session as a handshake would leave it: a protocol version, an id that
// tells them apart (and makes them resumable), a start time and a lifetime.
SSL_SESSION* made(int version, unsigned id, long age = 0, long lifetime = 600) {
    SSL_SESSION* session = SSL_SESSION_new();
    SSL_SESSION_set_protocol_version(session, version);
    unsigned char bytes[4] = {static_cast<unsigned char>(id >> 24), static_cast<unsigned char>(id >> 16),
                              static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
    SSL_SESSION_set1_id(session, bytes, sizeof bytes);
#if OPENSSL_VERSION_NUMBER >= 0x30300000L
    SSL_SESSION_set_time_ex(session, time(nullptr) - age);
#else
    SSL_SESSION_set_time(session, long(time(nullptr)) - age);
#endif
    SSL_SESSION_set_timeout(session, lifetime);
    return session;
}

unsigned id_of(const SSL_SESSION* session) {
    unsigned length = 0;
    const unsigned char* bytes = SSL_SESSION_get_id(session, &length);
    return length == 4 ? unsigned(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3] : ~0u;
}

// Puts a copy of a new session (the caller's reference is dropped, as the
// pool's users do with OpenSSL's).
void put(SessionPool& pool, const std::string& peer, SSL_SESSION* session) {
    pool.put(peer, session);
    SSL_SESSION_free(session);
}

// The id of the session take() hands out, or 0 for none.
unsigned take(SessionPool& pool, const std::string& peer) {
    SSL_SESSION* session = pool.take(peer);
    if (!session) return 0;
    const unsigned id = id_of(session);
    SSL_SESSION_free(session);
    return id;
}

}  // namespace

TEST(SessionPool, HandsEachTicketToOneConnectionNewestFirst) {
    SessionPool pool;
    for (unsigned id = 1; id <= 3; ++id) put(pool, "h:443", made(TLS1_3_VERSION, id));
    EXPECT_EQ(take(pool, "h:443"), 3u);
    EXPECT_EQ(take(pool, "h:443"), 2u);
    EXPECT_EQ(take(pool, "h:443"), 1u);
    EXPECT_EQ(take(pool, "h:443"), 0u);
    EXPECT_EQ(take(pool, "other:443"), 0u);
}

TEST(SessionPool, KeepsATls12SessionForEveryConnectionAndOneKindAtATime) {
    SessionPool pool;
    put(pool, "h:443", made(TLS1_3_VERSION, 1));
    put(pool, "h:443", made(TLS1_2_VERSION, 2));  // replaces the ticket
    EXPECT_EQ(take(pool, "h:443"), 2u);
    EXPECT_EQ(take(pool, "h:443"), 2u);
    put(pool, "h:443", made(TLS1_2_VERSION, 3));  // replaces the older session
    EXPECT_EQ(take(pool, "h:443"), 3u);
    put(pool, "h:443", made(TLS1_3_VERSION, 4));  // a ticket replaces it in turn
    EXPECT_EQ(take(pool, "h:443"), 4u);
    EXPECT_EQ(take(pool, "h:443"), 0u);
}

TEST(SessionPool, KeepsTheNewestTicketsUpToItsLimit) {
    SessionPool pool;
    const unsigned count = SessionPool::kTicketsPerPeer + 5;
    for (unsigned id = 1; id <= count; ++id) put(pool, "h:443", made(TLS1_3_VERSION, id));
    unsigned taken = 0, oldest = 0;
    while (const unsigned id = take(pool, "h:443")) ++taken, oldest = id;
    EXPECT_EQ(taken, SessionPool::kTicketsPerPeer);
    EXPECT_EQ(oldest, count - SessionPool::kTicketsPerPeer + 1);
}

TEST(SessionPool, LetsExpiredSessionsGo) {
    SessionPool pool;
    put(pool, "h:443", made(TLS1_3_VERSION, 1));
    put(pool, "h:443", made(TLS1_3_VERSION, 2, /*age=*/700, /*lifetime=*/600));
    EXPECT_EQ(take(pool, "h:443"), 1u);  // the newest had expired: passed over
    put(pool, "t:443", made(TLS1_2_VERSION, 3, 700, 600));
    EXPECT_EQ(take(pool, "t:443"), 0u);
}

TEST(SessionPool, ForgetsTheServerUsedLeastRecently) {
    SessionPool pool;
    for (unsigned i = 0; i < SessionPool::kPeers; ++i) {
        std::string peer = "h";  // (not "h" + ...: GCC 12 warns of an overlap that is not there)
        peer += std::to_string(i);
        peer += ":443";
        put(pool, peer, made(TLS1_2_VERSION, i + 1));
    }
    EXPECT_EQ(take(pool, "h0:443"), 1u);  // h0 used again: h1 is now the oldest
    put(pool, "new:443", made(TLS1_2_VERSION, 100));
    EXPECT_EQ(take(pool, "h1:443"), 0u);
    EXPECT_EQ(take(pool, "h0:443"), 1u);
    EXPECT_EQ(take(pool, "new:443"), 100u);
}

// Which libcurl TLS libraries the transport accepts, from curl_version_info's
// ssl_version text as each build words it.
TEST(TlsLibrary, OnlyAnOpenSslLibcurlIsAccepted) {
    const struct {
        const char* ssl_version;
        const char* refusal;  // empty: accepted
    } cases[] = {
        {"OpenSSL/3.0.17", ""},
        {"OpenSSL/3.6.5", ""},
        {"OpenSSL/3.5.1 (GnuTLS/3.8.9)", ""},  // built with both, OpenSSL in use
        {"GnuTLS/3.7.9", "libcurl must use OpenSSL; found GnuTLS/3.7.9: install Debian's libcurl4-openssl-dev"},
        {"(OpenSSL/3.5.1) GnuTLS/3.8.9",
         "libcurl must use OpenSSL; found GnuTLS/3.8.9: install Debian's libcurl4-openssl-dev"},
        {"LibreSSL/3.9.2", "libcurl must use OpenSSL; found LibreSSL/3.9.2: install Debian's libcurl4-openssl-dev"},
        {"mbedTLS/3.6.2", "libcurl must use OpenSSL; found mbedTLS/3.6.2: install Debian's libcurl4-openssl-dev"},
        {"", "libcurl must use OpenSSL; found no TLS library: install Debian's libcurl4-openssl-dev"},
        {nullptr, "libcurl must use OpenSSL; found no TLS library: install Debian's libcurl4-openssl-dev"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(veldra::transport::tls_library_refusal(c.ssl_version), c.refusal)
            << (c.ssl_version ? c.ssl_version : "(null)");
    // The libcurl these tests run with is the one the build accepted.
    EXPECT_EQ(veldra::transport::tls_library_refusal(curl_version_info(CURLVERSION_NOW)->ssl_version), "");
}
