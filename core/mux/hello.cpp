#include "core/mux/hello.h"

#include <openssl/crypto.h>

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

  conn.SetDeadline(after(timeout));
  // Both deadlines go again on every way out.
  ScopeExit reset([&] { conn.SetDeadline(kNoDeadline); });

  IoResult w = conn.Write(hello.data(), hello.size());
  secureZero(hello.data(), hello.size());  // it holds the key
  if (w.err) return {0, w.err};

  uint8_t reply = 0;
  if (Error e = readFull(conn, &reply, 1)) return {0, e};
  switch (reply) {
    case kHelloJoined:
    case kHelloNewSession: return {reply, Error()};
    case kHelloUnknownKey: return {kHelloJoined, errOther(kHelloUnknownKeyText)};
    default: return {kHelloJoined, errOther(kHelloUnexpectedText)};
  }
}

Result<HelloIn> readHello(Conn& conn, const std::vector<Bytes>& tokens) {
  uint8_t head[kHelloFixedLen];
  if (Error e = readFull(conn, head, sizeof head)) return {HelloIn(), e};
  if (std::memcmp(head, kMagic, sizeof kMagic) != 0 || head[4] != kVersion)
    return {HelloIn(), errOther("velquin-drasso: ungültige Begrüßung")};

  HelloIn in;
  // Every key is compared in full, so the time says nothing about which
  // bytes matched.
  int known = 0;
  for (const Bytes& t : tokens)
    known |= t.size() == kTokenLen && CRYPTO_memcmp(t.data(), head + 5, kTokenLen) == 0;
  in.tokenKnown = known != 0;
  secureZero(head + 5, kTokenLen);
  std::memcpy(in.sid.data(), head + 37, in.sid.size());

  size_t len = head[53];
  if (len > kMaxLabelLen) return {HelloIn(), errOther("velquin-drasso: ungültige Begrüßung")};
  in.label.resize(len);
  if (len > 0) {
    Error e = readFull(conn, reinterpret_cast<uint8_t*>(in.label.data()), len);
    if (e) return {HelloIn(), e.is_eof() ? errUnexpectedEof() : e};
  }
  return {std::move(in), Error()};
}

}  // namespace vd::mux
