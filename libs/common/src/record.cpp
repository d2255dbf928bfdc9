/*
 * Reads JSON text into a RecordNode tree that remembers where each value began and ended, and
 * converts between that tree and Json. parse_text runs a single-use recursive-descent Parser whose
 * methods share one byte index and one depth budget; the first failure ends the parse with a
 * message and a byte offset. The record_detail builders then word type, length and field errors,
 * taking the offset from the node or from the caller. position_suffix turns such an offset into
 * line and column, so it needs the same text that was parsed. Nodes made by from_json carry no
 * text positions.
 */
#include <quenfold/common/record.hpp>
#include <quenfold/common/utf8.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace quenfold::common {

namespace {

using Kind = RecordNode::Kind;

// Shortest round-trip digits laid out the way the `ryu` crate prints an f64.
std::string format_float(double value) {
    // NaN and the infinities must leave early: their to_chars output has no exponent part for the
    // code below to split on.
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    // Comparing with 0 also matches -0.0, so signbit is needed to keep the sign of a value parsed
    // from "-0".
    if (value == 0) {
        return std::signbit(value) ? "-0.0" : "0.0";
    }
    // Without a precision, to_chars gives the fewest digits that read back as the same double,
    // such as "1.2345e+03" for 1234.5. The sign is dropped here and put back when `out` is
    // started.
    char buffer[64];
    const auto res = std::to_chars(buffer, buffer + sizeof buffer, std::abs(value),
                                   std::chars_format::scientific);
    const std::string_view sci(buffer, static_cast<std::size_t>(res.ptr - buffer));
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    int exponent = 0;
    const std::string_view exp_text = sci.substr(e + 1);
    // from_chars does not accept a leading plus, which to_chars writes for exponents of zero and
    // up.
    std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                    exp_text.data() + exp_text.size(), exponent);
    // For 1234.5 the digits are "12345", so n is 5, exponent 3, kk 4 and k -1. When k is zero or
    // more the value is whole and needs k zeros after its digits.
    const int n = static_cast<int>(digits.size());
    const int kk = exponent + 1; // position of the decimal point
    const int k = kk - n;
    std::string out = value < 0 ? "-" : "";
    // 1e15 has kk 16 and prints as a 1, fifteen zeros and ".0"; 1e16 has kk 17 and falls through
    // to the exponent form "1e16".
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // At most four zeros follow the point: 0.000012 has kk -4 and stays plain, while 0.0000012
        // has kk -5 and becomes "1.2e-6".
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits.substr(0, 1);
        // A lone digit takes no point, which gives "1e300" rather than "1.e300".
        if (n > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

} // namespace

// Wraps s in double quotes and escapes quotes, backslashes and control characters, so the result
// stays on one line in an error message.
std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Where plain char is signed, bytes from 0x80 up would be negative and pass the `< 0x20`
        // test, so the comparison is done unsigned.
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char hex[16];
                std::snprintf(hex, sizeof hex, "\\u{%x}", c);
                out += hex;
            } else if (c == 0xC2 && i + 1 < s.size() &&
                       static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                       static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
                // C1 controls are escaped too.
                char hex[16];
                std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned char>(s[i + 1]));
                out += hex;
                ++i;
            } else {
                // Bytes of other multi-byte characters are copied as they are, so valid UTF-8
                // input gives valid UTF-8 output.
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out += '"';
    return out;
}

namespace {

// ---- text parser following serde_json's grammar and error texts ----

class Parser {
  public:
    // Only a view is kept, so the text must outlive the parser.
    explicit Parser(std::string_view text) : m_text(text) {}

    Result<RecordNode, RecordError> parse_document() {
        // parse_value reads a byte without checking for the end, so empty or blank text has to be
        // turned away first.
        skip_whitespace();
        if (m_index >= m_text.size()) {
            return unexpected(peek_error("EOF while parsing a value"));
        }
        RecordNode node;
        QF_TRY(parse_value(node));
        skip_whitespace();
        // Exactly one value is allowed; anything but whitespace after it fails the whole document.
        if (m_index < m_text.size()) {
            return unexpected(peek_error("trailing characters"));
        }
        return node;
    }

  private:
    using Status = Result<void, RecordError>;

    RecordError error_at(std::string_view message, std::size_t offset) const {
        return RecordError{std::string(message), offset};
    }
    // Points at the byte just looked at (one past it), like serde_json's peek_error.
    RecordError peek_error(std::string_view message) const {
        return error_at(message, std::min(m_index + 1, m_text.size()));
    }
    // Points just past the bytes consumed so far, for callers that have already stepped over the
    // offending byte or have run out of text.
    RecordError error(std::string_view message) const { return error_at(message, m_index); }

    void skip_whitespace() {
        while (m_index < m_text.size()) {
            const char c = m_text[m_index];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
                break;
            }
            ++m_index;
        }
    }

    bool at_end() const { return m_index >= m_text.size(); }
    char peek() const { return m_text[m_index]; }

    // Picks the value's kind from its first byte and records the span it covers. The caller must
    // have checked that a byte is left, since peek does no bounds check.
    Status parse_value(RecordNode& node) {
        node.begin = m_index;
        const char c = peek();
        Status status;
        switch (c) {
        case 'n':
            status = parse_ident("null");
            node.kind = Kind::Null;
            break;
        case 't':
            status = parse_ident("true");
            node.kind = Kind::Bool;
            node.boolean = true;
            break;
        case 'f':
            status = parse_ident("false");
            node.kind = Kind::Bool;
            break;
        case '"':
            // Steps over the opening quote, because parse_string expects to start on the first
            // content byte. node.begin still points at the quote.
            ++m_index;
            node.kind = Kind::String;
            status = parse_string(node.string);
            break;
        case '[':
            status = parse_array(node);
            break;
        case '{':
            status = parse_object(node);
            break;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                status = parse_number(node);
            } else {
                return unexpected(peek_error("expected value"));
            }
        }
        // One past the last byte consumed, so the span of a string includes both quotes and that
        // of a list both brackets.
        node.end = m_index;
        return status;
    }

    Status parse_ident(std::string_view ident) {
        // The first letter was already matched by the switch in parse_value, so comparison starts
        // at index 1.
        ++m_index;
        for (std::size_t k = 1; k < ident.size(); ++k) {
            if (at_end()) {
                return unexpected(error("EOF while parsing a value"));
            }
            if (peek() != ident[k]) {
                // Consuming the wrong byte first makes the offset include it: "nulx" reports
                // offset 4.
                ++m_index;
                return unexpected(error("expected ident"));
            }
            ++m_index;
        }
        return {};
    }

    // Walks the token by the JSON grammar first and converts it afterwards, so forms that
    // from_chars would take but JSON forbids, such as "1." or "01", never reach the conversion.
    Status parse_number(RecordNode& node) {
        const std::size_t start = m_index;
        const bool negative = peek() == '-';
        if (negative) {
            ++m_index;
        }
        if (at_end()) {
            return unexpected(error("EOF while parsing a value"));
        }
        if (peek() < '0' || peek() > '9') {
            return unexpected(peek_error("invalid number"));
        }
        // A leading zero must stand alone before any fraction or exponent: "0" and "0.5" pass,
        // "01" does not.
        if (peek() == '0') {
            ++m_index;
            if (!at_end() && peek() >= '0' && peek() <= '9') {
                return unexpected(peek_error("invalid number"));
            }
        } else {
            while (!at_end() && peek() >= '0' && peek() <= '9') {
                ++m_index;
            }
        }
        bool is_float = false;
        if (!at_end() && peek() == '.') {
            is_float = true;
            ++m_index;
            if (at_end()) {
                return unexpected(error("EOF while parsing a value"));
            }
            if (peek() < '0' || peek() > '9') {
                return unexpected(peek_error("invalid number"));
            }
            while (!at_end() && peek() >= '0' && peek() <= '9') {
                ++m_index;
            }
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++m_index;
            if (!at_end() && (peek() == '+' || peek() == '-')) {
                ++m_index;
            }
            if (at_end()) {
                return unexpected(error("EOF while parsing a value"));
            }
            if (peek() < '0' || peek() > '9') {
                return unexpected(peek_error("invalid number"));
            }
            while (!at_end() && peek() >= '0' && peek() <= '9') {
                ++m_index;
            }
        }
        const std::string_view token = m_text.substr(start, m_index - start);
        if (!is_float) {
            const std::string_view digits = token.substr(negative ? 1 : 0);
            std::uint64_t magnitude = 0;
            const auto [ptr, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
            // Overflow makes ec non-zero and falls through to the float conversion, so
            // 18446744073709551615 stays Unsigned while 18446744073709551616 becomes a Float.
            if (ec == std::errc() && ptr == digits.data() + digits.size()) {
                if (!negative) {
                    node.kind = Kind::Unsigned;
                    node.unsigned_value = magnitude;
                    return {};
                }
                // The bound is 2^63, which admits the lowest int64 although its magnitude does not
                // fit in one. Zero is left out so that "-0" can keep its sign as a float.
                if (magnitude != 0 && magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                    node.kind = Kind::Signed;
                    // Negating while still unsigned wraps instead of overflowing: for 5 it gives
                    // 2^64 - 5, which casts to -5.
                    node.signed_value = static_cast<std::int64_t>(0 - magnitude);
                    return {};
                }
            }
            // "-0" and integers beyond 64 bits become floats.
        }
        double value = 0;
        const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
        // from_chars uses the same error for too large and too small, so the exponent's sign
        // decides: 1e400 is refused, while 1e-400 becomes 0.0 and -1e-400 becomes -0.0.
        if (ec == std::errc::result_out_of_range) {
            const auto e = token.find_first_of("eE");
            const bool tiny =
                e != std::string_view::npos && e + 1 < token.size() && token[e + 1] == '-';
            if (!tiny) {
                return unexpected(error("number out of range"));
            }
            value = negative ? -0.0 : 0.0;
        } else if (ec != std::errc() || ptr != token.data() + token.size()) {
            return unexpected(error("invalid number"));
        }
        node.kind = Kind::Float;
        node.float_value = value;
        return {};
    }

    Result<unsigned, RecordError> parse_hex4() {
        unsigned value = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) {
                return unexpected(error("EOF while parsing a string"));
            }
            const char c = peek();
            ++m_index;
            unsigned digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A' + 10);
            } else {
                return unexpected(error("invalid escape"));
            }
            value = value * 16 + digit;
        }
        return value;
    }

    // After the opening quote; consumes the closing quote.
    Status parse_string(std::string& out) {
        // Each round copies one run of plain bytes in a single append, then handles the byte that
        // stopped it: the closing quote, a backslash or a raw control character.
        while (true) {
            const std::size_t run = m_index;
            while (!at_end()) {
                const auto c = static_cast<unsigned char>(peek());
                if (c == '"' || c == '\\' || c < 0x20) {
                    break;
                }
                ++m_index;
            }
            out.append(m_text.substr(run, m_index - run));
            if (at_end()) {
                return unexpected(error("EOF while parsing a string"));
            }
            const char c = peek();
            ++m_index;
            if (c == '"') {
                // Checked once at the end, over raw bytes and decoded escapes together, because
                // the copying loop does not look at bytes above 0x7f.
                if (!is_valid_utf8(out)) {
                    return unexpected(error("invalid unicode code point"));
                }
                return {};
            }
            // The run stops only at a quote, a backslash or a byte below 0x20, so what remains
            // here is a raw control character, which JSON requires to be escaped.
            if (c != '\\') {
                return unexpected(
                    error("control character (\\u0000-\\u001F) found while parsing a string"));
            }
            if (at_end()) {
                return unexpected(error("EOF while parsing a string"));
            }
            const char e = peek();
            ++m_index;
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out.push_back(e);
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                QF_TRY_ASSIGN(unsigned cp, parse_hex4());
                // A low surrogate is only valid as the second half of a pair, and one read here
                // has no first half before it.
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return unexpected(error("lone leading surrogate in hex escape"));
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (m_index + 1 >= m_text.size() || m_text[m_index] != '\\' ||
                        m_text[m_index + 1] != 'u') {
                        return unexpected(error("unexpected end of hex escape"));
                    }
                    m_index += 2;
                    QF_TRY_ASSIGN(const unsigned second, parse_hex4());
                    if (second < 0xDC00 || second > 0xDFFF) {
                        return unexpected(error("lone leading surrogate in hex escape"));
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (second - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default:
                return unexpected(error("invalid escape"));
            }
        }
    }

    // Spends one nesting level before a list or object is read. With a budget of 128, 127 nested
    // levels pass and the 128th fails, which bounds the recursion on hostile or broken input.
    Status enter() {
        if (--m_depth == 0) {
            return unexpected(peek_error("recursion limit exceeded"));
        }
        return {};
    }

    // A bracketed list of comma-separated entries, opened at m_index: `entry` reads one entry,
    // starting at a non-blank character that does not close the list.
    template <class Entry>
    Status parse_list(char close, const char* eof_text, const char* separator_text,
                      const Entry& entry) {
        QF_TRY(enter());
        ++m_index;
        skip_whitespace();
        // The empty list is settled before the loop, so a closing bracket met at the top of the
        // loop can only follow a comma.
        if (!at_end() && peek() == close) {
            ++m_index;
            // The level is given back only on success, so siblings do not add up; after a failure
            // the parse ends and the count no longer matters.
            ++m_depth;
            return {};
        }
        while (true) {
            // Needed for the rounds after a comma, since `entry` must start on a non-blank byte.
            skip_whitespace();
            if (at_end()) {
                return unexpected(peek_error(eof_text));
            }
            if (peek() == close) {
                return unexpected(peek_error("trailing comma"));
            }
            QF_TRY(entry());
            skip_whitespace();
            if (at_end()) {
                return unexpected(peek_error(eof_text));
            }
            if (peek() == ',') {
                ++m_index;
                continue;
            }
            if (peek() == close) {
                ++m_index;
                ++m_depth;
                return {};
            }
            return unexpected(peek_error(separator_text));
        }
    }

    Status parse_array(RecordNode& node) {
        node.kind = Kind::Array;
        return parse_list(']', "EOF while parsing a list", "expected `,` or `]`", [&]() -> Status {
            // A fresh node per element keeps fields from one element from leaking into the next.
            RecordNode element;
            QF_TRY(parse_value(element));
            node.elements.push_back(std::move(element));
            return {};
        });
    }

    // One "key": value entry of an object.
    Status parse_member(RecordNode& node) {
        // The list loop has already ruled out the end of text and a closing brace, so peek is in
        // range here.
        if (peek() != '"') {
            return unexpected(peek_error("key must be a string"));
        }
        ++m_index;
        std::string key;
        QF_TRY(parse_string(key));
        skip_whitespace();
        // Taken after the whitespace, so in valid text it is the offset of the colon. One entry is
        // added per member, duplicates included, which keeps key_ends in step with members.
        node.key_ends.push_back(m_index);
        if (at_end()) {
            return unexpected(peek_error("EOF while parsing an object"));
        }
        if (peek() != ':') {
            return unexpected(peek_error("expected `:`"));
        }
        ++m_index;
        skip_whitespace();
        if (at_end()) {
            return unexpected(peek_error("EOF while parsing a value"));
        }
        RecordNode value;
        QF_TRY(parse_value(value));
        // Duplicate keys are kept in text order rather than rejected, leaving that decision to
        // whoever reads the node.
        node.members.emplace_back(std::move(key), std::move(value));
        return {};
    }

    Status parse_object(RecordNode& node) {
        node.kind = Kind::Object;
        return parse_list('}', "EOF while parsing an object", "expected `,` or `}`",
                          [&] { return parse_member(node); });
    }

    std::string_view m_text;
    // Byte offset of the next unread byte; it never passes the end of the text.
    std::size_t m_index = 0;
    // Nesting levels left, lowered by enter and raised when a list closes.
    int m_depth = 128;
};

} // namespace

RecordNode::RecordNode() = default;
RecordNode::RecordNode(const RecordNode&) = default;
// Being noexcept lets a growing vector move its nodes instead of copying whole subtrees.
RecordNode::RecordNode(RecordNode&&) noexcept = default;
RecordNode& RecordNode::operator=(const RecordNode&) = default;
RecordNode& RecordNode::operator=(RecordNode&&) noexcept = default;
RecordNode::~RecordNode() = default;

// Copies a Json value into a tree recursively. begin, end and key_ends are not set from any text,
// so offsets read from these nodes have no meaning as text positions.
RecordNode RecordNode::from_json(const Json& value) {
    RecordNode node;
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        node.kind = Kind::Null;
        break;
    case Json::value_t::boolean:
        node.kind = Kind::Bool;
        node.boolean = value.get<bool>();
        break;
    case Json::value_t::number_unsigned:
        node.kind = Kind::Unsigned;
        node.unsigned_value = value.get<std::uint64_t>();
        break;
    case Json::value_t::number_integer: {
        const auto v = value.get<std::int64_t>();
        // A non-negative integer becomes Unsigned however Json stored it, matching the parser,
        // where Signed means negative. Code that switches on kind can rely on that.
        if (v >= 0) {
            node.kind = Kind::Unsigned;
            node.unsigned_value = static_cast<std::uint64_t>(v);
        } else {
            node.kind = Kind::Signed;
            node.signed_value = v;
        }
        break;
    }
    case Json::value_t::number_float:
        node.kind = Kind::Float;
        node.float_value = value.get<double>();
        break;
    case Json::value_t::string:
        node.kind = Kind::String;
        node.string = value.get_ref<const std::string&>();
        break;
    case Json::value_t::array:
        node.kind = Kind::Array;
        node.elements.reserve(value.size());
        for (const auto& element : value) {
            node.elements.push_back(from_json(element));
        }
        break;
    case Json::value_t::object:
        node.kind = Kind::Object;
        node.members.reserve(value.size());
        for (const auto& [key, member] : value.items()) {
            node.members.emplace_back(key, from_json(member));
        }
        break;
    case Json::value_t::binary:
        node.kind = Kind::Array;
        // Binary data has no kind of its own and becomes an array of numbers from 0 to 255, so
        // to_json gives back an array rather than binary.
        for (const auto byte : value.get_binary()) {
            RecordNode element;
            element.kind = Kind::Unsigned;
            element.unsigned_value = byte;
            node.elements.push_back(std::move(element));
        }
        break;
    }
    return node;
}

// Rebuilds a Json value recursively; text positions are lost.
Json RecordNode::to_json() const {
    switch (kind) {
    case Kind::Null:
        return nullptr;
    case Kind::Bool:
        return boolean;
    case Kind::Unsigned:
        return unsigned_value;
    case Kind::Signed:
        return signed_value;
    case Kind::Float:
        return float_value;
    case Kind::String:
        return string;
    case Kind::Array: {
        // Started as an explicit array, since a default Json is null and an empty list would
        // otherwise come out as null.
        Json out = Json::array();
        for (const auto& element : elements) {
            out.push_back(element.to_json());
        }
        return out;
    }
    case Kind::Object: {
        Json out = Json::object();
        for (const auto& [key, member] : members) {
            out[key] = member.to_json(); // a later duplicate wins, as in a map
        }
        return out;
    }
    }
    return nullptr;
}

namespace record_detail {

// Words the value that was found, for the "invalid type" and "invalid value" messages. Scalars
// show their content, as in integer `5`, while arrays and objects are only named, which keeps
// messages short.
std::string unexpected_text(const RecordNode& node) {
    switch (node.kind) {
    case Kind::Null:
        return "null";
    case Kind::Bool:
        return node.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned:
        return "integer `" + std::to_string(node.unsigned_value) + "`";
    case Kind::Signed:
        return "integer `" + std::to_string(node.signed_value) + "`";
    case Kind::Float:
        return "floating point `" + format_float(node.float_value) + "`";
    case Kind::String:
        return "string " + debug_quote(node.string);
    case Kind::Array:
        return "sequence";
    case Kind::Object:
        return "map";
    }
    return "null";
}

// Containers are reported where they open and scalars just after their last byte: in "[12]" the
// array gives 0 and the number gives 3.
std::size_t type_error_offset(const RecordNode& node) {
    return node.kind == Kind::Array || node.kind == Kind::Object ? node.begin : node.end;
}

// For the number 5 and an expected text of "a string" this reads: invalid type: integer `5`,
// expected a string.
RecordError invalid_type(const RecordNode& node, std::string_view expected) {
    return RecordError{"invalid type: " + unexpected_text(node) + ", expected " +
                           std::string(expected),
                       type_error_offset(node)};
}

RecordError invalid_value(const RecordNode& node, std::string_view expected) {
    return RecordError{"invalid value: " + unexpected_text(node) + ", expected " +
                           std::string(expected),
                       type_error_offset(node)};
}

RecordError invalid_length(std::size_t len, std::string_view expected, std::size_t offset) {
    return RecordError{
        "invalid length " + std::to_string(len) + ", expected " + std::string(expected), offset};
}

RecordError missing_field(std::string_view key, std::size_t offset) {
    return RecordError{"missing field `" + std::string(key) + "`", offset};
}

RecordError duplicate_field(std::string_view key, std::size_t offset) {
    return RecordError{"duplicate field `" + std::string(key) + "`", offset};
}

RecordError unknown_variant(std::string_view variant, const std::vector<std::string_view>& names,
                            const RecordNode& node) {
    // The list is worded by its length: `a` alone, `a` or `b` for two, and one of `a`, `b`, `c`
    // from three up.
    std::string message = "unknown variant `" + std::string(variant) + "`, expected ";
    if (names.empty()) {
        message += "no variants";
    } else if (names.size() == 1) {
        message += "`" + std::string(names[0]) + "`";
    } else if (names.size() == 2) {
        message += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    } else {
        message += "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            message += (i ? ", `" : "`") + std::string(names[i]) + "`";
        }
    }
    return RecordError{std::move(message), node.end};
}

// `used` is how many leading elements the caller consumed. The message depends on where the node
// came from: parsed text gets a position, a converted Json value gets the length and no offset.
RecordError too_many_elements(const RecordNode& array, std::size_t used, const RecordContext& ctx) {
    if (ctx.from_text) {
        // The reader stops after the comma that follows the last element it used,
        // pointing at the first extra element.
        const std::size_t offset =
            used < array.elements.size() ? array.elements[used].begin + 1 : array.end;
        return RecordError{"trailing characters", offset};
    }
    return RecordError{"invalid length " + std::to_string(array.elements.size()) +
                           ", expected fewer elements in array",
                       std::nullopt};
}

std::string position_suffix(std::string_view text, std::size_t offset) {
    // An offset past the end is pulled back to the end, so a position is still produced.
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const auto last_newline = before.rfind('\n');
    const std::size_t start_of_line = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    const auto line =
        1 + static_cast<std::size_t>(std::count(
                before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start_of_line), '\n'));
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - start_of_line);
}

// Each call starts a fresh Parser with its own index and depth. The tree holds its own copies of
// the strings, so the text may go away afterwards.
Result<RecordNode, RecordError> parse_text(std::string_view text) {
    return Parser(text).parse_document();
}

} // namespace record_detail

// Converts the value first, so it is worded exactly as in the type errors; the cost grows with the
// size of an array or object although only its kind is printed.
std::string describe_json_value(const Json& value) {
    return record_detail::unexpected_text(RecordNode::from_json(value));
}

} // namespace quenfold::common
