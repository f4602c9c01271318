/*
 * Reads the payload of a control message into a CommandRequest. parseCommandRequest() first has
 * checkCommandPayload() judge size and encoding, then takes the payload either as a bare word or,
 * if it opens with a brace, through JsonReader. Both ways end in kindOf(), which maps the name to
 * a kind. A request starts out as Invalid and keeps that kind on each early return, with `problem`
 * saying why.
 */
#include "pump/CommandRequest.h"

#include "base/Utf8.h"

namespace pump::twin {

namespace {

// CommandRequest::problem is a view, so these texts have to live as long as the program; a text
// built on the fly would leave it dangling.
constexpr std::string_view kNotUtf8 = "the payload is not UTF-8";
constexpr std::string_view kMalformedJson = "the payload is malformed JSON";
constexpr std::string_view kNoCommand = "the JSON has no \"command\" text";
constexpr std::string_view kBadId = "\"id\" must be a text or a number";
constexpr std::string_view kTooLarge = "the command is larger than 4096 bytes";
static_assert(kMaxCommandBytes == 4096, "kTooLarge names the limit");

// Changes only the bytes A to Z, whatever the locale. The bytes of multi-byte UTF-8 characters are
// all above that range, so the text stays valid.
std::string lowerAscii(std::string_view s)
{
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return out;
}

// A strict reader of one JSON text (RFC 8259), just enough to take the
// top-level members a command needs and to refuse anything malformed.
class JsonReader
{
public:
    explicit JsonReader(std::string_view text) : m_s(text) {}

    // What the reader found at the top level. `command` is the decoded text, while `idJson` is the
    // value's source text, quotes and escapes included, so that it can be echoed unchanged.
    struct Member
    {
        std::optional<std::string> command;
        bool commandNotText = false;
        std::optional<std::string> idJson;
        bool idBadType = false;
    };

    // Reads the whole text as one object. On false, `out` may be partly filled and must not be
    // used. Members with other names are checked for syntax and skipped; when a name comes twice
    // the last one counts, so {"command":"on","command":"off"} asks for off.
    bool readCommandObject(Member& out)
    {
        skip();
        if (!eat('{'))
            return false;
        skip();
        if (eat('}'))
            return atEnd();
        for (;;) {
            // After a comma the loop demands another key, so a trailing comma, as in {"id":1,}, is
            // refused.
            skip();
            std::string key;
            if (!string(&key))
                return false;
            skip();
            if (!eat(':'))
                return false;
            skip();
            // Marks the value after the blanks before it. For "id": "c-17" the slice taken below
            // runs from the opening to the closing quote, 6 bytes.
            const std::size_t start = m_i;
            const char first = peek();
            if (key == "command" && first == '"') {
                std::string value;
                if (!string(&value))
                    return false;
                out.command = std::move(value);
                out.commandNotText = false;
            } else {
                if (!value(0))
                    return false;
                if (key == "command") {
                    // Drops a text that an earlier member of the same name left, so the last one
                    // counts here too.
                    out.command.reset();
                    out.commandNotText = true;
                }
            }
            if (key == "id") {
                // The value has already passed the syntax check, so its first byte is enough to
                // tell a text or number from true, false, null, an array or an object.
                if (first == '"' || first == '-' || (first >= '0' && first <= '9')) {
                    out.idJson = std::string(m_s.substr(start, m_i - start));
                    out.idBadType = false;
                } else {
                    out.idJson.reset();
                    out.idBadType = true;
                }
            }
            skip();
            if (eat(','))
                continue;
            if (eat('}'))
                return atEnd();
            return false;
        }
    }

private:
    // Gives NUL at the end, which matches no character the grammar asks for, so loops over digits
    // stop there by themselves. A NUL byte in the payload looks the same, which is why eat() also
    // compares the position.
    char peek() const { return m_i < m_s.size() ? m_s[m_i] : '\0'; }
    bool eat(char c)
    {
        if (peek() != c || m_i >= m_s.size())
            return false;
        ++m_i;
        return true;
    }
    void skip()
    {
        while (m_i < m_s.size() && (m_s[m_i] == ' ' || m_s[m_i] == '\t' || m_s[m_i] == '\n' || m_s[m_i] == '\r'))
            ++m_i;
    }
    bool atEnd()
    {
        skip();
        return m_i == m_s.size();
    }
    // Does not look at what follows the word: in `truex` it stops at the x, and the caller refuses
    // that for want of a comma or closing bracket.
    bool literal(std::string_view word)
    {
        if (m_s.substr(m_i, word.size()) != word)
            return false;
        m_i += word.size();
        return true;
    }

    bool hex4(std::uint32_t& v)
    {
        if (m_i + 4 > m_s.size())
            return false;
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = m_s[m_i++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= std::uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= std::uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= std::uint32_t(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    // Reads a quoted text and appends it, decoded, to `out`; with a null `out` it only checks the
    // syntax. Bytes outside escapes are copied as they are, which relies on the payload having
    // passed the UTF-8 check.
    bool string(std::string* out)
    {
        if (!eat('"'))
            return false;
        while (m_i < m_s.size()) {
            const char c = m_s[m_i++];
            if (c == '"')
                return true;
            // The cast matters where char is signed: bytes of multi-byte characters would be
            // negative and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                if (out)
                    *out += c;
                continue;
            }
            if (m_i >= m_s.size())
                return false;
            const char e = m_s[m_i++];
            std::uint32_t cp = 0;
            switch (e) {
            case '"':
                cp = '"';
                break;
            case '\\':
                cp = '\\';
                break;
            case '/':
                cp = '/';
                break;
            case 'b':
                cp = '\b';
                break;
            case 'f':
                cp = '\f';
                break;
            case 'n':
                cp = '\n';
                break;
            case 'r':
                cp = '\r';
                break;
            case 't':
                cp = '\t';
                break;
            case 'u': {
                if (!hex4(cp))
                    return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return false;
                }
                break;
            }
            default:
                return false;
            }
            if (out)
                appendUtf8(*out, cp);
        }
        return false;
    }

    // Only checks the form and moves past it; nothing is converted, so an id with many digits
    // loses none. After a leading 0 no further digit is taken: `012` stops at the 1, and the
    // caller refuses it.
    bool number()
    {
        eat('-');
        if (eat('0')) {
        } else if (peek() >= '1' && peek() <= '9') {
            while (peek() >= '0' && peek() <= '9')
                ++m_i;
        } else {
            return false;
        }
        if (eat('.')) {
            if (!(peek() >= '0' && peek() <= '9'))
                return false;
            while (peek() >= '0' && peek() <= '9')
                ++m_i;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_i;
            if (peek() == '+' || peek() == '-')
                ++m_i;
            if (!(peek() >= '0' && peek() <= '9'))
                return false;
            while (peek() >= '0' && peek() <= '9')
                ++m_i;
        }
        return true;
    }

    bool value(int depth)
    {
        // Each nested array or object is a recursive call, so this bounds the stack a payload can
        // use. A member's value starts at depth 0.
        if (depth > 64)
            return false;
        skip();
        switch (peek()) {
        case '"':
            return string(nullptr);
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        case '[': {
            ++m_i;
            skip();
            if (eat(']'))
                return true;
            for (;;) {
                if (!value(depth + 1))
                    return false;
                skip();
                if (eat(','))
                    continue;
                return eat(']');
            }
        }
        case '{': {
            ++m_i;
            skip();
            if (eat('}'))
                return true;
            for (;;) {
                skip();
                if (!string(nullptr))
                    return false;
                skip();
                if (!eat(':'))
                    return false;
                if (!value(depth + 1))
                    return false;
                skip();
                if (eat(','))
                    continue;
                return eat('}');
            }
        }
        default:
            // Whatever starts no other value ends here, the end of the text included, and fails
            // for lack of a digit.
            return number();
        }
    }

    std::string_view m_s;
    std::size_t m_i = 0;
};

// Compares the whole text, blanks included: "ON" is On, but "on " is Unknown. It never gives
// Invalid, which is kept for payloads that could not be read.
CommandRequest::Kind kindOf(std::string_view text)
{
    const std::string lower = lowerAscii(text);
    if (lower == "on")
        return CommandRequest::Kind::On;
    if (lower == "off")
        return CommandRequest::Kind::Off;
    if (lower == "reset")
        return CommandRequest::Kind::Reset;
    return CommandRequest::Kind::Unknown;
}

} // namespace

// "ON" is acked as "on", but "Foo" stays "Foo". For an Invalid request the name is empty, since
// `text` is set only once reading has succeeded.
std::string CommandRequest::ackedName() const
{
    return kind == Kind::Unknown ? text : lowerAscii(text);
}

CommandRequest parseCommandRequest(std::string_view payload)
{
    CommandRequest c;
    c.payload = checkCommandPayload(payload);
    switch (c.payload) {
    case CommandPayload::TooLarge:
        c.problem = kTooLarge;
        c.oversizedBytes = payload.size();
        return c;
    case CommandPayload::NotUtf8:
        c.problem = kNotUtf8;
        return c;
    case CommandPayload::Readable:
        break;
    }
    // An all-blank payload has no such byte and is taken as plain text, which makes it Unknown
    // rather than Invalid.
    const std::size_t first = payload.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || payload[first] != '{') {
        c.text = std::string(payload);
        c.kind = kindOf(payload);
        return c;
    }
    JsonReader reader(payload);
    JsonReader::Member member;
    if (!reader.readCommandObject(member)) {
        c.problem = kMalformedJson;
        return c;
    }
    // Taken before the checks below, so that a request refused for its missing command still
    // carries the id for its ack.
    c.idJson = std::move(member.idJson);
    if (member.idBadType) {
        c.problem = kBadId;
        return c;
    }
    if (!member.command) {
        c.problem = kNoCommand;
        return c;
    }
    c.text = std::move(*member.command);
    // Reads c.text, not the member, whose text has just been moved away.
    c.kind = kindOf(c.text);
    return c;
}

} // namespace pump::twin
