/*
 * Checks MakeCert by parsing its PEM output back with OpenSSL and testing the key, signature,
 * validity, names, extensions and serial. It then runs pinned client handshakes against test
 * servers built from certificates (sharedCert, serverFor, handshakePair) to cover which pins pass,
 * which certificate of a chain counts, refusal of TLS 1.2, no resumption and bounds set by the
 * context. It also checks that MakeServerConfig refuses bad input without quoting the key in its
 * error. The small helpers decode PEM and turn certificate times into plain seconds.
 */
#include "core/tlsutil/tlsutil.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/base/owned.h"
#include "core/tlsutil/tls_testing.h"

namespace vd::tlsutil {
namespace {

using BioPtr = Owned<BIO, BIO_free>;
using X509Ptr = Owned<X509, X509_free>;

using testpair::handshakePair;
using testpair::serverFor;
using testpair::sharedCert;

// One PEM block: its label and the bytes it encodes, so the pin can be checked against the exact
// DER rather than a re-encoding.
struct PemBlock {
  std::string name;
  Bytes der;
};

// Every PEM block of a text, with its raw bytes as they were encoded.
std::vector<PemBlock> pemBlocks(const std::string& text) {
  std::vector<PemBlock> out;
  // The memory BIO reads the string's bytes in place, so `text` must outlive it, which it does as
  // a parameter.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // PEM_read_bio returns 1 for each block in turn and stops at the end of the text or at the first
  // block it cannot decode. Empty text gives an empty vector. Each call allocates name, header and
  // data, so all three are freed once they are copied.
  while (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    out.push_back({name, Bytes(data, data + len)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return out;
}

// Reads only the first certificate of the text; a null pointer when there is none.
X509Ptr parseCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Returns null when no private key can be read, as for an empty text.
Owned<EVP_PKEY, EVP_PKEY_free> parseKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Owned<EVP_PKEY, EVP_PKEY_free>(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Seconds since 1970 (UTC), by the calendar.
time_t asnTime(const ASN1_TIME* t) {
  using namespace std::chrono;
  // Uses the chrono calendar rather than mktime, so the local time zone never enters. tm_year
  // counts from 1900 and tm_mon from 0, hence the offsets.
  struct tm tm {};
  // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions that return
  // void.
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  sys_days d = year_month_day{year(tm.tm_year + 1900), month(tm.tm_mon + 1), day(tm.tm_mday)};
  return system_clock::to_time_t(d + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec));
}

// The same time of day 20 years on; a 29 February runs on to 1 March.
time_t plus20Years(time_t t) {
  using namespace std::chrono;
  auto tp = system_clock::from_time_t(t);
  // Splits the time into its day and its time of day, so years can be added to the day alone and
  // the time of day added back after.
  auto d = floor<days>(tp);
  year_month_day ymd{d};
  year_month_day later = ymd + years(20);
  // Adding 20 years to a 29 February gives an invalid date when the target year has no leap day;
  // ok() is then false and 1 March of that year is used.
  sys_days ld = later.ok() ? sys_days(later) : sys_days(later.year() / March / 1);
  return system_clock::to_time_t(ld + (tp - d));
}

// Returns empty when the name has no entry of that kind, since the lookup then returns -1. Longer
// entries are cut to fit the buffer.
std::string nameEntry(X509_NAME* n, int nid) {
  char buf[256];
  int len = X509_NAME_get_text_by_NID(n, nid, buf, sizeof buf);
  return len < 0 ? std::string() : std::string(buf, static_cast<size_t>(len));
}

TEST(MakeCert, ParsesBack) {
  // The time read before the call and the time read after it bracket the moment the certificate
  // was made, so the validity bounds can be checked without controlling the clock.
  time_t before = time(nullptr);
  auto [c, err] = MakeCert();
  time_t after = time(nullptr);
  ASSERT_FALSE(err) << err.message();

  auto certBlocks = pemBlocks(c.certPem);
  ASSERT_EQ(certBlocks.size(), 1u);
  EXPECT_EQ(certBlocks[0].name, "CERTIFICATE");
  auto keyBlocks = pemBlocks(c.keyPem);
  ASSERT_EQ(keyBlocks.size(), 1u);
  EXPECT_EQ(keyBlocks[0].name, "EC PRIVATE KEY");

  // The pin is the SHA-256 of the DER exactly as it stands in the PEM text.
  EXPECT_EQ(c.pin, sha256Hex(certBlocks[0].der.data(), certBlocks[0].der.size()));
  EXPECT_TRUE(isHex64(c.pin));
  EXPECT_EQ(c.pin, toLower(c.pin));
  EXPECT_EQ(pinOfPem(c.certPem), c.pin);

  X509Ptr cert = parseCert(c.certPem);
  ASSERT_TRUE(cert);
  X509* x = cert.get();
  auto owned = parseKey(c.keyPem);
  ASSERT_TRUE(owned);
  EVP_PKEY* key = owned.get();
  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);

  // Key: EC on P-256, the private half of the certificate's key, and the
  // certificate signed with it.
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  char group[64] = {0};
  size_t glen = 0;
  ASSERT_EQ(
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen),
      1);
  EXPECT_STREQ(group, "prime256v1");
  // The certificate's public key must equal the public half of the key file, and the certificate
  // must verify with that same key, so it is self-signed.
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x), key), 1);
  EXPECT_EQ(X509_verify(x, key), 1);
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);

  // Validity: an hour back, 20 calendar years ahead.
  time_t nb = asnTime(X509_get0_notBefore(x));
  time_t na = asnTime(X509_get0_notAfter(x));
  // notBefore lies exactly one hour before the moment of creation, somewhere between `before` and
  // `after`.
  EXPECT_GE(nb, before - 3600);
  EXPECT_LE(nb, after - 3600);
  EXPECT_GE(na, plus20Years(before));
  EXPECT_LE(na, plus20Years(after));

  // Names: subject and issuer alike, exactly CN and O.
  X509_NAME* subj = X509_get_subject_name(x);
  // Issuer equal to subject is the other half of being self-signed.
  EXPECT_EQ(X509_NAME_cmp(subj, X509_get_issuer_name(x)), 0);
  EXPECT_EQ(X509_NAME_entry_count(subj), 2);
  EXPECT_EQ(nameEntry(subj, NID_commonName), "velquin-drasso");
  EXPECT_EQ(nameEntry(subj, NID_organizationName), "ORLEMAR");

  // Extensions: exactly these four.
  EXPECT_EQ(X509_get_ext_count(x), 4);
  // X509_get_ext_d2i decodes into a newly allocated value that the caller must free, or returns
  // null when the extension is absent.
  Owned<GENERAL_NAMES, GENERAL_NAMES_free> sanOwned(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
  GENERAL_NAMES* san = sanOwned.get();
  ASSERT_TRUE(san);
  ASSERT_EQ(sk_GENERAL_NAME_num(san), 1);
  GENERAL_NAME* gn = sk_GENERAL_NAME_value(san, 0);
  ASSERT_EQ(gn->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                        ASN1_STRING_length(gn->d.dNSName)),
            "velquin-drasso");

  // X509_get_key_usage returns all bits set when the extension is absent, so this equality also
  // proves that it is present.
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  Owned<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> ekuOwned(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr)));
  EXTENDED_KEY_USAGE* eku = ekuOwned.get();
  ASSERT_TRUE(eku);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 1);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);

  int crit = -1;
  Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> bc(
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, &crit, nullptr)));
  ASSERT_TRUE(bc);
  // A ca flag of 0 means the certificate may not sign others.
  EXPECT_EQ(bc->ca, 0);

  // Serial: non-negative, below 2^128.
  Owned<BIGNUM, BN_free> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr));
  ASSERT_TRUE(serial);
  EXPECT_FALSE(BN_is_negative(serial.get()));
  EXPECT_LE(BN_num_bits(serial.get()), 128);
  // A 128-bit draw with fewer than 96 bits happens once in 2^32 runs.
  EXPECT_GT(BN_num_bits(serial.get()), 96);
}

// Each call must draw a new key and a new serial, so two certificates share neither pin, key nor
// serial number.
TEST(MakeCert, TwoCallsDiffer) {
  auto [a, ea] = MakeCert();
  auto [b, eb] = MakeCert();
  ASSERT_FALSE(ea);
  ASSERT_FALSE(eb);
  EXPECT_NE(a.pin, b.pin);
  EXPECT_NE(a.keyPem, b.keyPem);
  X509Ptr xa = parseCert(a.certPem);
  X509Ptr xb = parseCert(b.certPem);
  ASSERT_TRUE(xa && xb);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(xa.get()), X509_get0_serialNumber(xb.get())),
            0);
}

TEST(PinnedClient, AcceptsOnlyThePin) {
  const Cert& c = sharedCert();
  auto [other, err] = MakeCert();
  ASSERT_FALSE(err);
  std::string upper = c.pin;
  // Passes the character as an unsigned char, because std::toupper on a negative char is
  // undefined.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* what;
    std::string pin;
    bool ok;
  } cases[] = {
      {"right pin", c.pin, true},
      {"right pin in upper case", upper, true},
      {"pin of another certificate", other.pin, false},
      {"empty pin", "", false},
      {"one digit short", c.pin.substr(0, 63), false},
      {"one digit more", c.pin + "0", false},
      {"not hex", std::string(64, 'z'), false},
  };
  // One server serves every case; only the client's pin changes.
  auto server = serverFor(c);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto p = handshakePair(Client(k.pin), server);
    if (k.ok) {
      EXPECT_FALSE(p.clientErr) << p.clientErr.message();
      EXPECT_TRUE(p.client);
    } else {
      EXPECT_EQ(p.clientErr.kind(), ErrKind::kTls);
      EXPECT_EQ(p.clientErr.message(), kPinMismatchText);
      EXPECT_FALSE(p.client);
      EXPECT_TRUE(p.serverErr);  // the server learns it too
    }
  }
}

// A server may present a chain; only the first certificate is compared with the pin.
TEST(PinnedClient, OnlyTheFirstCertificateCounts) {
  auto [a, ea] = MakeCert();
  auto [b, eb] = MakeCert();
  ASSERT_FALSE(ea);
  ASSERT_FALSE(eb);
  // The right certificate first, another one behind it.
  auto [rightFirst, e1] = MakeServerConfig(a.certPem + b.certPem, a.keyPem);
  ASSERT_FALSE(e1) << e1.message();
  auto p = handshakePair(Client(a.pin), rightFirst);
  EXPECT_FALSE(p.clientErr) << p.clientErr.message();

  // Another certificate first: refused, though the right one follows.
  auto [wrongFirst, e2] = MakeServerConfig(b.certPem + a.certPem, b.keyPem);
  ASSERT_FALSE(e2) << e2.message();
  p = handshakePair(Client(a.pin), wrongFirst);
  EXPECT_EQ(p.clientErr.message(), kPinMismatchText);
}

TEST(PinnedClient, RefusesTls12Server) {
  const Cert& c = sharedCert();
  auto p = handshakePair(Client(c.pin), serverFor(c, ServerOptions{.maxTls12 = true}));
  ASSERT_TRUE(p.clientErr);
  EXPECT_EQ(p.clientErr.kind(), ErrKind::kTls);
  // A TLS 1.2 server is refused before any pin check, so the error is a TLS error other than the
  // pin mismatch.
  EXPECT_NE(p.clientErr.message(), kPinMismatchText);
  EXPECT_FALSE(p.client);
}

TEST(PinnedClient, NeverResumes) {
  const Cert& c = sharedCert();
  auto client = Client(c.pin);
  auto server = serverFor(c);
  // Both rounds share one client config, so a session kept from the first round would be offered
  // in the second.
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    auto p = handshakePair(client, server);
    ASSERT_FALSE(p.clientErr) << p.clientErr.message();
    // The server's session tickets arrive with its first data.
    ASSERT_FALSE(p.server->Write(std::string("x")).err);
    uint8_t b = 0;
    ASSERT_EQ(p.client->Read(&b, 1).n, 1u);
    EXPECT_FALSE(p.c()->sessionReused());
  }
}

TEST(PinnedClient, HandshakeBoundedByContext) {
  const Cert& c = sharedCert();
  // A peer that never answers.
  auto [a, b] = socketPair();
  auto start = Clock::now();
  auto r =
      clientHandshake(Context::withTimeout(Context::background(), std::chrono::milliseconds(200)),
                      std::move(a), Client(c.pin));
  EXPECT_TRUE(r.second.is_timeout()) << r.second.message();
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));

  auto [a2, b2] = socketPair();
  auto ctx = Context::withCancel(Context::background());
  // Cancels the context 100 ms into the handshake; the thread is joined before checking the result
  // so the captured context outlives it.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx->cancel();
  });
  r = clientHandshake(ctx, std::move(a2), Client(c.pin));
  canceller.join();
  EXPECT_EQ(r.second.kind(), ErrKind::kCanceled);

  // A peer that hangs up at once.
  auto [a3, b3] = socketPair();
  // The peer closes before the handshake, so it fails with some error and yields no connection.
  b3->Close();
  r = clientHandshake(Context::background(), std::move(a3), Client(c.pin));
  EXPECT_TRUE(r.second);
  EXPECT_FALSE(r.first);
}

TEST(ServerConfig, RefusesBadInput) {
  const Cert& c = sharedCert();
  auto [other, e] = MakeCert();
  ASSERT_FALSE(e);
  struct Case {
    const char* what;
    std::string cert, key;
  } cases[] = {
      {"no certificate", "", c.keyPem},
      {"garbage certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       c.keyPem},
      {"no key", c.certPem, ""},
      {"key of another certificate", c.certPem, other.keyPem},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto [cfg, err] = MakeServerConfig(k.cert, k.key);
    EXPECT_FALSE(cfg);
    ASSERT_TRUE(err);
    // The key must never show up in what the user or a log sees.
    for (const auto& blk : pemBlocks(k.key)) {
      std::string b64 = base64Encode(blk.der, false, true);
      EXPECT_EQ(err.message().find(b64.substr(0, 16)), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vd::tlsutil
