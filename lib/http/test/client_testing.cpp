/*
 * Runs a throwaway HTTP/1.1 server on the loopback interface for client tests, and mints the EC
 * certificates it needs for TLS. One thread accepts connections and starts a thread per
 * connection, which reads requests in a loop, logs them, asks the handler for a reply and writes
 * it either whole or chunk by chunk from a ChunkQueue. The test thread feeds that queue, reads the
 * log and waits for connections to end while the session threads run, so they share state under a
 * mutex. Stopping sets a flag first, then unblocks and joins the accept thread, then the sessions.
 */
#include "client_testing.hpp"

#include <set>
#include <stdexcept>

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// --- certificates ---------------------------------------------------------------------------

namespace {

// Owns an in-memory OpenSSL buffer for its scope. text() copies by explicit length because the
// buffer's data carries no terminating zero.
struct Bio {
    BIO* p = BIO_new(BIO_s_mem());
    ~Bio() { BIO_free(p); }
    std::string text() const {
        char* data = nullptr;
        long n = BIO_get_mem_data(p, &data);
        return std::string(data, static_cast<std::size_t>(n));
    }
};

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("certificate generation failed: ") + what);
}

// X509_add_ext stores its own copy, so the extension is freed here. Position -1 appends, which
// keeps the extensions in call order.
void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer and issuer_key give a self-signed certificate: its own name goes in as issuer and
// its own key signs it. With ca true, san and client are ignored.
Pem make_cert(const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, const std::string& san, bool ca,
              bool client) {
    // Seeded from the clock and shared by later calls, so certificates made in one process get
    // differing serials. The mask keeps the seed to 24 bits.
    static std::atomic<long> serial{static_cast<long>(std::time(nullptr)) & 0xffffff};
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key != nullptr, "key");
    X509* cert = X509_new();
    // The field is zero-based, so 2 means X.509 version 3, which the extensions below require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
    // Valid from one hour ago, so a peer whose clock runs slightly behind still accepts it, until
    // two days (172800 seconds) ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    // "hash" is computed from the certificate's public key, so the key must be set before this.
    // Certificates issued later from a CA copy this identifier through "keyid:always".
    add_ext(cert, &ctx, NID_subject_key_identifier, "hash");
    if (ca) {
        add_ext(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert, &ctx, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert, &ctx, NID_authority_key_identifier, "keyid:always");
        add_ext(cert, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(cert, &ctx, NID_ext_key_usage, client ? "clientAuth" : "serverAuth");
        if (!san.empty()) add_ext(cert, &ctx, NID_subject_alt_name, san);
    }
    // The signature covers the fields and extensions set above, so signing has to come last.
    check(X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
    Pem out;
    Bio c, k;
    PEM_write_bio_X509(c.p, cert);
    PEM_write_bio_PrivateKey(k.p, key, nullptr, nullptr, 0, nullptr, nullptr);
    out.cert = c.text();
    out.key = k.text();
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

}  // namespace

Pem make_ca(const std::string& common_name) { return make_cert(common_name, nullptr, nullptr, "", true, false); }

// Parses the CA back from PEM, so ca must hold the private key as well as the certificate. If
// either fails to parse, check throws.
Pem issue_cert(const Pem& ca, const std::string& common_name, const std::vector<std::string>& dns_names,
               const std::vector<std::string>& ip_addresses, bool client) {
    BIO* cb = BIO_new_mem_buf(ca.cert.data(), static_cast<int>(ca.cert.size()));
    BIO* kb = BIO_new_mem_buf(ca.key.data(), static_cast<int>(ca.key.size()));
    X509* ca_cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* ca_key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO_free(kb);
    check(ca_cert && ca_key, "reading the CA");
    std::string san;
    for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    auto out = make_cert(common_name, ca_cert, ca_key, san, false, client);
    X509_free(ca_cert);
    EVP_PKEY_free(ca_key);
    return out;
}

// --- chunk queue ----------------------------------------------------------------------------

void ChunkQueue::push(std::string chunk) {
    std::lock_guard lock(mutex_);
    chunks_.push_back(std::move(chunk));
    cv_.notify_all();
}

// Ends the stream normally once the queued chunks are drained; the server then writes the
// terminating chunk.
void ChunkQueue::finish() {
    std::lock_guard lock(mutex_);
    end_ = Next::finish;
    cv_.notify_all();
}

// Ends the stream abruptly: queued chunks still go out, but the connection drops without the
// terminating chunk, so the client sees a truncated body.
void ChunkQueue::cut() {
    std::lock_guard lock(mutex_);
    end_ = Next::cut;
    cv_.notify_all();
}

// Blocks until there is something to report. Queued chunks win over an end mark, and an end mark
// wins over stopping, so data pushed before finish() or cut() is still delivered.
ChunkQueue::Next ChunkQueue::pop(std::string& out, const std::atomic<bool>& stopping) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!chunks_.empty()) {
            out = std::move(chunks_.front());
            chunks_.pop_front();
            return Next::chunk;
        }
        if (end_) return *end_;
        if (stopping) return Next::stopped;
        // Setting the stopping flag does not notify this condition variable, so the wait wakes
        // every 20 ms to look at it again.
        cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
}

// --- server ---------------------------------------------------------------------------------

struct FakeServer::Impl {
    Handler handler;
    FakeServerOptions options;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::unique_ptr<ssl::context> tls;
    std::atomic<bool> stopping{false};
    std::thread accept_thread;

    // Guards sessions, open_fds, log and closed. The handler, options and TLS context are set
    // before the accept thread starts and are not reassigned afterwards.
    mutable std::mutex mutex;
    std::vector<std::thread> sessions;
    std::set<int> open_fds;
    std::vector<FakeRequest> log;
    std::size_t closed = 0;
    mutable std::condition_variable closed_cv;

    // Shuts down without closing: a blocked read or write returns, while the descriptor still
    // belongs to its socket object.
    void shut(int fd) { ::shutdown(fd, SHUT_RDWR); }

    template <typename Stream>
    void serve(Stream& s, const std::string& client_cn) {
        // Lives across requests because a read may pull in bytes of the next one.
        beast::flat_buffer buffer;
        for (;;) {
            bhttp::request<bhttp::string_body> req;
            beast::error_code ec;
            bhttp::read(s, buffer, req, ec);
            if (ec) return;
            FakeRequest fr;
            fr.method = std::string(req.method_string());
            fr.target = std::string(req.target());
            auto q = fr.target.find('?');
            // "/a?x=1" gives path "/a" and query "x=1". Without a '?', q is npos and the path is
            // the whole target.
            fr.path = fr.target.substr(0, q);
            if (q != std::string::npos) fr.query = fr.target.substr(q + 1);
            for (const auto& f : req) {
                std::string name(f.name_string());
                // Names are lower-cased so tests can look them up in one spelling. When a header
                // repeats, the last value wins.
                for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                fr.headers[name] = std::string(f.value());
            }
            fr.body = req.body();
            fr.client_cert_cn = client_cn;
            {
                // Logged before the handler runs, so dropped requests are recorded too. The lock
                // is released before the handler call, which may run on several session threads at
                // once.
                std::lock_guard lock(mutex);
                log.push_back(fr);
            }
            FakeReply reply = handler(fr);
            if (reply.drop) return;
            bool keep = req.keep_alive() && !reply.close;
            if (reply.stream) {
                std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " OK\r\n";
                for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
                head += "Transfer-Encoding: chunked\r\n\r\n";
                asio::write(s, asio::buffer(head), ec);
                if (ec) return;
                for (;;) {
                    std::string chunk;
                    auto next = reply.stream->pop(chunk, stopping);
                    if (next == ChunkQueue::Next::chunk) {
                        // An empty chunk would be framed as "0\r\n\r\n", exactly the end-of-body
                        // marker, and finish the body early.
                        if (chunk.empty()) continue;
                        char size[32];
                        // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
                        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
                        std::string frame = size + chunk + "\r\n";
                        asio::write(s, asio::buffer(frame), ec);
                        if (ec) return;
                        continue;
                    }
                    if (next != ChunkQueue::Next::finish) return;
                    asio::write(s, asio::buffer(std::string_view("0\r\n\r\n")), ec);
                    if (ec) return;
                    break;
                }
            } else {
                bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), 11};
                for (const auto& [k, v] : reply.headers) res.set(k, v);
                res.body() = reply.body;
                res.keep_alive(keep);
                // Derives Content-Length from the body, so it must follow the body assignment.
                res.prepare_payload();
                bhttp::write(s, res, ec);
                if (ec) return;
            }
            // With hang_up, a plain reply may have promised keep-alive, yet the connection closes
            // anyway.
            if (!keep || reply.hang_up) return;
        }
    }

    // Forgets the descriptor while the socket still holds it, so stop() never shuts down a
    // number that was closed and handed out again.
    void forget(int fd) {
        std::lock_guard lock(mutex);
        open_fds.erase(fd);
    }

    void count_closed() {
        std::lock_guard lock(mutex);
        ++closed;
        closed_cv.notify_all();
    }

    // The socket is destroyed before the count rises, so wait_closed() reports connections that
    // are really closed, failed handshakes included.
    void session(tcp::socket sock) {
        session_inner(std::move(sock));
        count_closed();
    }

    void session_inner(tcp::socket sock) {
        int fd = sock.native_handle();
        if (tls) {
            ssl::stream<tcp::socket> s(std::move(sock), *tls);
            beast::error_code ec;
            s.handshake(ssl::stream_base::server, ec);
            if (ec) {
                forget(fd);
                return;
            }
            std::string cn;
            // Null when the client sent no certificate, which leaves cn empty. The call returns a
            // reference of its own, hence the X509_free.
            if (X509* peer = SSL_get1_peer_certificate(s.native_handle())) {
                char buf[256] = {};
                X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
                cn = buf;
                X509_free(peer);
            }
            serve(s, cn);
            // May wait for the peer's closing message, so the descriptor stays registered until
            // afterwards and stop() can still interrupt it.
            s.shutdown(ec);
            forget(fd);
        } else {
            serve(sock, "");
            forget(fd);
        }
    }
};

FakeServer::FakeServer(Handler handler, FakeServerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->options = std::move(options);
    tls_ = impl_->options.tls.has_value();
    if (tls_) {
        impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(impl_->options.tls->cert));
        impl_->tls->use_private_key(asio::buffer(impl_->options.tls->key), ssl::context::pem);
        if (impl_->options.client_ca_pem) {
            impl_->tls->add_certificate_authority(asio::buffer(*impl_->options.client_ca_pem));
            // verify_peer alone would let in a client that presents no certificate; the second
            // flag makes that handshake fail.
            impl_->tls->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
        }
    }
    // Port 0 lets the system pick a free port, read back after binding. Listening starts before
    // the constructor returns, so a client can connect immediately.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    impl_->accept_thread = std::thread([this] {
        for (;;) {
            beast::error_code ec;
            tcp::socket sock(impl_->io);
            impl_->acceptor.accept(sock, ec);
            // Tested before ec because stop() makes accept fail; the other order would keep
            // looping on that error.
            if (impl_->stopping) return;
            if (ec) continue;
            sock.set_option(tcp::no_delay(true), ec);
            ++connections_;
            std::lock_guard lock(impl_->mutex);
            // Must precede the move below, after which sock no longer holds the descriptor.
            impl_->open_fds.insert(sock.native_handle());
            impl_->sessions.emplace_back([this, s = std::move(sock)]() mutable { impl_->session(std::move(s)); });
        }
    });
}

FakeServer::~FakeServer() { stop(); }

void FakeServer::stop() {
    // The exchange lets the first call do the work, so the destructor does nothing after an
    // explicit stop().
    if (!impl_ || impl_->stopping.exchange(true)) return;
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    // Once this thread has ended no new session can appear, so the list taken below is complete.
    impl_->accept_thread.join();
    std::vector<std::thread> sessions;
    {
        std::lock_guard lock(impl_->mutex);
        for (int fd : impl_->open_fds) impl_->shut(fd);
        sessions = std::move(impl_->sessions);
    }
    // Joined outside the lock, since ending sessions need it in forget() and count_closed(). A
    // handler that is still running delays this until it returns.
    for (auto& t : sessions) t.join();
    beast::error_code ec;
    impl_->acceptor.close(ec);
}

std::string FakeServer::url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// n counts connections closed since the server started, not since this call. Returns false if the
// timeout passes first.
bool FakeServer::wait_closed(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->closed_cv.wait_for(lock, timeout, [&] { return impl_->closed >= n; });
}

std::vector<FakeRequest> FakeServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

}  // namespace http::testing
