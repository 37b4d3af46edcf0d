#include "core/cloud/hetzner_api.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/base/release.h"
#include "core/base/test_seams.h"

namespace vd {

namespace {

const char kPublicApi[] = "https://api.hetzner.cloud/v1";
const char kUserAgent[] = "VelquinDrasso/" VD_CORE_VERSION " (" VD_PLATFORM "; +" VD_MAKER_SITE ")";

const char kNoOffer[] =
    "Hetzner bietet gerade keinen passenden Server an. Bitte später nochmal versuchen.";

struct CityRow {
  const char* location;
  const char* city;
};
const CityRow kCities[] = {
    {"nbg1", "Nürnberg"},
    {"fsn1", "Falkenstein"},
    {"hel1", "Helsinki"},
};

// What the transfer collected: the body up to the cap and the last status line.
struct Reply {
  std::string body;
  std::string statusLine;  // "500 Internal Server Error"
};

size_t onBody(char* p, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reply*>(user);
  size_t len = size * n;
  size_t room = kHzMaxReply - r->body.size();
  if (len > room) {
    // The rest stays unread: a short count ends the transfer, and what came
    // so far is judged as the reply.
    r->body.append(p, room);
    return room;
  }
  r->body.append(p, len);
  return len;
}

size_t onHeader(char* p, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reply*>(user);
  std::string_view line(p, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    size_t sp = line.find(' ');
    r->statusLine =
        sp == std::string_view::npos ? std::string() : std::string(trimSpace(line.substr(sp + 1)));
  }
  return size * n;
}

// HTTP/2 carries no reason phrase; the usual one stands in.
const char* reasonPhrase(long status) {
  static const std::map<long, const char*> kPhrases = {
      {300, "Multiple Choices"},    {301, "Moved Permanently"},     {302, "Found"},
      {303, "See Other"},           {307, "Temporary Redirect"},    {308, "Permanent Redirect"},
      {400, "Bad Request"},         {401, "Unauthorized"},          {403, "Forbidden"},
      {404, "Not Found"},           {405, "Method Not Allowed"},    {409, "Conflict"},
      {412, "Precondition Failed"}, {422, "Unprocessable Entity"},  {423, "Locked"},
      {429, "Too Many Requests"},   {500, "Internal Server Error"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
  };
  auto it = kPhrases.find(status);
  return it == kPhrases.end() ? "" : it->second;
}

std::string statusText(long status, const std::string& line) {
  std::string code = std::to_string(status);
  if (line.size() > code.size() && line.rfind(code + " ", 0) == 0) return line;
  std::string phrase = reasonPhrase(status);
  return phrase.empty() ? code : code + " " + phrase;
}

// A token goes into a header line: anything but visible ASCII could split or
// bend that line.
bool sendableToken(std::string_view t) {
  return std::all_of(t.begin(), t.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

HzResult decodeReply(const std::string& body, Json* reply) {
  Json j;
  try {
    j = Json::parse(body);
  } catch (const Json::exception& e) {
    return {errOther(e.what()), 0};
  }
  if (!j.is_object()) return {errOther(kHzOddReply), 0};
  *reply = std::move(j);
  return {};
}

HzResult failure(long status, const Reply& r) {
  if (status == 401 || status == 403) return {errOther(kHzBadToken), status};
  std::string message;
  Json j = jParse(r.body);
  if (const Json* e = jObj(j, "error")) message = jStr(*e, "message");
  if (message.empty()) message = statusText(status, r.statusLine);
  return {errOther("Hetzner meldet Fehler " + std::to_string(status) + ": " + message), status};
}

double finiteOr0(double d) { return std::isfinite(d) ? d : 0; }

double gross(const Json& price, const char* key) {
  const Json* o = jObj(price, key);
  return o ? parsePrice(jField(*o, "gross")) : 0;
}

}  // namespace

void hetznerInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const std::string& apiBase() {
  static const std::string kPublic = kPublicApi;
  const std::string& api = testSeams().cloudApi;
  return api.empty() ? kPublic : api;
}

HzResult hz(const std::string& token, const std::string& method, const std::string& path,
            const JValue* body, Json* reply, Clock::duration timeout) {
  std::string tok(trimSpace(token));
  if (!sendableToken(tok)) return {errOther(kHzBadToken), 0};

  std::string payload;
  if (body) {
    auto text = jsonEncode(*body);
    if (!text) return {errOther("Anfrage konnte nicht kodiert werden"), 0};
    payload = std::move(*text);
  }

  CURL* h = curl_easy_init();
  if (!h) return {errOther("curl_easy_init fehlgeschlagen"), 0};
  std::string auth = "Authorization: Bearer " + tok;
  secureZero(tok.data(), tok.size());
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  std::string url = apiBase() + path;
  Reply r;
  long ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The bearer token must never travel to another address.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms > 0 ? ms : 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (body || method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  secureZero(auth.data(), auth.size());

  if (status == 0) {
    // An address the client cannot use is reported as the client says it.
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
      return {errOther(curl_easy_strerror(rc)), 0};
    return {errOther(kHzNoConnection), 0};
  }
  // A reply cut short (by the cap or a read error) counts with what came.
  if (status >= 300) return failure(status, r);
  if (!reply) return {};
  return decodeReply(r.body, reply);
}

const char* cityOf(std::string_view location) {
  for (const auto& row : kCities)
    if (location == row.location) return row.city;
  return nullptr;
}

JValue Option::toJson() const {
  JValue r = JValue::record();
  r.set("type", Type);
  r.set("location", Location);
  r.set("city", City);
  r.set("cores", Cores);
  r.set("memory", Memory);
  r.set("traffic_tb", TrafficTB);
  r.set("total", Total);
  r.set("hourly", Hourly);
  r.set("arch", Arch);
  return r;
}

double parsePrice(const Json* v) {
  if (!v) return 0;
  if (v->is_number()) return finiteOr0(v->get<double>());
  if (!v->is_string()) return 0;
  const std::string& s = v->get_ref<const std::string&>();
  double d = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), d);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return 0;
  return finiteOr0(d);
}

Result<std::vector<Option>> options(const HzCall& call, const std::string& token,
                                    Installable installable) {
  Json types;
  if (HzResult r = call(token, "GET", "/server_types?per_page=50", nullptr, &types))
    return {{}, r.err};

  // IPv4 prices per location; without the pricing call they count as 0.
  std::map<std::string, std::pair<double, double>> ipv4;  // monthly, hourly
  Json pricing;
  if (!call(token, "GET", "/pricing", nullptr, &pricing)) {
    const Json* p = jObj(pricing, "pricing");
    const Json* ips = p ? jArr(*p, "primary_ips") : nullptr;
    for (const Json& ip : ips ? *ips : Json::array()) {
      if (jStr(ip, "type") != "ipv4") continue;
      const Json* prices = jArr(ip, "prices");
      for (const Json& pr : prices ? *prices : Json::array())
        ipv4[jStr(pr, "location")] = {gross(pr, "price_monthly"), gross(pr, "price_hourly")};
    }
  }

  std::vector<Option> cands;
  const Json* list = jArr(types, "server_types");
  for (const Json& t : list ? *list : Json::array()) {
    const Json* dep = jField(t, "deprecation");
    int64_t cores = jInt(t, "cores").value_or(0);
    double memory = finiteOr0(jNum(t, "memory").value_or(0));
    if (jBool(t, "deprecated") || (dep && !dep->is_null()) || jStr(t, "cpu_type") != "shared" ||
        cores < 2 || memory > 8)
      continue;
    std::string arch = jStr(t, "architecture") == "arm" ? "arm64" : "amd64";
    if (!installable(arch)) continue;
    const Json* prices = jArr(t, "prices");
    for (const Json& pr : prices ? *prices : Json::array()) {
      std::string loc = jStr(pr, "location");
      const char* city = cityOf(loc);
      if (!city) continue;
      auto ip = ipv4.count(loc) ? ipv4[loc] : std::pair<double, double>(0, 0);
      Option o;
      o.Type = jStr(t, "name");
      o.Location = loc;
      o.City = city;
      o.Cores = cores;
      o.Memory = memory;
      // The provider's "20 TB" are 20 × 2^40 bytes; its price list counts
      // in those units.
      o.TrafficTB = finiteOr0(jNum(pr, "included_traffic").value_or(0) / 0x1p40);
      o.Total = finiteOr0(gross(pr, "price_monthly") + ip.first);
      o.Hourly = finiteOr0(gross(pr, "price_hourly") + ip.second);
      o.Arch = arch;
      cands.push_back(std::move(o));
    }
  }

  std::stable_sort(cands.begin(), cands.end(), [](const Option& a, const Option& b) {
    if (a.Total != b.Total) return a.Total < b.Total;
    return a.Location < b.Location;
  });
  std::vector<Option> out;
  std::map<std::string, int> perLocation;
  for (auto& o : cands) {
    if (out.size() >= 6 || perLocation[o.Location] >= 2) continue;
    perLocation[o.Location]++;
    out.push_back(std::move(o));
  }
  if (out.empty()) return {{}, errOther(kNoOffer)};
  return {std::move(out), Error()};
}

}  // namespace vd
