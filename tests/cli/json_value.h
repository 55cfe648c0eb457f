/* SPDX-License-Identifier: MIT */
// A small, strict JSON reader for the tests: the command line's --json output must parse as a
// whole, and its fields are then checked by name.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorntest {

struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string text;                                        // a string, decoded to UTF-8
    std::vector<JsonValue> items;                            // an array
    std::vector<std::pair<std::string, JsonValue>> members;  // an object, in order

    // The member of that name; a null value when there is none.
    const JsonValue& operator[](const std::string& name) const;
    std::vector<std::string> Names() const;
};

// The whole text as one JSON value (white space around it allowed); nothing when it is not.
std::optional<JsonValue> ParseJson(const std::string& text);

}  // namespace vorntest
