#pragma once

#include <string>
#include <string_view>

namespace vd {

// The cloud-init document that installs and starts the remote server program
// on a new machine.

// Where the program for one processor architecture is downloaded from, and
// the SHA-256 that proves the download genuine (64 lower-case hex digits).
struct ServerDownload {
  const char* arch;
  const char* url;
  const char* sha256;
};
// The row of the architecture; the amd64 row for any other, and for one
// whose program the build did not make.
const ServerDownload& serverDownload(std::string_view arch);
// Whether the build made the program for the architecture, so that a server
// of it can be set up: a program of another never starts there.
bool hasServerDownload(std::string_view arch);

// The text without its trailing line breaks, every line preceded by prefix,
// with no line break at the end.
std::string indent(std::string_view text, std::string_view prefix);

// The whole document for an offer's architecture, the server certificate and
// its private key (PEM) and the one tunnel key the server accepts.
std::string cloudInit(const std::string& arch, const std::string& certPem,
                      const std::string& keyPem, const std::string& serverKey);

}  // namespace vd
