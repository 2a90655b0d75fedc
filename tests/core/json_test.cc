/*
 * Pins the exact text the JSON writer produces, and what the parser accepts, keeps and refuses.
 * Numbers and strings are first checked through plain formatting functions, then through Writer,
 * whose chained calls collect the output in text(). The parser tests turn text into a Value and
 * look at its kind, members, items and place, or at the error. Some tests join both sides by
 * writing parsed values or parsing written text.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace dazo::json {
namespace {

TEST(JsonNumbers, DoubleForms) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole values keep ".0", so they read back as Float and not as an integer. Exponents start at
  // both ends: 0.00001 is written out but 0.0000015 is 1.5e-6, and 9999999999999998 is written out
  // but 1e16 is 1e+16. JSON has no NaN or infinity, so both become null.
  const Case cases[] = {
      {12, "12.0"},
      {0.5, "0.5"},
      {0.25, "0.25"},
      {10, "10.0"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {0.00001, "0.00001"},
      {0.0000015, "1.5e-6"},
      {1e16, "1e+16"},
      {9999999999999998, "9999999999999998.0"},
      {-123.456, "-123.456"},
      {1.5e300, "1.5e+300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
}

TEST(JsonNumbers, FloatForms) {
  struct Case {
    float value;
    const char* text;
  };
  // The digits are the shortest that identify a float: widening 0.1f to double first would print
  // 0.10000000149011612. The exponent limits differ from those of double too, since 0.000001f
  // stays plain and 1e13f does not.
  const Case cases[] = {
      {0.0f, "0.0"},    {1.0f, "1.0"},           {0.5f, "0.5"},
      {0.1f, "0.1"},    {0.000001f, "0.000001"}, {0.0000001f, "1e-7"},
      {1e13f, "1e+13"}, {123456.0f, "123456.0"}, {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
}

TEST(JsonStrings, EscapesOnlyWhatMustBe) {
  // Control characters with a short escape use it, and 0x01 becomes a four-digit one. The slash
  // and 0x7f pass unchanged, because JSON does not require escaping them.
  EXPECT_EQ(quote("a\"b\\c\td\ne\x01/\x7f\b\f\r"), "\"a\\\"b\\\\c\\td\\ne\\u0001/\x7f\\b\\f\\r\"");
  EXPECT_EQ(quote("Встреча"), "\"Встреча\"");
  EXPECT_EQ(quote(std::string("\x1f", 1)), "\"\\u001f\"");
}

TEST(JsonWriter, CompactAndPretty) {
  // One builder feeds both styles, so the two results may differ in white space alone. It never
  // asks for commas or colons: the writer places them from the order of the calls.
  auto build = [](Writer& w) {
    w.begin_object()
        .key("id")
        .string("x")
        .key("audio")
        .begin_array()
        .end_array()
        .key("list")
        .begin_array()
        .unsigned_number(1)
        .begin_object()
        .key("k")
        .null()
        .end_object()
        .end_array()
        .key("empty")
        .begin_object()
        .end_object()
        .key("ok")
        .boolean(true)
        .end_object();
  };
  Writer compact;
  build(compact);
  EXPECT_EQ(compact.text(), R"({"id":"x","audio":[],"list":[1,{"k":null}],"empty":{},"ok":true})");
  Writer pretty(Style::Pretty);
  build(pretty);
  EXPECT_EQ(pretty.text(),
            "{\n"
            "  \"id\": \"x\",\n"
            "  \"audio\": [],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": null\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"ok\": true\n"
            "}");
}

TEST(JsonWriter, ByteOrderSortsEveryLevel) {
  auto v = parse(R"({"b":1,"a":{"z":true,"Z":false,"é":null,"y":[{"d":1,"c":2}]},"-":-5})");
  ASSERT_TRUE(v.ok()) << v.error();
  Writer w;
  // Keys compare by their bytes: "-" (0x2D) precedes the letters, "Z" (0x5A) precedes "y" (0x79),
  // and "é", which starts with 0xC3, comes last. Array items stay in place, and only the objects
  // inside them are sorted.
  w.value(*v, KeyOrder::ByteOrder);
  EXPECT_EQ(w.text(), R"({"-":-5,"a":{"Z":false,"y":[{"c":2,"d":1}],"z":true,"é":null},"b":1})");
  Writer as_given;
  as_given.value(*v);
  EXPECT_EQ(as_given.text(),
            R"({"b":1,"a":{"z":true,"Z":false,"é":null,"y":[{"d":1,"c":2}]},"-":-5})");
}

TEST(JsonReader, KeepsOrderDuplicatesAndNumberKinds) {
  auto v = parse(R"( {"a": 5, "a": 5.0, "b": -1, "c": 1e3, "d": 18446744073709551615,
                     "e": 18446744073709551616, "f": "т\u0001", "g": [true, null]} )");
  ASSERT_TRUE(v.ok()) << v.error();
  // Both "a" members count, which makes eight.
  ASSERT_EQ(v->members.size(), 8u);
  EXPECT_EQ(v->members[0].second.kind, Value::Kind::Unsigned);
  EXPECT_EQ(v->members[1].first, "a");
  EXPECT_EQ(v->members[1].second.kind, Value::Kind::Float);
  EXPECT_EQ(v->members[2].second.kind, Value::Kind::Negative);
  EXPECT_EQ(v->members[2].second.negative_number, -1);
  // 1e3 is a whole number, but its exponent makes it a Float.
  EXPECT_EQ(v->members[3].second.kind, Value::Kind::Float);
  // This is 2^64 - 1, the largest value that fits. The next member is one higher and becomes a
  // Float instead of an error.
  EXPECT_EQ(v->members[4].second.unsigned_number, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(v->members[5].second.kind, Value::Kind::Float);
  EXPECT_EQ(v->find("f")->string, "т\x01");
  EXPECT_EQ(v->find("g")->items.size(), 2u);
  // Of two equal keys find returns the first, here the integer 5 and not 5.0.
  EXPECT_EQ(v->find("a")->unsigned_number, 5u);
  EXPECT_EQ(v->find("missing"), nullptr);
}

TEST(JsonReader, RefusesWhatIsNotStrictJson) {
  // In order: empty input, content after the value, trailing commas, comments, a byte order mark,
  // invalid UTF-8, single quotes, NaN, a leading zero and a key without a value.
  const char* bad[] = {
      "",
      "{} {}",
      "{}x",
      "{\"a\":1,}",
      "[1,]",
      "// c\n{}",
      "{/*c*/}",
      "\xEF\xBB\xBF{}",
      "{\"a\":\"\xff\"}",
      "{'a':1}",
      "NaN",
      "[01]",
      "{\"a\"}",
  };
  for (const char* text : bad) EXPECT_FALSE(parse(text).ok()) << text;
  const char* good[] = {"{}\n", " \t\r\n[1]\n  ", "null", "\"x\"", "-0", "1.5e-3"};
  for (const char* text : good) EXPECT_TRUE(parse(text).ok()) << text;
}

TEST(JsonReader, NulIsNeverTheEnd) {
  using namespace std::string_literals;
  // The s suffix keeps the full length of each literal. As a plain C string, "{}\0" would end at
  // the NUL and look like a valid "{}".
  const std::string bad[] = {"{\"data\":{}}\0<html></html>"s, "{}\0"s, "[1,\n 2]\0"s, "\0"s,
                             "{\"a\":\"x\0y\"}"s};
  for (const std::string& text : bad) {
    auto r = parse(text);
    EXPECT_FALSE(r.ok()) << text;
  }
  EXPECT_EQ(parse("[1,\n 2]\0"s).error(),
            "parse error at line 2, column 4: a NUL byte is not JSON");
  // Escaped, it is text like any other.
  EXPECT_EQ(parse(R"("a\u0000b")").value().string, "a\0b"s);
}

TEST(JsonReader, KeepsPlacesOnlyWhenAsked) {
  auto kept = parse("{\"a\": [true,\n  {\"b\": \"тэкст\", \"c\": 15}]}", Places::Keep);
  ASSERT_TRUE(kept.ok()) << kept.error();
  const Value& array = *kept->find("a");
  EXPECT_EQ(place_of(*kept), " at line 1 column 1");
  EXPECT_EQ(place_of(array), " at line 1 column 7");
  // A container's place is its opening bracket, but a scalar's is its last character: true spans
  // columns 8 to 11. In the same way the string below is placed at its closing quote and 15 at its
  // 5.
  EXPECT_EQ(place_of(array.items[0]), " at line 1 column 11");
  const Value& inner = array.items[1];
  EXPECT_EQ(place_of(inner), " at line 2 column 3");
  EXPECT_EQ(place_of(*inner.find("b")), " at line 2 column 15");  // characters, not bytes
  EXPECT_EQ(place_of(*inner.find("c")), " at line 2 column 24");
  auto dropped = parse("{\"a\": 1}");
  // Without Places::Keep the result is empty, so a message can append it either way.
  EXPECT_EQ(place_of(*dropped->find("a")), "");
}

TEST(JsonReader, NestingLimit) {
  // Gives balanced arrays, so that depth is the only reason to refuse them: 127 levels pass and
  // 128 do not.
  auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  EXPECT_TRUE(parse(nested(127)).ok());
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "recursion limit exceeded");
  // Far deeper input fails the same way without exhausting the stack.
  EXPECT_FALSE(parse(nested(100000)).ok());
}

TEST(JsonReader, ErrorNamesThePlace) {
  auto r = parse("{\n  \"a\": tru\n}");
  ASSERT_FALSE(r.ok());
  // The position itself is not pinned here, only that the message names one.
  EXPECT_NE(r.error().find("at line "), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("json.exception"), std::string::npos) << r.error();
}

TEST(JsonReader, InvalidTypeWording) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Booleans and numbers stand in backticks, while a string is shown in its escaped JSON form. 5.0
  // keeps its fraction, which tells it from the integer 5.
  const Case cases[] = {
      {"null", "invalid type: null, expected a boolean"},
      {"true", "invalid type: boolean `true`, expected a boolean"},
      {"5", "invalid type: integer `5`, expected a boolean"},
      {"-2", "invalid type: integer `-2`, expected a boolean"},
      {"5.0", "invalid type: floating point `5.0`, expected a boolean"},
      {"\"a\\\"\"", "invalid type: string \"a\\\"\", expected a boolean"},
      {"[]", "invalid type: sequence, expected a boolean"},
      {"{}", "invalid type: map, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.json);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(invalid_type(*v, "a boolean"), c.message);
  }
}

TEST(JsonRoundTrip, TextSurvivesWriteAndRead) {
  // Mixes characters that must be escaped with Cyrillic, so a mismatch between escaping and
  // unescaping shows up as a changed string.
  const std::string text = "кавычка \" слеш \\ таб \t \x01 конец";
  Writer w;
  w.string(text);
  auto back = parse(w.text());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->string, text);
}

}  // namespace
}  // namespace dazo::json
