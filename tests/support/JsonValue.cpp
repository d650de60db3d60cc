// The strict JSON reader of the tests.
#include "support/JsonValue.h"

#include <cstdlib>
#include <stdexcept>

namespace TestSupport {

namespace {

// Parses JSON by recursive descent over one string with a single cursor, `at_`, and looks values
// up in the resulting tree. parseJson() runs a Reader whose document() takes one value and then
// accepts nothing but blanks; parseValue() picks a branch by the first character and calls itself
// for nested values. Each step leaves the cursor just past what it took, which the next step
// relies on. A fault throws from wherever it is found, so the caller gets a whole tree or none.
// The lookups scan linearly and throw when nothing matches.
class Reader {
public:
    explicit Reader(const std::string& text) : text_(text) {}

    JsonValue document() {
        JsonValue value = parseValue(0);
        skipBlanks();
        if (at_ != text_.size())
            fail("text after the document");
        return value;
    }

private:
    // Reports the cursor as it stands, which may be past the start of the bad token: for "tru" the
    // offset is 3. Being [[noreturn]], it lets callers go on without a return of their own.
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(at_));
    }

    void skipBlanks() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }

    // Gives 0 at the end, so callers can compare without a bounds check. A NUL byte in the text
    // looks the same, which is why document() and parseString() test `at_` against the size
    // instead.
    unsigned char peek() const {
        return at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : 0;
    }

    // Moves the cursor along with the word, so a mismatch is reported at the differing character.
    // What follows the word is left to the caller: in "truex" the x fails as text after the
    // document.
    void expect(const char* word) {
        for (const char* c = word; *c; ++c, ++at_)
            if (at_ >= text_.size() || text_[at_] != *c)
                fail(std::string("expected ") + word);
    }

    JsonValue parseValue(int depth) {
        // Bounds the recursion, and with it the stack. The document is depth 0, so 201 nested
        // arrays pass if the innermost is empty, and a value inside that one fails.
        if (depth > 200)
            fail("nesting too deep");
        skipBlanks();
        JsonValue value;
        const unsigned char c = peek();
        if (c == '{') {
            value.type = JsonValue::Type::Object;
            ++at_;
            skipBlanks();
            // The empty object is settled before the loop, because inside it a name must follow:
            // that is how a trailing comma, as in {"a":1,}, is refused.
            if (peek() == '}') {
                ++at_;
                return value;
            }
            for (;;) {
                skipBlanks();
                if (peek() != '"')
                    fail("expected a member name");
                std::string name = parseString();
                skipBlanks();
                if (peek() != ':')
                    fail("expected ':'");
                ++at_;
                // Duplicate names are kept in order. For {"a":1,"a":2} size() is 2 and a lookup of
                // "a" finds the 1.
                value.members.emplace_back(name, parseValue(depth + 1));
                skipBlanks();
                if (peek() == ',') {
                    ++at_;
                    continue;
                }
                if (peek() != '}')
                    fail("expected ',' or '}'");
                ++at_;
                return value;
            }
        }
        if (c == '[') {
            value.type = JsonValue::Type::Array;
            ++at_;
            skipBlanks();
            if (peek() == ']') {
                ++at_;
                return value;
            }
            for (;;) {
                // After a comma a value is required: in [1,] the ']' reaches parseNumber(), which
                // fails with "expected a value".
                value.items.push_back(parseValue(depth + 1));
                skipBlanks();
                if (peek() == ',') {
                    ++at_;
                    continue;
                }
                if (peek() != ']')
                    fail("expected ',' or ']'");
                ++at_;
                return value;
            }
        }
        if (c == '"') {
            value.type = JsonValue::Type::String;
            value.string = parseString();
            return value;
        }
        if (c == 't' || c == 'f') {
            value.type = JsonValue::Type::Bool;
            value.boolean = c == 't';
            expect(c == 't' ? "true" : "false");
            return value;
        }
        // `value` starts out as Null, so checking the word is enough.
        if (c == 'n') {
            expect("null");
            return value;
        }
        // Whatever matched no branch lands here, the end of the text included; parseNumber() then
        // refuses it.
        value.type = JsonValue::Type::Number;
        value.number = parseNumber();
        return value;
    }

    // Walks the JSON grammar with the cursor first and converts afterwards, because strtod alone
    // would also take forms such as "inf" or hexadecimal.
    double parseNumber() {
        const std::size_t start = at_;
        auto digits = [&] {
            const std::size_t from = at_;
            while (peek() >= '0' && peek() <= '9')
                ++at_;
            return at_ - from;
        };
        if (peek() == '-')
            ++at_;
        // A leading zero stands alone: in "01" the number ends after the 0, and the 1 is left over
        // for the caller to fail on.
        if (peek() == '0')
            ++at_;
        else if (digits() == 0)
            fail("expected a value");
        if (peek() == '.') {
            ++at_;
            if (digits() == 0)
                fail("expected digits after '.'");
        }
        if (peek() == 'e' || peek() == 'E') {
            ++at_;
            if (peek() == '+' || peek() == '-')
                ++at_;
            if (digits() == 0)
                fail("expected an exponent");
        }
        return std::strtod(text_.substr(start, at_ - start).c_str(), nullptr);
    }

    // Expects a code point up to 0x10ffff that is no surrogate; parseString() sees to both. The
    // first byte carries the length mark and the top bits, each further byte six bits: 0xe9
    // becomes c3 a9, and 0x20ac becomes e2 82 ac.
    static void appendUtf8(std::string& out, unsigned long code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xc0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xe0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        }
    }

    unsigned long hex4() {
        // Checking all four digits at once lets the loop index the text directly.
        if (at_ + 4 > text_.size())
            fail("short \\u escape");
        unsigned long code = 0;
        for (int i = 0; i < 4; ++i, ++at_) {
            const char c = text_[at_];
            code <<= 4;
            if (c >= '0' && c <= '9')
                code |= c - '0';
            else if (c >= 'a' && c <= 'f')
                code |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                code |= c - 'A' + 10;
            else
                fail("bad \\u escape");
        }
        return code;
    }

    /// Length of the well-formed UTF-8 sequence at the cursor, or 0.
    std::size_t utf8Length() const {
        const unsigned char b = peek();
        std::size_t length;
        unsigned char low = 0x80, high = 0xbf;
        // Lead bytes c0 and c1 could only start overlong forms, and those above f4 pass 0x10ffff,
        // so they fall through to 0 along with stray continuation bytes.
        if (b >= 0xc2 && b <= 0xdf)
            length = 2;
        else if (b >= 0xe0 && b <= 0xef) {
            length = 3;
            // The second byte has a narrower range after some leads: e0 needs at least a0 to rule
            // out overlong forms, and ed at most 9f to keep out surrogates. Likewise below, f0
            // needs at least 90, and f4 at most 8f to stay within 0x10ffff.
            low = b == 0xe0 ? 0xa0 : 0x80;
            high = b == 0xed ? 0x9f : 0xbf;
        } else if (b >= 0xf0 && b <= 0xf4) {
            length = 4;
            low = b == 0xf0 ? 0x90 : 0x80;
            high = b == 0xf4 ? 0x8f : 0xbf;
        } else
            return 0;
        if (at_ + length > text_.size())
            return 0;
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text_[at_ + k]); };
        if (byte(1) < low || byte(1) > high)
            return 0;
        for (std::size_t k = 2; k < length; ++k)
            if (byte(k) < 0x80 || byte(k) > 0xbf)
                return 0;
        return length;
    }

    // The cursor must be on the opening quote, which both callers have checked; on return it is
    // past the closing one.
    std::string parseString() {
        ++at_; // the opening quote
        std::string out;
        for (;;) {
            if (at_ >= text_.size())
                fail("unterminated string");
            const unsigned char c = peek();
            if (c == '"') {
                ++at_;
                return out;
            }
            if (c < 0x20)
                fail("raw control character in a string");
            if (c == '\\') {
                ++at_;
                // At the end of the text this is 0, which ends up in the default case as an
                // invalid escape.
                const char e = static_cast<char>(peek());
                ++at_;
                switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned long code = hex4();
                    if (code >= 0xd800 && code <= 0xdbff) {
                        expect("\\u");
                        const unsigned long low = hex4();
                        if (low < 0xdc00 || low > 0xdfff)
                            fail("unpaired surrogate");
                        code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                    } else if (code >= 0xdc00 && code <= 0xdfff) {
                        fail("unpaired surrogate");
                    }
                    appendUtf8(out, code);
                    break;
                }
                default:
                    fail("invalid escape");
                }
                continue;
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
                ++at_;
                continue;
            }
            // utf8Length() leaves the cursor alone, so the checked bytes can be copied as they are
            // before moving on.
            const std::size_t length = utf8Length();
            if (length == 0)
                fail("invalid UTF-8");
            out.append(text_, at_, length);
            at_ += length;
        }
    }

    // A reference, not a copy: the text must outlive the Reader, as it does within parseJson().
    const std::string& text_;
    std::size_t at_ = 0;
};

} // namespace

// The result refers into this tree and is valid as long as the tree is. Values other than objects
// have no members, so they throw as for an absent name.
const JsonValue& JsonValue::operator[](const std::string& name) const {
    for (const auto& member : members)
        if (member.first == name)
            return member.second;
    throw std::runtime_error("JSON: no member " + name);
}

const JsonValue& JsonValue::operator[](std::size_t index) const {
    if (index >= items.size())
        throw std::runtime_error("JSON: no item " + std::to_string(index));
    return items[index];
}

bool JsonValue::has(const std::string& name) const {
    for (const auto& member : members)
        if (member.first == name)
            return true;
    return false;
}

// Stops at the first item of another type. A value without items gives an empty list, whatever its
// type.
std::vector<std::string> JsonValue::strings() const {
    std::vector<std::string> out;
    for (const JsonValue& item : items) {
        if (item.type != Type::String)
            throw std::runtime_error("JSON: not a string");
        out.push_back(item.string);
    }
    return out;
}

JsonValue parseJson(const std::string& text) {
    return Reader(text).document();
}

} // namespace TestSupport
