// SPDX-License-Identifier: MIT
#include "json_value.h"

#include <cstdlib>

namespace vorntest {
namespace {

// Parses a JSON text by recursive descent into a tree of JsonValue and lets callers look up
// members by name. ParseJson starts Value on the root; Value picks a reader from the first
// character, and Object and Array call it again for what they hold. They all share one position,
// which only moves forward, so once Value returns false the partly filled result is useless and
// ParseJson drops it.
class Reader {
public:
    explicit Reader(const std::string& text) : text_(text) {}

    // The root has depth 0 and each nested value one more; a value at depth 65 is refused, which
    // bounds the recursion. The caller must pass a fresh JsonValue, since the branches set only
    // what differs from its defaults.
    bool Value(JsonValue& value, int depth = 0) {
        if (depth > 64) return false;
        Blank();
        if (pos_ >= text_.size()) return false;
        const char c = text_[pos_];
        if (c == '{') return Object(value, depth);
        if (c == '[') return Array(value, depth);
        if (c == '"') {
            value.kind = JsonValue::Kind::String;
            return String(value.text);
        }
        if (Word("true")) return value.kind = JsonValue::Kind::Bool, value.boolean = true, true;
        // The flag is left at its default of false; the comma expression then returns its last
        // operand, true.
        if (Word("false")) return value.kind = JsonValue::Kind::Bool, true;
        if (Word("null")) return value.kind = JsonValue::Kind::Null, true;
        return Number(value);
    }
    bool AtEnd() {
        Blank();
        return pos_ == text_.size();
    }

private:
    void Blank() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\t' || text_[pos_] == '\r'))
            ++pos_;
    }
    bool Take(char c) {
        Blank();
        if (pos_ < text_.size() && text_[pos_] == c) return ++pos_, true;
        return false;
    }
    // Unlike Take, this skips no white space, so it can also match the second half of a surrogate
    // pair inside a string.
    bool Word(const std::string& word) {
        if (text_.compare(pos_, word.size(), word) != 0) return false;
        pos_ += word.size();
        return true;
    }
    bool Object(JsonValue& value, int depth) {
        value.kind = JsonValue::Kind::Object;
        ++pos_;
        if (Take('}')) return true;
        do {
            Blank();
            std::string name;
            JsonValue member;
            // String steps over one character without looking at it, so the quote has to be
            // checked first. After a comma another name is required, so {"a":1,} fails here.
            if (pos_ >= text_.size() || text_[pos_] != '"' || !String(name) || !Take(':') || !Value(member, depth + 1))
                return false;
            // Duplicate names are all kept, in text order.
            value.members.emplace_back(std::move(name), std::move(member));
        } while (Take(','));
        return Take('}');
    }
    bool Array(JsonValue& value, int depth) {
        value.kind = JsonValue::Kind::Array;
        ++pos_;
        if (Take(']')) return true;
        do {
            JsonValue item;
            if (!Value(item, depth + 1)) return false;
            value.items.push_back(std::move(item));
        } while (Take(','));
        return Take(']');
    }
    bool Number(JsonValue& value) {
        const size_t start = pos_;
        if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
        const size_t digits = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        // At least one digit is required, and a leading zero must stand alone: 0 and -0 pass,
        // while 01 and a lone minus are refused.
        if (pos_ == digits || (text_[digits] == '0' && pos_ - digits > 1)) return false;
        value.kind = JsonValue::Kind::Number;
        value.number = std::strtod(text_.substr(start, pos_ - start).c_str(), nullptr);
        return true;
    }
    bool Hex4(unsigned& unit) {
        if (pos_ + 4 > text_.size()) return false;
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            unit <<= 4;
            if (c >= '0' && c <= '9') unit |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') unit |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') unit |= static_cast<unsigned>(c - 'A' + 10);
            else return false;
        }
        return true;
    }
    // Splits a code point into six-bit groups behind a length-marking first byte: 0xE9 becomes C3
    // A9.
    static void Utf8(unsigned cp, std::string& out) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    bool String(std::string& out) {
        ++pos_;  // the opening quote
        while (pos_ < text_.size()) {
            // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, don't turn negative
            // and fail the control character test below.
            const auto c = static_cast<unsigned char>(text_[pos_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;  // control characters must be escaped
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (pos_ >= text_.size()) return false;
            const char e = text_[pos_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned unit = 0;
                if (!Hex4(unit)) return false;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    unsigned low = 0;
                    if (!Word("\\u") || !Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    return false;
                }
                Utf8(unit, out);
                break;
            }
            default: return false;
            }
        }
        return false;
    }

    // A reference, so the text must outlive the Reader.
    const std::string& text_;
    size_t pos_ = 0;
};

}  // namespace

const JsonValue& JsonValue::operator[](const std::string& name) const {
    // One shared null value serves every miss, so chained lookups such as v["a"]["b"] stay valid
    // when "a" is absent or v is not an object. With duplicate names the first one wins.
    static const JsonValue none;
    for (const auto& [key, value] : members) {
        if (key == name) return value;
    }
    return none;
}

std::vector<std::string> JsonValue::Names() const {
    std::vector<std::string> names;
    for (const auto& member : members) names.push_back(member.first);
    return names;
}

std::optional<JsonValue> ParseJson(const std::string& text) {
    Reader reader(text);
    JsonValue value;
    // AtEnd refuses anything but white space after the value, so "1 2" yields nothing.
    if (!reader.Value(value) || !reader.AtEnd()) return std::nullopt;
    return value;
}

}  // namespace vorntest
