// SPDX-License-Identifier: MIT
#ifndef TEST_SUPPORT_JSON_VALUE_H_
#define TEST_SUPPORT_JSON_VALUE_H_

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A JSON value, parsed strictly by RFC 8259: UTF-8 text, no trailing commas,
// no leading zeros, only the escapes it names, nothing after the value but
// white space.
struct JsonValue {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  std::string number;  // the number's text, exactly as written
  std::string text;    // a string's value, in UTF-8
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  // The member called name, or null when there is none.
  const JsonValue* Find(const std::string& name) const;
};

// Parses text into *value; on failure returns false and says where in *error.
bool ParseJson(const std::string& text, JsonValue* value, std::string* error);

}  // namespace testsupport

#endif  // TEST_SUPPORT_JSON_VALUE_H_
