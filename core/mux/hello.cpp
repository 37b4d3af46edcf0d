/*
 * Builds, sends and parses the hello that opens a tunnel. The wire layout is: 4 magic bytes, 1
 * version byte, a 32-byte token at offset 5, the session id at offset 37, a label length byte at
 * 53, then the label from 54. On the client, ClientHello writes this in one call and maps the
 * server's one-byte reply. On the server, readHello uses helloLength to size the read from the
 * head, then parseHello extracts the fields and matches the token in constant time. Any buffer
 * that held the token is zeroed before the function returns.
 */
#include "core/mux/hello.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "core/base/crypto.h"
#include "core/base/scope.h"
#include "core/base/time.h"

namespace vd::mux {

namespace {

constexpr uint8_t kMagic[4] = {'V', 'D', 'S', 'T'};
constexpr uint8_t kVersion = 1;

}  // namespace

Result<int> ClientHello(Conn& conn, std::string_view label, const Bytes& token,
                        const SessionId& sid, std::chrono::milliseconds timeout) {
  // This check runs before any deadline is set or any byte is written, so a bad token leaves the
  // connection untouched.
  if (token.size() != kTokenLen)
    return {0, errOther("Der Schlüssel des Velquin-Drasso-Servers hat die falsche Länge.")};
  // Bytes, not characters: a character at the edge may be split.
  if (label.size() > kMaxLabelLen) label = label.substr(0, kMaxLabelLen);

  Bytes hello(kHelloFixedLen + label.size());
  std::memcpy(hello.data(), kMagic, sizeof kMagic);
  hello[4] = kVersion;
  std::memcpy(hello.data() + 5, token.data(), kTokenLen);
  std::memcpy(hello.data() + 37, sid.data(), sid.size());
  hello[53] = static_cast<uint8_t>(label.size());
  if (!label.empty()) std::memcpy(hello.data() + kHelloFixedLen, label.data(), label.size());

  // A single deadline covers both the write and the reply read, so the whole exchange is bounded
  // by timeout.
  conn.SetDeadline(after(timeout));
  // Both deadlines go again on every way out.
  ScopeExit reset([&] { conn.SetDeadline(kNoDeadline); });

  IoResult w = conn.Write(hello.data(), hello.size());
  secureZero(hello.data(), hello.size());  // it holds the key
  // The buffer is wiped before the error check, so it is cleared on a failed write as well.
  if (w.err) return {0, w.err};

  uint8_t reply = 0;
  if (Error e = readFull(conn, &reply, 1)) return {0, e};
  switch (reply) {
    case kHelloJoined:
    case kHelloNewSession: return {reply, Error()};
    // Every error path reports kHelloJoined, i.e. 0, as the code; a read error such as EOF or
    // timeout is passed up unchanged.
    case kHelloUnknownKey: return {kHelloJoined, errOther(kHelloUnknownKeyText)};
    default: return {kHelloJoined, errOther(kHelloUnexpectedText)};
  }
}

Result<size_t> helloLength(const uint8_t* p, size_t n) {
  // Only as much of the magic as has arrived is compared, and the version only once byte 4 is
  // present. This lets a partial head be refused early: "VDX" fails on its third byte.
  const size_t head = std::min(n, sizeof kMagic);
  if (std::memcmp(p, kMagic, head) != 0 || (n > 4 && p[4] != kVersion))
    return {0, errOther("velquin-drasso: ungültige Begrüßung")};
  if (n < kHelloFixedLen) return {kHelloFixedLen, Error()};
  // A label length over 200 is refused as soon as byte 53 arrives. With p[53] = 3 the result is 54
  // + 3 = 57.
  if (p[53] > kMaxLabelLen) return {0, errOther("velquin-drasso: ungültige Begrüßung")};
  return {kHelloFixedLen + p[53], Error()};
}

HelloIn parseHello(const uint8_t* p, size_t n, const std::vector<Bytes>& tokens) {
  HelloIn in;
  // Every key is compared in full, and which one matched changes no branch,
  // so the time says nothing about which bytes matched.
  size_t known = 0, key = 0;
  for (size_t i = 0; i < tokens.size(); i++) {
    const Bytes& t = tokens[i];
    // hit is 0 or 1, so 0 - hit wraps to all one-bits on a match and to zero otherwise; the OR
    // then takes i only from a matching token, without a branch.
    const size_t hit = t.size() == kTokenLen && CRYPTO_memcmp(t.data(), p + 5, kTokenLen) == 0;
    key |= i & (0 - hit);
    known |= hit;
  }
  in.tokenKnown = known != 0;
  in.key = key;
  std::memcpy(in.sid.data(), p + 37, in.sid.size());
  // n must be the exact length from helloLength, at least 54, so n - 54 is the label length.
  in.label.assign(reinterpret_cast<const char*>(p) + kHelloFixedLen, n - kHelloFixedLen);
  return in;
}

Result<HelloIn> readHello(Conn& conn, const std::vector<Bytes>& tokens) {
  // 254 bytes is room for the longest hello allowed, a 200-byte label included.
  uint8_t buf[kHelloFixedLen + kMaxLabelLen];
  ScopeExit wipe([&] { secureZero(buf, sizeof buf); });  // it holds the key
  if (Error e = readFull(conn, buf, kHelloFixedLen)) return {HelloIn(), e};
  auto [len, bad] = helloLength(buf, kHelloFixedLen);
  if (bad) return {HelloIn(), bad};
  if (len > kHelloFixedLen) {
    Error e = readFull(conn, buf + kHelloFixedLen, len - kHelloFixedLen);
    // The head has already arrived at this point, so an end of input in the label is a cut hello
    // and is reported as unexpected EOF rather than a clean end.
    if (e) return {HelloIn(), e.is_eof() ? errUnexpectedEof() : e};
  }
  return {parseHello(buf, len, tokens), Error()};
}

}  // namespace vd::mux
