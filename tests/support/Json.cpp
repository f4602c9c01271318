/*
 * A strict recursive-descent parser, plus the Json lookups that need more than a line.
 * Json::parse() hands the text to a JsonReader, whose value() picks a branch by the first
 * character, calls itself for members and elements, and leaves strings and numbers to string() and
 * number(). These functions share one position in the text, which moves only forward. A syntax
 * error is thrown by fail() and caught in Json::parse(), which turns it into a null value and a
 * message.
 */
#include "support/Json.h"

#include "support/Text.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace pump::test {

// Holds a view, not a copy, so the text must outlive the reader. m_pos never passes the end of
// m_text: whoever reads a character checks for the end first.
class JsonReader
{
public:
    explicit JsonReader(std::string_view text) : m_text(text) {}

    Json document()
    {
        Json value = this->value(0);
        blanks();
        if (m_pos != m_text.size())
            fail("text after the value");
        return value;
    }

private:
    [[noreturn]] void fail(const std::string& why) const
    {
        throw std::runtime_error(why + " at offset " + std::to_string(m_pos));
    }

    void blanks()
    {
        while (m_pos < m_text.size() &&
               (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\n' || m_text[m_pos] == '\r'))
            ++m_pos;
    }

    // Consumes the character only if it comes next; otherwise the position stays, so callers can
    // try one alternative after another.
    bool take(char c)
    {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }

    void expect(char c)
    {
        if (!take(c))
            fail(std::string("'") + c + "' expected");
    }

    void word(std::string_view w)
    {
        // substr() stops at the end of the text, so a cut-off "tru" is simply unequal. "truex"
        // passes here and fails in document() as text after the value.
        if (m_text.substr(m_pos, w.size()) != w)
            fail("unknown word");
        m_pos += w.size();
    }

    Json value(int depth)
    {
        // Bounds the recursion, and with it the stack. The outermost value has depth 0, so 101
        // nested arrays are read and the 102nd fails.
        if (depth > 100)
            fail("nested too deep");
        blanks();
        if (m_pos >= m_text.size())
            fail("value expected");
        Json v;
        switch (m_text[m_pos]) {
        case '{':
            v.m_type = Json::Type::Object;
            ++m_pos;
            blanks();
            if (take('}'))
                return v;
            // A comma must be followed by another member: in {"a":1,} string() finds no opening
            // quote and fails.
            do {
                blanks();
                std::string key = string();
                blanks();
                expect(':');
                // If a key occurs twice, the later value replaces the earlier one.
                v.m_object[std::move(key)] = value(depth + 1);
                blanks();
            } while (take(','));
            expect('}');
            return v;
        case '[':
            v.m_type = Json::Type::Array;
            ++m_pos;
            blanks();
            if (take(']'))
                return v;
            do {
                v.m_array.push_back(value(depth + 1));
                blanks();
            } while (take(','));
            expect(']');
            return v;
        case '"':
            v.m_type = Json::Type::String;
            v.m_string = string();
            return v;
        case 't':
            word("true");
            v.m_type = Json::Type::Bool;
            v.m_bool = true;
            return v;
        case 'f':
            word("false");
            v.m_type = Json::Type::Bool;
            return v;
        case 'n':
            word("null");
            return v;
        // Whatever starts no other kind of value lands here, so a stray character is reported as
        // "digit expected".
        default:
            v.m_type = Json::Type::Number;
            v.m_number = number();
            return v;
        }
    }

    double number()
    {
        const std::size_t start = m_pos;
        take('-');
        // Takes a run of at least one digit, which is why "-", "1." and "1e" fail.
        const auto digits = [this] {
            const std::size_t from = m_pos;
            while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9')
                ++m_pos;
            if (m_pos == from)
                fail("digit expected");
        };
        // A leading zero stands alone: of "01" only the 0 is read, and the 1 is then left over as
        // an error for the caller.
        if (!take('0'))
            digits();
        if (take('.'))
            digits();
        if (take('e') || take('E')) {
            if (!take('+'))
                take('-');
            digits();
        }
        // strtod() needs a terminated string, which a view does not promise, so the checked
        // characters are copied.
        return std::strtod(std::string(m_text.substr(start, m_pos - start)).c_str(), nullptr);
    }

    unsigned hex4()
    {
        if (m_pos + 4 > m_text.size())
            fail("four hexadecimal digits expected");
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_pos++];
            code <<= 4;
            if (c >= '0' && c <= '9')
                code |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                code |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                code |= unsigned(c - 'A' + 10);
            else
                fail("hexadecimal digit expected");
        }
        return code;
    }

    std::string string()
    {
        expect('"');
        std::string out;
        for (;;) {
            if (m_pos >= m_text.size())
                fail("unterminated string");
            const char c = m_text[m_pos++];
            if (c == '"')
                return out;
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // UTF-8 text would be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20)
                fail("control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_pos >= m_text.size())
                fail("unterminated escape");
            switch (const char e = m_text[m_pos++]) {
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
                unsigned code = hex4();
                if (code >= 0xD800 && code < 0xDC00) {
                    if (!take('\\') || !take('u'))
                        fail("lone surrogate");
                    const unsigned low = hex4();
                    if (low < 0xDC00 || low >= 0xE000)
                        fail("lone surrogate");
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                } else if (code >= 0xDC00 && code < 0xE000) {
                    fail("lone surrogate");
                }
                appendUtf8(out, code);
                break;
            }
            default:
                fail("unknown escape");
            }
        }
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

Json Json::parse(std::string_view text, std::string* error)
{
    try {
        Json value = JsonReader(text).document();
        if (error)
            error->clear();
        return value;
    } catch (const std::runtime_error& e) {
        if (error)
            *error = e.what();
        // The text "null" gives the same value, so only the error string tells the two apart.
        return {};
    }
}

int Json::toInt(int fallback) const
{
    // The range is checked before the cast, which would be undefined for a value outside int. 3.0
    // gives 3; 3.5 and 3e9 give the fallback.
    if (m_type != Type::Number || m_number != std::trunc(m_number) || m_number < std::numeric_limits<int>::min() ||
        m_number > std::numeric_limits<int>::max())
        return fallback;
    return int(m_number);
}

const Json& Json::operator[](const std::string& key) const
{
    // Static, so that the returned reference stays valid and lookups can be chained: with "a"
    // missing, json["a"]["b"] is null as well.
    static const Json null;
    const auto found = m_object.find(key);
    return found == m_object.end() ? null : found->second;
}

} // namespace pump::test
