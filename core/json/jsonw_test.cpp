/*
 * Tests for the JSON writer. Each case builds a JValue, encodes it with jsonEncode or
 * jsonEncodeIndent, and compares the exact text. The cases cover number formatting, a non-finite
 * double dropping the whole document, string escaping and UTF-8 repair, map key order against
 * record order, the indented layout, and conversion from parsed Json.
 */
#include "core/json/jsonw.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vd {
namespace {

// A dropped encoding becomes a marker text, so a failing case prints it instead of throwing from
// value().
std::string enc(const JValue& v) { return jsonEncode(v).value_or("<dropped>"); }

TEST(JsonWriterTest, Numbers) {
  // These cases pin the boundaries. 9007199254740993 is 2^53 + 1, which no double holds exactly,
  // so 64-bit integers must be written as integers. Doubles stay plain up to 1e20 and switch to
  // exponent form at 1e21. On the small side, 0.000001 stays plain while 1.5e-7 does not.
  const std::pair<JValue, std::string> cases[] = {
      {JValue(0), "0"},
      {JValue(-17), "-17"},
      {JValue(int64_t{9007199254740993}), "9007199254740993"},
      {JValue(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {JValue(5.0), "5"},
      {JValue(-0.0), "-0"},
      {JValue(0.1), "0.1"},
      {JValue(12.345), "12.345"},
      {JValue(1.0 / 3.0), "0.3333333333333333"},
      {JValue(4.51), "4.51"},
      {JValue(1e20), "100000000000000000000"},
      {JValue(1e21), "1e+21"},
      {JValue(1.5e-7), "1.5e-7"},
      {JValue(0.000001), "0.000001"},
      {JValue(123456789.125), "123456789.125"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(enc(v), want);
}

// The NaN sits in an array inside a map, yet the whole encoding fails rather than only that entry.
// Both the compact and the indented encoder behave this way.
TEST(JsonWriterTest, NonFiniteDropsTheWhole) {
  JValue m = JValue::map();
  m.set("ok", 1);
  JValue inner = JValue::array();
  inner.push(std::nan(""));
  m.set("x", std::move(inner));
  EXPECT_FALSE(jsonEncode(m).has_value());
  EXPECT_FALSE(jsonEncode(JValue(std::numeric_limits<double>::infinity())).has_value());
  EXPECT_FALSE(jsonEncodeIndent(JValue(-std::numeric_limits<double>::infinity())).has_value());
}

TEST(JsonWriterTest, StringEscapes) {
  // The NUL case needs an explicit length of 5 because the literal would otherwise end at the NUL.
  // For invalid UTF-8, the expectations show one U+FFFD per byte for the encoded surrogate and the
  // overlong form, but a single one for the cut lead byte.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"<b>&amp;", "\"\\u003cb\\u003e\\u0026amp;\""},
      {"line\nnext\r\ttab", "\"line\\nnext\\r\\ttab\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"Prüfung · ü", "\"Prüfung · ü\""},
      {"\xe2\x80\xa8 \xe2\x80\xa9", "\"\\u2028 \\u2029\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      // Invalid UTF-8: a lone continuation byte, a cut sequence, an encoded
      // surrogate and an overlong form each become U+FFFD.
      {"a\x80z", "\"a\\ufffdz\""},
      {"\xc3", "\"\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(enc(JValue(in)), want) << in;
}

// Bytes compare unsigned, so "Z" (0x5a) precedes every lowercase key and the key starting with
// 0xc3 comes last. Setting "drasso" twice leaves one entry with the later value. The record under
// "row" keeps insertion order.
TEST(JsonWriterTest, MapsSortByBytesRecordsKeepOrder) {
  JValue m = JValue::map();
  m.set("version", "1.0.0");
  m.set("drasso", true);
  m.set("ev", "state");
  m.set("Z", 1);
  m.set("\xc3\xa4", 2);    // a byte above 0x7f sorts after ASCII
  m.set("drasso", false);  // replaced, not added
  JValue rec = JValue::record();
  rec.set("name", "eth0");
  rec.set("label", "LAN-Kabel");
  rec.set("down", 1.5);
  m.set("row", std::move(rec));
  EXPECT_EQ(enc(m),
            "{\"Z\":1,\"drasso\":false,\"ev\":\"state\",\"row\":{\"name\":\"eth0\",\"label\":"
            "\"LAN-Kabel\",\"down\":1.5},\"version\":\"1.0.0\",\"\xc3\xa4\":2}");
}

// Each level indents by two spaces, and keys are followed by ": ". Empty containers stay on one
// line. The map inside the record is sorted, so "a" precedes "b" even though "b" was set first.
TEST(JsonWriterTest, IndentedForm) {
  JValue r = JValue::record();
  r.set("drasso", false);
  r.set("off", JValue::map());
  JValue list = JValue::array();
  list.push(1);
  list.push(JValue::array());
  r.set("list", std::move(list));
  JValue inner = JValue::map();
  inner.set("b", nullptr);
  inner.set("a", "x");
  r.set("m", std::move(inner));
  EXPECT_EQ(jsonEncodeIndent(r).value(),
            "{\n"
            "  \"drasso\": false,\n"
            "  \"off\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    []\n"
            "  ],\n"
            "  \"m\": {\n"
            "    \"a\": \"x\",\n"
            "    \"b\": null\n"
            "  }\n"
            "}");
}

// fromJson turns objects into maps, so keys come out sorted at every level while array order is
// kept.
TEST(JsonWriterTest, FromParsedJson) {
  Json j = jParse(R"({"b":[1,-2,2.5,"x",null,true],"a":{"z":1,"y":{}}})");
  EXPECT_EQ(enc(fromJson(j)), R"({"a":{"y":{},"z":1},"b":[1,-2,2.5,"x",null,true]})");
}

}  // namespace
}  // namespace vd
