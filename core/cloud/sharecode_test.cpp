/*
 * Checks the share-code format and the import and export commands. A table runs each accepted and
 * rejected form through decodeCode and compares the port or the exact user message. The import
 * tests use a fresh core state with an injected probe, so no network is needed. They then read
 * back the emitted events, the in-memory server and the config file.
 */
#include "core/cloud/sharecode.h"

#include <mutex>

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/cloud/hetzner_testing.h"
#include "support/sandbox.h"

namespace vd {
namespace {

// Key and pin are 64 hex digits each, the form that isHex64 in the decoder requires.
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kPin = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
// These copy the decoder's messages; the tests compare the text exactly, so a change there must be
// made here too.
const char kIncomplete[] = "Dieser Drasso-Code ist unvollständig. Bitte komplett kopieren.";
const char kNoPrefix[] = "Ein Drasso-Code fängt mit VD1- an.";

// Builds a code from raw JSON text, so a test can choose the alphabet and padding and can feed
// records that encodeCode would never write.
std::string code(const std::string& json, bool urlSafe = true, bool pad = false) {
  return "VD1-" + base64Encode(toBytes(json), urlSafe, pad);
}

// port is spliced in after the host member: record(",\"p\":22") gives a record with port 22, and
// record("") gives one with no port.
std::string record(const std::string& port) {
  return "{\"h\":\"vd.example.net\"" + port + ",\"k\":\"" + kKey + "\",\"c\":\"" + kPin + "\"}";
}

TEST(ShareCodeTest, EncodeIsStableAndDecodesBack) {
  Server s;
  s.Host = "203.0.113.7";
  s.Port = 8443;
  s.Key = kKey;
  s.Pin = kPin;
  std::string c = encodeCode(s);
  // Encoding the same server twice must give the same text.
  EXPECT_EQ(c, encodeCode(s));
  EXPECT_EQ(c.rfind("VD1-", 0), 0u);
  // URL-safe and unpadded, so none of '=', '+' or '/' may appear.
  EXPECT_EQ(c.find_first_of("=+/"), std::string::npos);
  auto raw = base64Decode(c.substr(4), true, false);
  ASSERT_TRUE(raw);
  // The members come out in the order h, p, k, c, with the port written as a number.
  EXPECT_EQ(toString(*raw),
            "{\"h\":\"203.0.113.7\",\"p\":8443,\"k\":\"" + kKey + "\",\"c\":\"" + kPin + "\"}");
  auto [back, err] = decodeCode(c);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(back->Host, s.Host);
  EXPECT_EQ(back->Port, s.Port);
  EXPECT_EQ(back->Key, s.Key);
  EXPECT_EQ(back->Pin, s.Pin);
  EXPECT_FALSE(back->Hetzner);
}

TEST(ShareCodeTest, Decode) {
  // "?>" in a member of no meaning makes the two alphabets differ ("Pz4" as
  // "+" / "/").
  std::string odd =
      "{\"x\":\"a?>?>?\",\"h\":\"vd\",\"p\":1,\"k\":\"" + kKey + "\",\"c\":\"" + kPin + "\"}";
  std::string std64 = code(odd, false);
  // Guards the two standard-alphabet cases: without a '+' or '/' in the code, the URL-safe decode
  // alone would handle them and the fallback would go untested.
  ASSERT_NE(std64.find_first_of("+/"), std::string::npos);
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: valid
    int64_t port;
  };
  // Each case has a name, the expected error text (empty if the input must decode) and the
  // expected port, which is not checked for failing cases. "port 0" and "no port" both end at 443,
  // "cut" keeps only the first 60 characters, and "host too long" is one character over the 253
  // limit.
  const std::vector<Case> cases = {
      {"plain", code(record(",\"p\":2222")), "", 2222},
      {"white space around", " \n\t" + code(record(",\"p\":2222")) + " \r\n", "", 2222},
      {"padding", code(record(",\"p\":22"), true, true), "", 22},
      {"standard alphabet", std64, "", 1},
      {"standard alphabet padded", code(odd, false, true), "", 1},
      {"port 0", code(record(",\"p\":0")), "", 443},
      {"no port", code(record("")), "", 443},
      {"null port", code(record(",\"p\":null")), "", 443},
      {"port 65535", code(record(",\"p\":65535")), "", 65535},
      {"IPv4 host", code("{\"h\":\"198.51.100.7\",\"k\":\"" + kKey + "\",\"c\":\"" + kPin + "\"}"),
       "", 443},
      {"IPv6 host", code("{\"h\":\"2001:db8::7\",\"k\":\"" + kKey + "\",\"c\":\"" + kPin + "\"}"),
       "", 443},
      {"unknown members",
       code("{\"x\":[1],\"h\":\"h\",\"k\":\"" + kKey + "\",\"c\":\"" + kPin + "\"}"), "", 443},
      {"port 70000", code(record(",\"p\":70000")), kIncomplete, 0},
      {"negative port", code(record(",\"p\":-1")), kIncomplete, 0},
      {"port as text", code(record(",\"p\":\"443\"")), kIncomplete, 0},
      {"port with a fraction", code(record(",\"p\":443.5")), kIncomplete, 0},
      {"prefix alone", "VD1-", kIncomplete, 0},
      {"cut", code(record(",\"p\":2222")).substr(0, 60), kIncomplete, 0},
      {"not base64", "VD1-%%%%", kIncomplete, 0},
      {"not JSON", code("hello"), kIncomplete, 0},
      {"JSON array", code("[1,2]"), kIncomplete, 0},
      {"empty host", code("{\"h\":\"\",\"k\":\"" + kKey + "\",\"c\":\"" + kPin + "\"}"),
       kIncomplete, 0},
      {"short key", code("{\"h\":\"h\",\"k\":\"abc\",\"c\":\"" + kPin + "\"}"), kIncomplete, 0},
      {"long pin", code("{\"h\":\"h\",\"k\":\"" + kKey + "\",\"c\":\"" + kPin + "0\"}"),
       kIncomplete, 0},
      {"host as number", code("{\"h\":5,\"k\":\"" + kKey + "\",\"c\":\"" + kPin + "\"}"),
       kIncomplete, 0},
      // What the probe would only find out later, as a key error.
      {"key of 64 non-hex digits",
       code("{\"h\":\"h\",\"k\":\"" + std::string(64, 'z') + "\",\"c\":\"" + kPin + "\"}"),
       kIncomplete, 0},
      {"pin of 64 non-hex digits",
       code("{\"h\":\"h\",\"k\":\"" + kKey + "\",\"c\":\"" + std::string(63, 'f') + "g\"}"),
       kIncomplete, 0},
      {"host with a blank", code("{\"h\":\"a b\",\"k\":\"" + kKey + "\",\"c\":\"" + kPin + "\"}"),
       kIncomplete, 0},
      {"host with a line break",
       code("{\"h\":\"a\\nb\",\"k\":\"" + kKey + "\",\"c\":\"" + kPin + "\"}"), kIncomplete, 0},
      {"host with a path",
       code("{\"h\":\"a.example/x\",\"k\":\"" + kKey + "\",\"c\":\"" + kPin + "\"}"), kIncomplete,
       0},
      {"host with a port",
       code("{\"h\":\"a.example:443\",\"k\":\"" + kKey + "\",\"c\":\"" + kPin + "\"}"), kIncomplete,
       0},
      {"host too long",
       code("{\"h\":\"" + std::string(254, 'a') + "\",\"k\":\"" + kKey + "\",\"c\":\"" + kPin +
            "\"}"),
       kIncomplete, 0},
      {"no prefix", record(""), kNoPrefix, 0},
      {"lower-case prefix", "vd1-" + code(record("")).substr(4), kNoPrefix, 0},
      {"too short", "VD1", kNoPrefix, 0},
      {"empty", "", kNoPrefix, 0},
  };
  // A decoded server must also carry the key and pin unchanged, and a failure must return a null
  // server together with its message.
  for (const auto& c : cases) {
    auto [s, err] = decodeCode(c.text);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << c.what << ": " << err.message();
      EXPECT_EQ(s->Port, c.port) << c.what;
      EXPECT_EQ(s->Key, kKey) << c.what;
      EXPECT_EQ(s->Pin, kPin) << c.what;
    } else {
      EXPECT_EQ(err.message(), c.error) << c.what;
      EXPECT_EQ(s, nullptr) << c.what;
    }
  }
}

using ImportTest = testing::CoreStateTest;

TEST_F(ImportTest, ProbeFirstThenStore) {
  // The old server has a Hetzner record, so the test can show that a failed import leaves this
  // very pointer in place.
  auto old = std::make_shared<Server>();
  old->Host = "198.51.100.1";
  old->Port = 443;
  old->Key = kKey;
  old->Pin = kPin;
  old->Hetzner = HzInfo();
  setServer(old);

  std::vector<std::string> probed;
  // Logs host, port and timeout in whole seconds on each call and then refuses; the expected 12 is
  // the decoder's probe timeout.
  auto refuse = [&](const Server& s, Clock::duration t) {
    probed.push_back(s.Host + ":" + std::to_string(s.Port) + " " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t).count()));
    return errOther("Der Velquin-Drasso-Server kennt diesen Schlüssel nicht.");
  };
  importCode(engine(), code(record(",\"p\":2222")), refuse);
  EXPECT_EQ(probed, std::vector<std::string>{"vd.example.net:2222 12"});
  EXPECT_EQ(events(), (std::vector<Json>{{{"ev", "import"},
                                          {"ok", false},
                                          {"msg",
                                           "Der Server antwortet nicht: Der Velquin-Drasso-"
                                           "Server kennt diesen Schlüssel nicht."}}}));
  // A failed probe changes neither memory nor disk, so no config.json exists yet.
  EXPECT_EQ(server(), old);
  EXPECT_FALSE(pathExists(dataFile("config.json")));

  // A bad code fails in decoding, before any probe, so probed still holds one entry and the last
  // event carries kIncomplete.
  importCode(engine(), "VD1-", refuse);  // never probed
  EXPECT_EQ(probed.size(), 1u);
  EXPECT_EQ(events().back()["msg"], kIncomplete);

  importCode(engine(), code(record(",\"p\":2222")),
             [](const Server&, Clock::duration) { return Error(); });
  auto ev = events();
  // Two failed imports come first, then the successful import event, then a state event.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[2], (Json{{"ev", "import"}, {"ok", true}}));
  EXPECT_EQ(ev[3]["ev"], "state");
  // The state event shows only the host and port of the server, not the key or pin.
  EXPECT_EQ(ev[3]["server"], (Json{{"host", "vd.example.net"}, {"port", 2222}}));
  ASSERT_TRUE(server());
  // The stored server is the newly decoded one, so the old Hetzner record is gone.
  EXPECT_FALSE(server()->Hetzner);
  EXPECT_EQ(server()->Key, kKey);
  // A successful import writes to disk, unlike the failed one above.
  Json file = Json::parse(*readFile(dataFile("config.json")));
  EXPECT_EQ(file["server"]["host"], "vd.example.net");

  // Export gives the code back.
  exportCode(st());
  // The last event is the "code" event from exportCode, decoded here to check the round trip.
  ev = events();
  auto [s, err] = decodeCode(ev.back()["code"].get<std::string>());
  ASSERT_FALSE(err);
  EXPECT_EQ(s->Host, "vd.example.net");
  EXPECT_EQ(s->Port, 2222);
  EXPECT_EQ(s->Key, kKey);
  EXPECT_EQ(s->Pin, kPin);
}

TEST_F(ImportTest, ExportWithoutServer) {
  // With no configured server, export sends a single toast and no code.
  exportCode(st());
  EXPECT_EQ(events(),
            (std::vector<Json>{{{"ev", "toast"}, {"msg", "Noch kein Server eingerichtet."}}}));
}

}  // namespace
}  // namespace vd
