#include "core/tlsconnection.h"
#include "core/configbase.h"
#include "core/servicelog.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/locks.h"
#include "platform/neterrno.h"

namespace {

// One context for each side, built by the first caller with its files and
// kept for the life of the process. A failed build is not tried again: every
// later handshake then fails at SSL_new.
struct sharedcontext {
    std::mutex building;
    bool built = false;
    SSL_CTX* context = nullptr;
    tlsconnection::serverfiles files; // what it was built with (server side)
};

sharedcontext clientside;
sharedcontext serverside;

void debuglog(const char* text, configbase* to)
{
    if (to)
        to->log(1) << text << "\n";
    else
        errlog() << text << "\n" << std::flush;
}

bool nonempty(const char* s)
{
    return s && *s;
}

bool isaddress(const char* host)
{
    in_addr a4;
    in6_addr a6;
    return inet_pton(AF_INET, host, &a4) == 1 || inet_pton(AF_INET6, host, &a6) == 1;
}

// Settings both sides share: TLS 1.2 or later, OpenSSL's default ciphers and
// its bug workarounds. A peer that closes without close_notify is told apart
// from one that ends cleanly (tlsio), so a cut-off upload is never complete.
void commonsettings(SSL_CTX* c)
{
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_options(c, SSL_OP_ALL);
}

SSL_CTX* clientcontext(const char* certfile, configbase* logto)
{
    std::lock_guard<std::mutex> hold(clientside.building);
    if (clientside.built)
        return clientside.context;
    clientside.built = true;
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c)
        return nullptr;
    commonsettings(c);
    // Used only by connections that ask for verification.
    SSL_CTX_set_default_verify_paths(c);
    if (nonempty(certfile) && SSL_CTX_use_certificate_chain_file(c, certfile) != 1)
        debuglog("SSL load certificate failed", logto);
    ERR_clear_error();
    clientside.context = c;
    return c;
}

SSL_CTX* servercontext(const char* keyfile, const char* certfile, const char* cafile, const char* capath,
                       configbase* logto, bool* built = nullptr)
{
    std::lock_guard<std::mutex> hold(serverside.building);
    if (serverside.built)
        return serverside.context;
    serverside.built = true;
    if (built)
        *built = true;
    serverside.files = {keyfile ? keyfile : "", certfile ? certfile : "", cafile ? cafile : "", capath ? capath : ""};
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    if (!c) {
        debuglog("SSL new CTX failed", logto);
        return nullptr;
    }
    commonsettings(c);
    // TLS 1.2: forward-secret AEAD suites only (no static RSA key exchange,
    // no SHA-1 CBC), in our order. TLS 1.3's own suites all qualify.
    SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                               "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                               "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                               "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305");
    SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_dh_auto(c, 1);
    // Needed for session resumption once client certificates are asked for.
    static const unsigned char sessionid[] = "wendrake";
    SSL_CTX_set_session_id_context(c, sessionid, sizeof sessionid - 1);
    if (nonempty(certfile) && SSL_CTX_use_certificate_chain_file(c, certfile) != 1)
        debuglog("SSL load certificate failed", logto);
    if (nonempty(keyfile)) {
        if (SSL_CTX_use_PrivateKey_file(c, keyfile, SSL_FILETYPE_PEM) != 1)
            debuglog("SSL load RSA key failed", logto);
        else if (nonempty(certfile) && SSL_CTX_check_private_key(c) != 1)
            debuglog("SSL key does not match certificate", logto);
        if (nonempty(cafile) || nonempty(capath)) {
            if (SSL_CTX_load_verify_locations(c, nonempty(cafile) ? cafile : nullptr,
                                              nonempty(capath) ? capath : nullptr) != 1)
                debuglog("SSL load_verify_locations failed", logto);
            else if (nonempty(cafile)) {
                // Tell clients which issuers are accepted.
                STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(cafile);
                if (names)
                    SSL_CTX_set_client_CA_list(c, names);
            }
        }
    }
    ERR_clear_error();
    serverside.context = c;
    return c;
}

// Network I/O never runs under lock 14: a caller that holds it (as callers of
// the handshake used to) has it released until the handshake has ended.
class lock14released {
public:
    lock14released() : depth(lockdepth(14))
    {
        for (int i = 0; i < depth; i++)
            leavelock(14);
    }
    ~lock14released()
    {
        for (int i = 0; i < depth; i++)
            enterlock(14);
    }
    lock14released(const lock14released&) = delete;
    lock14released& operator=(const lock14released&) = delete;

private:
    int depth;
};

void setnonblocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl != -1)
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Results of tlsio besides a positive count.
constexpr int tlsclosed = 0;     // close_notify received
constexpr int tlsfailed = -1;
constexpr int tlstimedout = -2;
constexpr int tlscut = -3;       // the transport ended without close_notify

// After a failed call: the peer's TCP end came without close_notify (a FIN,
// or a reset that an earlier call already reported).
bool endedwithoutnotify(int e)
{
    if (e == SSL_ERROR_SYSCALL)
        return ERR_peek_error() == 0;
    return e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

} // namespace

tlsconnection::tlsconnection(uint32_t socketflags, char terminatorbyte)
    : clientsocket(socketflags, terminatorbyte)
{
    peercommonname[0] = 0;
    ciphername[0] = 0;
    cafile[0] = 0;
    capath[0] = 0;
}

tlsconnection::~tlsconnection()
{
    if (tls)
        shutdowntls();
}

void tlsconnection::shutdowntls()
{
    // We do not wait for the peer's close_notify: mark it received, send ours.
    SSL_set_shutdown(tls, SSL_RECEIVED_SHUTDOWN);
    for (int i = 0; i < 4; i++) {
        ERR_clear_error();
        if (SSL_shutdown(tls) != 0)
            break;
    }
    ERR_clear_error();
    SSL_free(tls);
    tls = nullptr;
}

// The socket is non-blocking while TLS is on, so every OpenSSL call returns
// and the connection's timeout bounds each wait for the peer.
template <typename F> int tlsconnection::tlsio(F op)
{
    for (;;) {
        ERR_clear_error();
        int r = op();
        if (r > 0)
            return r;
        int e = SSL_get_error(tls, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            int seconds, microseconds;
            if (!waitallowance(seconds, microseconds))
                return tlstimedout;
            int w = waitsocket(handle, (e == SSL_ERROR_WANT_READ ? waitread : waitwrite) | waitexcept,
                               seconds, microseconds);
            if (w == 0)
                return tlstimedout;
            if (w < 0)
                return tlsfailed;
            continue;
        }
        int result = e == SSL_ERROR_ZERO_RETURN ? tlsclosed : endedwithoutnotify(e) ? tlscut : tlsfailed;
        ERR_clear_error();
        return result;
    }
}

int tlsconnection::waitinput(int seconds, int microseconds)
{
    if (!tls)
        return clientsocket::waitinput(seconds, microseconds);
    if (SSL_pending(tls) > 0)
        return 1;
    // Bytes OpenSSL has read ahead may already complete a record: look
    // without waiting before waiting on the socket.
    char c;
    ERR_clear_error();
    int r = SSL_peek(tls, &c, 1);
    if (r > 0)
        return 1;
    int e = SSL_get_error(tls, r);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ)
        return waitsocket(handle, waitread | waitexcept, seconds, microseconds);
    // Closed or failed: the next read tells.
    return 1;
}

int tlsconnection::read(char* buffer, int count)
{
    if (!tls)
        return clientsocket::read(buffer, count);
    if (count <= 0)
        return 0;
    int r = tlsio([&] { return SSL_read(tls, buffer, count); });
    if (r > 0) {
        bytesread += static_cast<uint32_t>(r);
        return r;
    }
    // Data that stops without close_notify may have been cut short.
    if (r == tlscut)
        return -static_cast<int>(wsaeconnreset);
    return r == tlsfailed ? -1 : 0;
}

bool tlsconnection::closenotified() const
{
    return tls && (SSL_get_shutdown(tls) & SSL_RECEIVED_SHUTDOWN) != 0;
}

int tlsconnection::peekbyte(char* buffer)
{
    if (!tls)
        return clientsocket::peekbyte(buffer);
    int r = tlsio([&] { return SSL_peek(tls, buffer, 1); });
    if (r > 0)
        return 1;
    return r == tlsclosed || r == tlscut ? 0 : -1;
}

int tlsconnection::peek(char* buffer, int count)
{
    if (!tls)
        return clientsocket::peek(buffer, count);
    if (count <= 0)
        return 0;
    int r = tlsio([&] { return SSL_peek(tls, buffer, count); });
    if (r > 0)
        return r;
    return r == tlsfailed ? -1 : 0;
}

int tlsconnection::readline(char* buffer, int max)
{
    if (!tls)
        return clientsocket::readline(buffer, max);
    linetoolong = false;
    if (max <= 0)
        return 0;
    // As in the clear: the timeout bounds the whole line from its first byte.
    bool own = deadline == 0;
    auto done = [&](int result) {
        if (own)
            deadline = 0;
        return result;
    };
    int stored = 0;
    while (stored < max) {
        if (own && stored > 0 && deadline == 0)
            startdeadline();
        // Look at what has arrived, then take exactly up to the terminator.
        int seen = tlsio([&] { return SSL_peek(tls, buffer + stored, max - stored); });
        // Closed either way: an unfinished line is never taken.
        if (seen == tlsclosed || seen == tlscut)
            return done(0);
        if (seen < 0)
            return done(-1);
        const void* end = memchr(buffer + stored, static_cast<unsigned char>(terminator), seen);
        int take = end ? static_cast<int>(static_cast<const char*>(end) - (buffer + stored)) + 1 : seen;
        int got = tlsio([&] { return SSL_read(tls, buffer + stored, take); });
        if (got == tlsclosed || got == tlscut)
            return done(0);
        if (got < 0)
            return done(-1);
        bytesread += static_cast<uint32_t>(got);
        stored += got;
        if (buffer[stored - 1] == terminator)
            return done(stored);
    }
    // `max` bytes and no line end: the rest stays for the next call, never
    // to be read as a line of its own.
    linetoolong = true;
    return done(0);
}

int tlsconnection::write(const char* buffer, int count)
{
    if (!tls)
        return clientsocket::write(buffer, count);
    if (count <= 0)
        return 0;
    bytessent += static_cast<uint32_t>(count);
    int r = tlsio([&] { return SSL_write(tls, buffer, count); });
    return r > 0 ? r : -1;
}

int tlsconnection::close()
{
    if (tls)
        shutdowntls();
    return clientsocket::close();
}

bool tlsconnection::prepareserver(const serverfiles& files, configbase* logto, serverfiles& used)
{
    bool built = false;
    servercontext(files.keyfile.c_str(), files.certfile.c_str(), files.cafile.c_str(), files.capath.c_str(), logto,
                  &built);
    std::lock_guard<std::mutex> hold(serverside.building);
    used = serverside.files;
    return built;
}

void tlsconnection::setcapaths(const char* cafilepath, const char* capathdir)
{
    snprintf(cafile, sizeof cafile, "%s", cafilepath ? cafilepath : "");
    snprintf(capath, sizeof capath, "%s", capathdir ? capathdir : "");
}

int tlsconnection::finishhandshake(bool server, int verify)
{
    const SSL_CIPHER* cipher = SSL_get_current_cipher(tls);
    const char* name = cipher ? SSL_CIPHER_get_name(cipher) : nullptr;
    snprintf(ciphername, sizeof ciphername, "%s", name ? name : "");

    X509* peer = SSL_get1_peer_certificate(tls);
    if (peer) {
        // The subject's own commonName attribute, never text that another
        // field happens to contain. Sessions may log a client in by this
        // name and put it in replies and the log: one with a 0 byte
        // ("alice\0.example" would read as "alice") or another control
        // byte is not taken.
        char cn[256];
        int n = X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        bool clean = n >= 0;
        for (int i = 0; clean && i < n; i++)
            clean = static_cast<unsigned char>(cn[i]) >= 0x20 && cn[i] != 0x7f;
        if (clean)
            snprintf(peercommonname, sizeof peercommonname, "%s", cn);
        X509_free(peer);
    } else if (verify > 0) {
        debuglog(server ? "SSL No client certificate" : "SSL No server certificate", tlslog);
    }
    if (server) {
        std::string line = std::string("Common name = '") + peercommonname + "'";
        debuglog(line.c_str(), tlslog);
    }
    SSL_set_read_ahead(tls, 1);
    connected = 1;
    return 1;
}

int tlsconnection::tlsconnect(const char* certfile, int verify, int /*tlsv1*/)
{
    SSL_CTX* c = clientcontext(certfile, tlslog);
    if (!c || handle == -1)
        return 0;
    if (tls)
        shutdowntls();
    tls = SSL_new(c);
    if (!tls)
        return 0;
    const char* hostname = host.c_str();
    if (verify > 0) {
        SSL_set_verify(tls, SSL_VERIFY_PEER, nullptr);
        X509_VERIFY_PARAM* param = SSL_get0_param(tls);
        // Without a name to check, OpenSSL would accept any trusted
        // certificate: verification asked for must check a name.
        int named = 0;
        if (*hostname)
            named = isaddress(hostname) ? X509_VERIFY_PARAM_set1_ip_asc(param, hostname) : SSL_set1_host(tls, hostname);
        if (named != 1) {
            debuglog("SSL Connect failed", tlslog);
            return 0;
        }
        // CA file and directory set on this connection are trusted beside
        // the system's store.
        if (cafile[0] || capath[0]) {
            X509_STORE* trusted = X509_STORE_new();
            bool loaded = trusted && X509_STORE_set_default_paths(trusted) == 1 &&
                          X509_STORE_load_locations(trusted, cafile[0] ? cafile : nullptr, capath[0] ? capath : nullptr) == 1 &&
                          SSL_set1_verify_cert_store(tls, trusted) == 1;
            X509_STORE_free(trusted);
            ERR_clear_error();
            if (!loaded) {
                debuglog("SSL load CA file failed", tlslog);
                return 0;
            }
        }
    } else {
        SSL_set_verify(tls, SSL_VERIFY_NONE, nullptr);
    }
    if (*hostname && !isaddress(hostname))
        SSL_set_tlsext_host_name(tls, hostname);
    return handshake(false, verify);
}

bool tlsconnection::newserverside(const char* keyfile, const char* certfile, int verifylevel)
{
    SSL_CTX* c = servercontext(keyfile, certfile, cafile, capath, tlslog);
    if (tls)
        shutdowntls();
    tls = c && handle != -1 ? SSL_new(c) : nullptr;
    if (!tls) {
        debuglog("SSL new SSL failed", tlslog);
        return false;
    }
    SSL_set_verify(tls, verifylevel > 0 ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    if (notickets)
        SSL_set_num_tickets(tls, 0);
    return true;
}

int tlsconnection::tlsaccept(const char* keyfile, const char* certfile, int verifylevel, int /*tlsv1*/)
{
    if (!newserverside(keyfile, certfile, verifylevel))
        return 0;
    return handshake(true, verifylevel);
}

int tlsconnection::handshake(bool server, int verify)
{
    // Plain bytes read ahead of the handshake (a command pipelined behind
    // STARTTLS) are not trusted as TLS input.
    pending = 0;
    nextpending = 0;
    setnonblocking(handle);
    SSL_set_fd(tls, handle);
    int r;
    {
        lock14released unlocked;
        r = tlsio([&] { return server ? SSL_accept(tls) : SSL_connect(tls); });
    }
    if (r != 1) {
        debuglog(server ? "SSL Accept failed" : "SSL Connect failed", tlslog);
        return 0;
    }
    return finishhandshake(server, verify);
}

int tlsconnection::tlsstartaccept(const char* keyfile, const char* certfile, int verifylevel)
{
    if (!newserverside(keyfile, certfile, verifylevel))
        return 0;
    // A loop offers an unsent rest again from its own queue, which may have
    // moved; an idle connection keeps no record buffers.
    SSL_set_mode(tls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                          SSL_MODE_RELEASE_BUFFERS);
    acceptverify = verifylevel;
    wantwrite = false;
    drained = true;
    // Plain bytes read ahead of the handshake are not TLS input.
    pending = 0;
    nextpending = 0;
    setnonblocking(handle);
    SSL_set_fd(tls, handle);
    SSL_set_accept_state(tls);
    return 1;
}

int tlsconnection::tlsoutcome(int result, int closed)
{
    int e = SSL_get_error(tls, result);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        wantwrite = e == SSL_ERROR_WANT_WRITE;
        ERR_clear_error();
        return tlsagain;
    }
    int outcome = e == SSL_ERROR_ZERO_RETURN ? closed : endedwithoutnotify(e) ? -static_cast<int>(wsaeconnreset) : -1;
    ERR_clear_error();
    return outcome;
}

int tlsconnection::tlshandshakestep()
{
    if (!tls)
        return 0;
    ERR_clear_error();
    int r = SSL_do_handshake(tls);
    if (r == 1) {
        // The peer's first request may have come with its last flight.
        drained = false;
        return finishhandshake(true, acceptverify);
    }
    int outcome = tlsoutcome(r, 0);
    if (outcome == tlsagain)
        return tlsagain;
    debuglog("SSL Accept failed", tlslog);
    return 0;
}

int tlsconnection::tlsreadsome(char* buffer, int count)
{
    if (!tls || count <= 0)
        return -1;
    ERR_clear_error();
    int r = SSL_read(tls, buffer, count);
    if (r > 0) {
        drained = false;
        return r;
    }
    // Whatever the outcome, only the socket can bring more now.
    drained = true;
    return tlsoutcome(r, 0);
}

int tlsconnection::tlswritesome(const char* buffer, int count)
{
    if (!tls || count <= 0)
        return -1;
    ERR_clear_error();
    int r = SSL_write(tls, buffer, count);
    if (r > 0)
        return r;
    int outcome = tlsoutcome(r, -1);
    return outcome == tlsagain ? tlsagain : -1;
}

bool tlsconnection::tlsbuffered() const
{
    return tls && !drained && (SSL_pending(tls) > 0 || SSL_has_pending(tls) == 1);
}

tlsclientconnection::tlsclientconnection(uint32_t socketflags, char terminatorbyte)
    : tlsconnection(socketflags, terminatorbyte)
{
}

tlsclientconnection::~tlsclientconnection() = default;

tlsserverconnection::tlsserverconnection(uint32_t socketflags, char terminatorbyte)
    : tlsconnection(socketflags, terminatorbyte)
{
}

tlsserverconnection::~tlsserverconnection() = default;

tlslistener::tlslistener(const char* address, const char* porttext, uint32_t socketflags,
                         char terminatorbyte)
    : listensocket(address, porttext, socketflags, terminatorbyte)
{
}

tlslistener::~tlslistener() = default;

netsocket* tlslistener::newconnection()
{
    return new tlsserverconnection(flags, terminator);
}

void sleepfor(int seconds, int microseconds)
{
    long long ms = static_cast<long long>(seconds) * 1000 + microseconds / 1000;
    if (ms < 1)
        ms = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
