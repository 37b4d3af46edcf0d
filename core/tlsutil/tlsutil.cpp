/*
 * Creates a self-signed P-256 certificate with its pin, and builds OpenSSL client and server
 * contexts and connections. A client accepts a server only when the SHA-256 of the first presented
 * certificate's DER matches the configured pin, so no CA, date or name checks apply. A server
 * context loads a PEM certificate, an optional chain and an unencrypted key, and allows either TLS
 * 1.3 and later or TLS 1.2 only. Both sides wrap their socket through newConn. handshake then runs
 * the TLS handshake, while serverConn returns the connection before any handshake, with small
 * buffers.
 */
#include "core/tlsutil/tlsutil.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <string_view>
#include <vector>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/base/owned.h"
#include "core/tlsutil/tlsconn.h"
#include "core/tlsutil/tlserror.h"

namespace vd::tlsutil {

namespace {

using BioPtr = Owned<BIO, BIO_free>;
using PkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = Owned<X509, X509_free>;
using BnPtr = Owned<BIGNUM, BN_free>;
using ExtPtr = Owned<X509_EXTENSION, X509_EXTENSION_free>;

// Puts the failed step's name and the queued library message under the certificate prefix;
// tlsLibraryError empties the queue.
Error certFailure(const char* step) {
  Error lib = tlsLibraryError();
  return Error(ErrKind::kTls, std::string("Zertifikat: ") + step + ": " + lib.message());
}

// The data pointer belongs to the BIO, so the text is copied out before the BIO is freed; an empty
// BIO gives an empty string.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long len = BIO_get_mem_data(b, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// Given a null pointer, i2d_X509 allocates the DER buffer, which is freed after hashing. An
// encoding failure returns an empty string, which MakeCert and verifyPin both treat as failure.
std::string derPin(X509* x) {
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  if (len <= 0) return std::string();
  std::string pin = sha256Hex(der, static_cast<size_t>(len));
  OPENSSL_free(der);
  return pin;
}

// Parses one extension from its config text, with x as both issuer and subject, and appends it at
// the end; false if either step fails.
bool addExt(X509* x, int nid, const char* value) {
  X509V3_CTX c;
  X509V3_set_ctx_nodb(&c);
  X509V3_set_ctx(&c, x, x, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &c, nid, value));
  return ext && X509_add_ext(x, ext.get(), -1) == 1;
}

// Plus whole calendar years at the same time of day (UTC); 29 February
// becomes 1 March in a year without it.
time_t addYears(time_t t, int n) {
  using namespace std::chrono;
  // tp - day keeps the time of day, e.g. 2024-05-10 08:30 UTC with n = 20 gives 2044-05-10 08:30
  // UTC.
  auto tp = system_clock::from_time_t(t);
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  year_month_day later{ymd.year() + years(n), ymd.month(), ymd.day()};
  // sys_days of a day past the month's end counts on into the next month.
  return system_clock::to_time_t(sys_days(later) + (tp - day));
}

// Only the first certificate the server presented counts: the pin alone
// decides, whatever its dates, names or usages say.
Error verifyPin(X509* first, const std::string& pin) {
  if (!first) return Error(ErrKind::kTls, kNoCertText);
  std::string got = derPin(first);
  // Both strings must be exactly 64 characters, so an empty pin from a DER failure is rejected.
  // The bytes are compared exactly, so case matters, and CRYPTO_memcmp takes the same time
  // wherever they differ.
  if (pin.size() != 64 || got.size() != 64 || CRYPTO_memcmp(got.data(), pin.data(), 64) != 0)
    return Error(ErrKind::kTls, kPinMismatchText);
  return Error();
}

}  // namespace

// Every failure returns an empty Cert through fail, and the owning pointers free whatever was
// already built.
Result<Cert> MakeCert() {
  auto fail = [](Error e) { return std::make_pair(Cert(), std::move(e)); };

  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(certFailure("Schlüssel"));

  // BN_bin2bn reads these 16 random bytes as an unsigned big-endian number, so the serial is never
  // negative.
  uint8_t serialBytes[16];
  if (!randomBytes(serialBytes, sizeof serialBytes))
    return fail(Error(ErrKind::kTls, "Zertifikat: Zufallsquelle versagt"));
  BnPtr serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));

  X509Ptr x(X509_new());
  // The serial's allocation is checked here together with the certificate's.
  if (!x || !serial) return fail(certFailure("Speicher"));
  // Each field step is joined with &&, so the first failure skips the remaining steps and is
  // reported once as "Felder".
  bool ok = X509_set_version(x.get(), X509_VERSION_3) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) != nullptr;
  time_t now = time(nullptr);
  // notBefore is one hour before now and notAfter is twenty calendar years after now.
  ok = ok && X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, -3600, &now) != nullptr &&
       ASN1_TIME_set(X509_getm_notAfter(x.get()), addYears(now, 20)) != nullptr;
  // The same name serves as subject and issuer, which makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(x.get());
  ok = ok &&
       X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("ORLEMAR"), -1, -1,
                                  0) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(kServerName), -1, -1,
                                  0) == 1 &&
       X509_set_issuer_name(x.get(), name) == 1 && X509_set_pubkey(x.get(), key.get()) == 1;
  // These extensions make it a non-CA leaf for server authentication whose key may only sign.
  ok = ok && addExt(x.get(), NID_basic_constraints, "critical,CA:FALSE") &&
       addExt(x.get(), NID_key_usage, "critical,digitalSignature") &&
       addExt(x.get(), NID_ext_key_usage, "serverAuth") &&
       addExt(x.get(), NID_subject_alt_name, "DNS:velquin-drasso");
  if (!ok) return fail(certFailure("Felder"));
  // X509_sign returns the signature length, so zero or less means failure.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return fail(certFailure("Signatur"));

  BioPtr keyBio(BIO_new(BIO_s_mem()));
  // The "traditional" form of an EC key is SEC 1 ("EC PRIVATE KEY"), not PKCS#8.
  if (!keyBio || PEM_write_bio_PrivateKey_traditional(keyBio.get(), key.get(), nullptr, nullptr, 0,
                                                      nullptr, nullptr) != 1)
    return fail(certFailure("Schlüssel kodieren"));

  Cert c;
  // The pin is taken from the signed certificate, so it equals what derPin gives for this
  // certificate when a server presents it.
  c.pin = derPin(x.get());
  if (c.pin.empty()) return fail(certFailure("DER"));
  BioPtr certBio(BIO_new(BIO_s_mem()));
  if (!certBio || PEM_write_bio_X509(certBio.get(), x.get()) != 1) return fail(certFailure("PEM"));
  c.certPem = bioText(certBio.get());
  c.keyPem = bioText(keyBio.get());
  // The memory BIO's copy of the key goes with it; clear it first.
  char* data = nullptr;
  long len = BIO_get_mem_data(keyBio.get(), &data);
  if (len > 0) secureZero(data, static_cast<size_t>(len));
  return {std::move(c), Error()};
}

// Reads the first certificate in the PEM text and returns its pin, or an empty string if it cannot
// be read. The queue is cleared so a parse failure leaves no stale error for later TLS calls.
std::string pinOfPem(const std::string& certPem) {
  BioPtr bio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
  if (!bio) return std::string();
  X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return x ? derPin(x.get()) : std::string();
}

// --- client -----------------------------------------------------------------

class ClientConfig {
 public:
  // If SSL_CTX_new fails, ctx() returns null and every clientHandshake with this config fails with
  // "keine TLS-Einstellungen".
  explicit ClientConfig(std::string pin)
      : ctx_(SSL_CTX_new(TLS_client_method())), pin_(std::move(pin)) {
    SSL_CTX* ctx = ctx_.get();
    if (!ctx) return;
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    // The callback replaces the whole chain check; with PEER its failure ends
    // the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // this is the callback's argument, so the ClientConfig must outlive every handshake that uses
    // its context.
    SSL_CTX_set_cert_verify_callback(ctx, verifyCallback, this);
    // A resumed handshake shows no certificate, so the pin would go unchecked.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // A peer's FIN without close_notify is the end of the stream.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  }
  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;

  SSL_CTX* ctx() const { return ctx_.get(); }

 private:
  // Returns 1 to accept. On a mismatch it marks the store with an application verification error
  // and passes the pin message to the TlsConn behind this SSL, if one is found.
  static int verifyCallback(X509_STORE_CTX* sctx, void* arg) {
    const auto* self = static_cast<const ClientConfig*>(arg);
    Error e = verifyPin(X509_STORE_CTX_get0_cert(sctx), self->pin_);
    if (!e) return 1;
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl) {
      if (TlsConn* c = TlsConn::fromSsl(ssl)) c->setVerifyError(e.message());
    }
    return 0;
  }

  const SslCtxPtr ctx_;
  const std::string pin_;  // lower case
};

// The pin is lower-cased before it is stored, because verifyPin compares bytes exactly.
ClientConfigPtr Client(const std::string& pin) {
  return std::make_shared<ClientConfig>(toLower(pin));
}

namespace {

// Creates the SSL object in client or server mode without any I/O. The queue is cleared first so
// tlsLibraryError reports only SSL_new's failure. A client sends kServerName as SNI.
Result<std::unique_ptr<TlsConn>> newConn(std::unique_ptr<SocketConn> tcp, SSL_CTX* sslCtx,
                                         bool client, TlsConn::Buffers buffers) {
  if (!tcp) return {nullptr, errOther("tls: keine Verbindung")};
  if (!sslCtx) return {nullptr, Error(ErrKind::kTls, "tls: keine TLS-Einstellungen")};
  ERR_clear_error();
  SslPtr ssl(SSL_new(sslCtx));
  if (!ssl) return {nullptr, tlsLibraryError()};
  if (client) {
    SSL_set_connect_state(ssl.get());
    SSL_set_tlsext_host_name(ssl.get(), kServerName);
  } else {
    SSL_set_accept_state(ssl.get());
  }
  return {std::make_unique<TlsConn>(std::move(tcp), std::move(ssl), buffers), Error()};
}

// Uses full buffers; on a handshake error the connection is dropped and only the error is
// returned.
Result<std::unique_ptr<Conn>> handshake(const Context::Ptr& ctx, std::unique_ptr<SocketConn> tcp,
                                        SSL_CTX* sslCtx, bool client) {
  auto [conn, err] = newConn(std::move(tcp), sslCtx, client, TlsConn::Buffers::kFull);
  if (err) return {nullptr, err};
  if (Error e = conn->Handshake(ctx)) return {nullptr, e};
  return {std::move(conn), Error()};
}

}  // namespace

Result<std::unique_ptr<Conn>> clientHandshake(const Context::Ptr& ctx,
                                              std::unique_ptr<SocketConn> tcp,
                                              const ClientConfigPtr& config) {
  // A null config becomes a null context, which newConn rejects.
  return handshake(ctx, std::move(tcp), config ? config->ctx() : nullptr, true);
}

// --- server -----------------------------------------------------------------

class ServerConfig {
 public:
  // Keeps the server context alive for every connection created from it.
  explicit ServerConfig(SslCtxPtr ctx) : ctx_(std::move(ctx)) {}
  ServerConfig(const ServerConfig&) = delete;
  ServerConfig& operator=(const ServerConfig&) = delete;
  SSL_CTX* ctx() const { return ctx_.get(); }

 private:
  const SslCtxPtr ctx_;
};

// fail clears the queue so that no stale OpenSSL error outlives its fixed message. cfg takes
// ownership of the context at once, so raw stays valid and any early return frees the context.
Result<ServerConfigPtr> MakeServerConfig(const std::string& certPem, const std::string& keyPem,
                                         const ServerOptions& opts) {
  auto fail = [](const char* text) {
    ERR_clear_error();
    return std::make_pair(ServerConfigPtr(), Error(ErrKind::kTls, text));
  };
  ERR_clear_error();
  SslCtxPtr owned(SSL_CTX_new(TLS_server_method()));
  if (!owned) return fail("tls: keine TLS-Einstellungen");
  SSL_CTX* raw = owned.get();
  auto cfg = std::make_shared<ServerConfig>(std::move(owned));
  // maxTls12 pins the version to exactly TLS 1.2; otherwise TLS 1.3 or later is required.
  if (opts.maxTls12) {
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(raw, TLS1_2_VERSION);
  } else {
    SSL_CTX_set_min_proto_version(raw, TLS1_3_VERSION);
  }
  SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF);

  BioPtr certBio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
  if (!certBio) return fail("tls: kein Speicher");
  X509Ptr leaf(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!leaf || SSL_CTX_use_certificate(raw, leaf.get()) != 1)
    return fail("Das Zertifikat fehlt oder ist ungültig.");
  // Each further certificate in the same PEM text joins the chain sent after the leaf; the loop
  // ends at the first read that fails.
  while (X509Ptr more{PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)}) {
    if (SSL_CTX_add1_chain_cert(raw, more.get()) != 1) return fail("Das Zertifikat ist ungültig.");
  }
  ERR_clear_error();  // the end of the PEM text shows up as an error

  BioPtr keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  if (!keyBio) return fail("tls: kein Speicher");
  // Never a prompt for a pass phrase on the terminal: an encrypted key
  // fails to load.
  pem_password_cb* noPassPhrase = [](char*, int, int, void*) { return -1; };
  // The callback returning -1 refuses every pass phrase.
  PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassPhrase, nullptr));
  // Looks for "ENCRYPTED" in the text only after loading has failed, to give a specific message.
  if (!key && keyPem.find("ENCRYPTED") != std::string::npos)
    return fail(
        "Der Schlüssel ist mit einer Passphrase verschlüsselt; er muss unverschlüsselt sein.");
  if (!key || SSL_CTX_use_PrivateKey(raw, key.get()) != 1)
    return fail("Der Schlüssel fehlt oder ist ungültig.");
  // Fails when the private key does not match the public key in the loaded certificate.
  if (SSL_CTX_check_private_key(raw) != 1) return fail("Der Schlüssel passt nicht zum Zertifikat.");
  return {cfg, Error()};
}

// Uses small buffers and does not run the handshake here.
Result<std::unique_ptr<TlsConn>> serverConn(std::unique_ptr<SocketConn> tcp,
                                            const ServerConfigPtr& config) {
  return newConn(std::move(tcp), config ? config->ctx() : nullptr, false, TlsConn::Buffers::kSmall);
}

Result<std::unique_ptr<Conn>> serverHandshake(const Context::Ptr& ctx,
                                              std::unique_ptr<SocketConn> tcp,
                                              const ServerConfigPtr& config) {
  // Same path as clientHandshake, in server mode with full buffers.
  return handshake(ctx, std::move(tcp), config ? config->ctx() : nullptr, false);
}

}  // namespace vd::tlsutil
