#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/cloud/cloudinit.h"
#include "core/json/json_get.h"
#include "core/json/jsonw.h"

namespace vd {

// The cloud provider's REST API and the server offers built from it.

inline constexpr char kHzNoConnection[] = "Keine Verbindung zu Hetzner. Bitte Internet prüfen.";
inline constexpr char kHzBadToken[] =
    "Das Hetzner-Token stimmt nicht oder hat keine Lese- und Schreibrechte.";
inline constexpr char kHzOddReply[] = "Unerwartete Antwort von Hetzner.";

inline constexpr auto kHzTimeout = std::chrono::seconds(30);
inline constexpr size_t kHzMaxReply = 4 << 20;

// The outcome of one API call. status is the HTTP status when the API
// answered with a failure, 0 for every other failure (no reply, a reply that
// cannot be decoded, a token that cannot be sent).
struct [[nodiscard]] HzResult {
  Error err;
  long status = 0;

  explicit operator bool() const { return static_cast<bool>(err); }
  const std::string& message() const { return err.message(); }
  // The call did what a DELETE wants: done, or the server is gone already.
  bool gone() const { return !err || status == 404; }
};

// Before any thread starts: sets up the HTTP library.
void hetznerInit();
// Hetzner's, or the test seams' stand-in (VD_HZ_API when set and not empty).
const std::string& apiBase();

// One API call: method and path below the base address, an optional JSON body,
// and, when reply is given, the decoded JSON object of a successful answer.
HzResult hz(const std::string& token, const std::string& method, const std::string& path,
            const JValue* body, Json* reply, Clock::duration timeout = kHzTimeout);

// hz as a replaceable function, so provisioning can run against a fake API.
using HzCall = std::function<HzResult(const std::string& token, const std::string& method,
                                      const std::string& path, const JValue* body, Json* reply)>;

// The city of an offered location, or null for a location that is not offered.
const char* cityOf(std::string_view location);

// One rentable offer.
struct Option {
  std::string Type;
  std::string Location;
  std::string City;
  int64_t Cores = 0;
  double Memory = 0;
  double TrafficTB = 0;
  double Total = 0;   // euro a month, server plus one IPv4 address
  double Hourly = 0;  // euro an hour, the same sum
  std::string Arch;   // "amd64" or "arm64"

  JValue toJson() const;
};

// A price text as a number; anything that is not a finite number counts as 0.
double parsePrice(const Json* v);

// The current offers, cheapest first: at most 2 per location and 6 in all.
// Only those of an architecture the server program can be installed on are
// offered: by default, those the build made the program for.
using Installable = bool (*)(std::string_view arch);
Result<std::vector<Option>> options(const HzCall& call, const std::string& token,
                                    Installable installable = hasServerDownload);

}  // namespace vd
