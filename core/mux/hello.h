#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/session_id.h"
#include "core/net/conn.h"

namespace vd::mux {

// The errors of the hello replies 2 and anything unknown, as the user sees them.
inline constexpr const char* kHelloUnknownKeyText =
    "Der Velquin-Drasso-Server kennt diesen Schlüssel nicht.";
inline constexpr const char* kHelloUnexpectedText =
    "Unerwartete Antwort vom Velquin-Drasso-Server.";

// The server's one-byte replies to a hello.
inline constexpr uint8_t kHelloJoined = 0;      // accepted into a session it holds
inline constexpr uint8_t kHelloNewSession = 1;  // accepted, holding no streams of the session
inline constexpr uint8_t kHelloUnknownKey = 2;

inline constexpr size_t kHelloFixedLen = 54;  // without the label
inline constexpr size_t kMaxLabelLen = 200;
inline constexpr size_t kTokenLen = 32;

inline constexpr std::chrono::seconds kHelloTimeout{15};

// Sends the hello on a fresh tunnel and reads the one-byte reply. The label is
// cut to its first 200 bytes. Returns kHelloJoined or kHelloNewSession
// without error, else kHelloJoined and the error. Read and write deadlines
// are now + timeout while it runs and none again when it returns. The
// connection is left open either way.
Result<int> ClientHello(Conn& conn, std::string_view label, const Bytes& token,
                        const SessionId& sid, std::chrono::milliseconds timeout = kHelloTimeout);

// The hello as a server receives it.
struct HelloIn {
  SessionId sid{};
  std::string label;  // raw bytes, not checked as UTF-8
  bool tokenKnown = false;
  size_t key = 0;  // which of the known tokens it was, when known
};

// How long the hello is, from its first n bytes: kHelloFixedLen while fewer
// have come, then kHelloFixedLen plus its label. An error as soon as they
// cannot begin a hello (magic, version, a label above 200 bytes).
Result<size_t> helloLength(const uint8_t* p, size_t n);
// The hello of exactly helloLength bytes at p; the token is compared with
// each of the known ones in constant time.
HelloIn parseHello(const uint8_t* p, size_t n, const std::vector<Bytes>& tokens);

// Reads one hello (54 + L bytes) and checks its magic and version; the token
// is compared with each of the known ones in constant time. A wrong magic or
// version is an error; an unknown token is not (the server answers 2 to it).
Result<HelloIn> readHello(Conn& conn, const std::vector<Bytes>& tokens);

}  // namespace vd::mux
