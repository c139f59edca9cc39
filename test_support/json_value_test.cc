// SPDX-License-Identifier: MIT
// The checker that the viewer's JSON is held to must itself refuse what
// RFC 8259 refuses, or a test that passes through it proves nothing.
#include "test_support/json_value.h"

#include <string>

#include "gtest/gtest.h"

namespace testsupport {
namespace {

// Runs ParseJson over texts it must accept and texts it must refuse, then checks the tree it
// builds from one nested object. The first two tests look only at the returned verdict, so the
// third alone covers what lands in JsonValue.
TEST(JsonValueTest, AcceptsValidText) {
  // The escaped pair d83d, de00 stands for one character: 0x10000 + (0x3d << 10) + 0x200 =
  // U+1F600, the same one the next text spells as raw bytes f0 9f 98 80.
  for (const std::string text :
       {"{}", " [1, -0, 2.5e+3, true, false, null] ", "{\"a\":{\"b\":[\"\\u00e9\\ud83d\\ude00\"]}}",
        "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\""}) {
    JsonValue value;
    std::string error;
    EXPECT_TRUE(ParseJson(text, &value, &error)) << text << ": " << error;
  }
}

TEST(JsonValueTest, RefusesInvalidText) {
  // Bytes c0 af are an overlong form of '/' (0x2f), and ed a0 80 encodes the surrogate U+D800,
  // which UTF-8 forbids just as JSON text here may not escape half a pair.
  for (const std::string text : {"",
                                 "{",
                                 "{\"a\":1,}",
                                 "[1,]",
                                 "[01]",
                                 "[1.]",
                                 "[-]",
                                 "{a:1}",
                                 "'a'",
                                 "\"a",
                                 "\"\x01\"",
                                 "\"\\x\"",
                                 "\"\\u12\"",
                                 "\"\xff\"",
                                 "\"\xc0\xaf\"",
                                 "\"\xed\xa0\x80\"",
                                 "\"\\udc00\"",
                                 "\"\\ud800\"",
                                 "{} {}",
                                 "[1 2]",
                                 "tru",
                                 "[+1]",
                                 "[0x10]",
                                 "nan"}) {
    JsonValue value;
    std::string error;
    EXPECT_FALSE(ParseJson(text, &value, &error)) << text;
  }
}

TEST(JsonValueTest, KeepsMembersInOrder) {
  JsonValue value;
  std::string error;
  // A fatal check, since the lines below index members and dereference what Find returns.
  ASSERT_TRUE(ParseJson("{\"b\":\"x\\u0041\",\"a\":[1,{\"c\":null}]}", &value, &error)) << error;
  ASSERT_EQ(2u, value.members.size());
  EXPECT_EQ("b", value.members[0].first);
  EXPECT_EQ("xA", value.Find("b")->text);
  // Numbers are compared as text, not as a converted value.
  EXPECT_EQ("1", value.Find("a")->items[0].number);
  EXPECT_EQ(JsonValue::Type::kNull, value.Find("a")->items[1].Find("c")->type);
  // "c" exists only inside the array under "a", so Find must not descend into nested values.
  EXPECT_EQ(nullptr, value.Find("c"));
}

}  // namespace
}  // namespace testsupport
