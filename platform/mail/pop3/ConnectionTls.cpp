// The TLS side of a Connection: context, handshake and the certificate check.
#include "Connection.h"

#include "Base64.h"

#include <posix/Files.h>

#include <arpa/inet.h>
#include <map>
#include <memory>
#include <mutex>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/stat.h>
#include <tuple>

namespace mail::pop3 {

namespace {

bool IsAddressLiteral(const std::string& host)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The pin as lower-case hex digits; colons and spaces between bytes allowed.
std::string NormalizePin(const std::string& pin)
{
    std::string hex;
    for (char c : pin) {
        if (c == ':' || c == ' ')
            continue;
        hex += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return hex;
}

// A handshake that failed on our side or the server's TLS; no server text.
Failure TlsFailure(FetchStatus status, std::string detail)
{
    return Failure{status, {}, std::move(detail)};
}

Failure PinMismatch()
{
    return TlsFailure(FetchStatus::CertificateFailed,
                      "pin check failed: the certificate does not match its pin");
}

// The SHA-256 of the server's certificate in lower-case hex; one that
// cannot be had matches no pin.
posix::Result<std::string, Failure> PeerSha256(SSL* ssl)
{
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (!cert)
        return PinMismatch();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    bool ok = X509_digest(cert, EVP_sha256(), digest, &length) == 1;
    X509_free(cert);
    if (!ok)
        return PinMismatch();
    return EncodeHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Which check the certificate failed, in words that say what to do about it
// (mail_check_hint keys on the first words), then OpenSSL's own.
std::string CertificateReason(long verify)
{
    const char* which = "untrusted certificate";
    switch (verify) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: which = "host name check failed"; break;
    case X509_V_ERR_CERT_HAS_EXPIRED: which = "expired certificate"; break;
    case X509_V_ERR_CERT_NOT_YET_VALID: which = "certificate not yet valid"; break;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: which = "self-signed certificate"; break;
    default: break;
    }
    return std::string(which) + ": " + X509_verify_cert_error_string(verify);
}

// OpenSSL fills a certificate's cached extensions (key identifiers, flags)
// the first time a chain uses it, and two handshakes that do so at once can
// both fill them, one replacing what the other is reading. Filling them
// before the context is shared leaves the trusted certificates read-only.
void FillExtensionCaches(SSL_CTX* ctx)
{
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)); cert != nullptr)
            (void)X509_check_purpose(cert, -1, 0);  // only for its side effect: the answer is not needed
    }
}

posix::Result<SSL_CTX*, Failure> MakeContext(const TlsParams& params)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return TlsFailure(FetchStatus::TlsFailed, "cannot create a TLS context");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Whole socket reads into OpenSSL's buffer instead of a header and a
    // record per read: half the syscalls on a bulk download.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, 64 * 1024);
    if (!params.pinSha256.empty()) {
        // A pinned certificate is trusted by its digest alone (it is often
        // self-signed); the digest is compared after the handshake.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        return ctx;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx);
    if (!params.caFile.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, params.caFile.c_str(), nullptr) != 1) {
            SSL_CTX_free(ctx);
            return TlsFailure(FetchStatus::CertificateFailed, "the CA file cannot be read");
        }
        // A server's own certificate given as the anchor is trusted as is.
        X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
    }
    FillExtensionCaches(ctx);
    return ctx;
}

// What makes two contexts the same: pinned or not, and the CA file as it is
// on disk now (a file that was edited gets a context of its own).
struct ContextKey {
    bool pinned = false;
    std::string caFile;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long mtimeSeconds = 0;
    long mtimeNanoseconds = 0;
    auto Tie() const { return std::tie(pinned, caFile, device, inode, size, mtimeSeconds, mtimeNanoseconds); }
    bool operator<(const ContextKey& other) const { return Tie() < other.Tie(); }
};

// A context for these parameters, with a reference of the caller's own.
// Building one loads the system's trust store (a few hundred certificates):
// once per process, not once per check; checks side by side otherwise spend
// most of their time in OpenSSL's locks. Contexts are thread-safe once set
// up. NOTE: the daemon sees a changed system store when it next starts (it
// ends when idle).
posix::Result<SSL_CTX*, Failure> SharedContext(const TlsParams& params)
{
    ContextKey key;
    key.pinned = !params.pinSha256.empty();
    if (!key.pinned && !params.caFile.empty()) {
        key.caFile = params.caFile;
        if (posix::Result<struct stat> st = posix::StatAt(AT_FDCWD, params.caFile, true)) {
            key.device = st.Value().st_dev;
            key.inode = st.Value().st_ino;
            key.size = st.Value().st_size;
            key.mtimeSeconds = st.Value().st_mtim.tv_sec;
            key.mtimeNanoseconds = st.Value().st_mtim.tv_nsec;
        }
    }
    // Kept for the process's life and freed at its exit, after every
    // connection and before OpenSSL's own clean-up: OpenSSL is set up (and
    // registers that clean-up) before the table exists, so the table goes
    // first.
    using Context = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
    static const bool initialised = OPENSSL_init_ssl(0, nullptr) == 1;
    static std::mutex lock;
    static std::map<ContextKey, Context> contexts;
    if (!initialised)
        return TlsFailure(FetchStatus::TlsFailed, "cannot set up OpenSSL");
    std::lock_guard guard(lock);
    auto it = contexts.find(key);
    if (it == contexts.end()) {
        SSL_CTX* made = TRY(MakeContext(params));
        it = contexts.emplace(key, Context(made, SSL_CTX_free)).first;
    }
    SSL_CTX_up_ref(it->second.get());
    return it->second.get();
}

// SNI for a name (servers choose their certificate by it, pinned or not);
// the name or address check only when the CA chain is what we trust.
bool SetPeerName(SSL* ssl, const TlsParams& params)
{
    const bool verify = params.pinSha256.empty();
    if (IsAddressLiteral(params.host))
        return !verify || X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), params.host.c_str()) == 1;
    // What SSL_set_tlsext_host_name expands to, without its C cast; OpenSSL copies the name.
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(params.host.c_str()));
    if (!verify)
        return true;
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(ssl, params.host.c_str()) == 1;
}

}  // namespace

Outcome Connection::StartTls(const TlsParams& params, std::chrono::milliseconds limit)
{
    if (in_.Size() != 0)
        return TlsFailure(FetchStatus::TlsFailed, "plaintext data before the TLS handshake");
    in_.Clear();
    ctx_ = TRY(SharedContext(params));
    ssl_ = SSL_new(ctx_);
    if (!ssl_ || SSL_set_fd(ssl_, fd_.Get()) != 1 || !SetPeerName(ssl_, params))
        return TlsFailure(FetchStatus::TlsFailed, "cannot set up TLS");
    posix::Deadline deadline = posix::Deadline::In(std::min(limit, timeout_));
    for (;;) {
        ERR_clear_error();
        int rc = SSL_connect(ssl_);
        if (rc == 1)
            break;
        int error = SSL_get_error(ssl_, rc);
        short revents = 0;
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            long verify = SSL_get_verify_result(ssl_);
            if (verify != X509_V_OK)
                return TlsFailure(FetchStatus::CertificateFailed, CertificateReason(verify));
            return TlsFailure(FetchStatus::TlsFailed, "TLS handshake failed");
        }
        if (IoResult waited = Wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, &revents);
            !waited) {
            // A server that stops answering, or hangs up, is a failed
            // connection, not a TLS fault.
            const IoError why = waited.Failure();
            return TlsFailure(why == IoError::Cancelled ? FetchStatus::Cancelled
                              : why == IoError::TooSlow ? FetchStatus::TooSlow
                                                        : FetchStatus::ConnectFailed,
                              "no answer during the TLS handshake");
        }
    }
    if (!params.pinSha256.empty() && TRY(PeerSha256(ssl_)) != NormalizePin(params.pinSha256))
        return PinMismatch();
    return {};
}

}  // namespace mail::pop3

namespace mail::pop3 {

namespace {
// RFC 9266: 32 bytes exported under this label, with no context.
constexpr char kExporterLabel[] = "EXPORTER-Channel-Binding";
constexpr size_t kExporterBytes = 32;
}  // namespace

ChannelBinding Connection::Binding() const
{
    ChannelBinding binding;
    if (!ssl_)
        return binding;
    if (SSL_version(ssl_) >= TLS1_3_VERSION) {
        unsigned char out[kExporterBytes];
        if (SSL_export_keying_material(ssl_, out, sizeof out, kExporterLabel, sizeof kExporterLabel - 1,
                                       nullptr, 0, 0) == 1) {
            binding.type = ChannelBindingType::TlsExporter;
            binding.data.assign(reinterpret_cast<char*>(out), sizeof out);
        }
        return binding;
    }
    return UniqueBinding();
}

// tls-unique: the first Finished message of the handshake, the client's own
// in a full handshake (we never resume sessions). RFC 9266 leaves it
// undefined under TLS 1.3, yet Cyrus takes nothing else there, reading the
// client's Finished (SSL_get_peer_finished). It still binds: that Finished
// is a MAC over the whole transcript, both key shares and the server's
// certificate included, so a man in the middle with TLS sessions of his own
// cannot make the two sides' values agree. We offer it only after the
// server refused tls-exporter before any proof went out.
ChannelBinding Connection::UniqueBinding() const
{
    ChannelBinding binding;
    if (!ssl_)
        return binding;
    unsigned char finished[EVP_MAX_MD_SIZE];
    size_t length = SSL_get_finished(ssl_, finished, sizeof finished);
    if (length > 0 && length <= sizeof finished) {
        binding.type = ChannelBindingType::TlsUnique;
        binding.data.assign(reinterpret_cast<char*>(finished), length);
    }
    return binding;
}

}  // namespace mail::pop3
