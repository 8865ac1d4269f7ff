// Reading the MIME header that precedes the binary data of a CBF file.
#include "frames/cbf_binary_header.hpp"

#include <charconv>

namespace qem::frames {

namespace {

// Matched as the start of a line, so a line with more text after it counts too; the parser takes
// the first such line and looks no further.
constexpr std::string_view boundary = "--CIF-BINARY-FORMAT-SECTION--";
constexpr std::string_view data_marker = "\x0C\x1A\x04\xD5";

// Changes only ASCII letters and ignores the locale, so bytes above 127 compare as they are.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The sizes are compared first, which keeps b[i] in range in the loop.
bool iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

bool istarts_with(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && iequal(s.substr(0, prefix.size()), prefix);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a view into the caller's text, not a copy; text of blanks alone gives an empty view.
std::string_view strip(std::string_view s)
{
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The first word of a value, without quotes.
std::string_view first_token(std::string_view s)
{
    s = strip(s);
    if (!s.empty() && s.front() == '"') {
        s.remove_prefix(1);
        // Without a closing quote find gives npos, and substr then takes all the rest.
        return s.substr(0, s.find('"'));
    }
    // An unquoted word ends at a blank or a semicolon: "BINARY; x" gives "BINARY". Empty input
    // gives an empty word.
    std::size_t e = 0;
    while (e < s.size() && !is_space(s[e]) && s[e] != ';') ++e;
    return s.substr(0, e);
}

// The whole word must match an entry, letter case aside. An empty or unlisted word gives 0, which
// no entry uses, so the caller can tell it from a known encoding.
int encoding_code(std::string_view v)
{
    struct entry { std::string_view name; int code; };
    static constexpr entry table[] = {
        {"BINARY", 0x0001}, {"BASE64", 0x0002}, {"X-BASE32K", 0x0004}, {"QUOTED-PRINTABLE", 0x0008},
        {"X-BASE10", 0x0010}, {"X-BASE16", 0x0020}, {"X-BASE8", 0x0040},
    };
    for (const auto& e : table)
        if (iequal(v, e.name)) return e.code;
    return 0;
}

// 0 marks a conversion that is named but not listed; it differs from cbf_compression_none, which
// content_type_compression returns when none is named.
int compression_code(std::string_view v)
{
    struct entry { std::string_view name; int code; };
    static constexpr entry table[] = {
        {"x-CBF_BYTE_OFFSET", 0x0070}, {"x-CBF_PACKED", 0x0060},    {"x-CBF_PACKED_V2", 0x0090},
        {"x-CBF_CANONICAL", 0x0050},   {"x-CBF_PREDICTOR", 0x0080}, {"x-CBF_NIBBLE_OFFSET", 0x00A0},
        {"x-CBF_NONE", 0x0040},
    };
    for (const auto& e : table)
        if (iequal(v, e.name)) return e.code;
    return 0;
}

// The conversion named by the "conversions" parameter of a Content-Type value.
int content_type_compression(std::string_view v)
{
    std::size_t pos = 0;
    constexpr std::string_view key = "conversions";
    // Written as a sum because v.size() - key.size() would wrap around for a value shorter than
    // the key.
    while (pos + key.size() <= v.size()) {
        if (iequal(v.substr(pos, key.size()), key)) {
            std::string_view rest = strip(v.substr(pos + key.size()));
            // Blanks may stand on both sides of the equals sign. Without that sign the match is
            // passed over and the search goes on at the next character.
            if (!rest.empty() && rest.front() == '=') return compression_code(first_token(rest.substr(1)));
        }
        ++pos;
    }
    return cbf_compression_none;
}

// Writes `out` only on success, so a failed read leaves the field at its earlier value. Negative
// numbers are accepted; the range is left to the caller.
bool read_int64(std::string_view v, std::int64_t& out)
{
    v = strip(v);
    // from_chars takes neither leading blanks nor a plus sign, so both are removed first.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    std::int64_t x = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
    // The number must fill the whole value: "2463" is read, while "2463 px", an empty value or one
    // beyond 64 bits fails.
    if (ec != std::errc() || p != v.data() + v.size()) return false;
    out = x;
    return true;
}

// 1 or 2 when an element type such as "unsigned 16-bit integer" names an unsigned integer of
// one or two bytes, 0 for any other type.
int unsigned_element_bytes(std::string_view v)
{
    // Quotes and blanks are dropped and letters lowered, so "Unsigned 16-bit integer" becomes
    // unsigned16-bitinteger and spacing does not matter.
    std::string t;
    for (char c : v)
        if (c != '"' && c != ' ' && c != '\t') t += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (t == "unsigned8-bitinteger") return 1;
    if (t == "unsigned16-bitinteger") return 2;
    return 0;
}

// Stores one complete, unfolded field in the header. False comes only from a dimension that cannot
// be read; unknown names are passed over, and a repeated field replaces the earlier one.
bool apply_field(std::string_view field, cbf_binary_header& h)
{
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return true;  // not a field: ignored
    const std::string_view name = strip(field.substr(0, colon));
    const std::string_view value = field.substr(colon + 1);
    if (iequal(name, "Content-Type")) {
        h.compression = content_type_compression(value);
    } else if (iequal(name, "Content-Transfer-Encoding")) {
        h.encoding = encoding_code(first_token(value));
    } else if (iequal(name, "X-Binary-Element-Byte-Order")) {
        // Known orders are stored in capitals whatever the file's letter case, because
        // read_cbf_frame compares the string exactly.
        const std::string_view t = first_token(value);
        if (iequal(t, "LITTLE_ENDIAN"))
            h.byte_order = "LITTLE_ENDIAN";
        else if (iequal(t, "BIG_ENDIAN"))
            h.byte_order = "BIG_ENDIAN";
        else
            h.byte_order = std::string(t);
    } else if (iequal(name, "X-Binary-Element-Type")) {
        h.unsigned_element_bytes = unsigned_element_bytes(value);
    } else if (iequal(name, "X-Binary-Size-Fastest-Dimension")) {
        return read_int64(value, h.dim_fast);
    } else if (iequal(name, "X-Binary-Size-Second-Dimension")) {
        return read_int64(value, h.dim_second);
    }
    return true;
}

}  // namespace

// Each call starts again from the first byte with a fresh header, so after `incomplete` the caller
// can simply call again with more of the file. Fields are gathered line by line and handed to
// apply_field; `end` is set only when the result is `ok`.
cbf_header_parse parse_cbf_binary_header(std::string_view text, cbf_binary_header& header)
{
    header = cbf_binary_header{};
    std::size_t pos = 0;
    // The next whole line from pos, without its line end; false when the text ends first.
    auto next_line = [&](std::string_view& line, std::size_t& start) {
        // A last line without its line end is not used, since it may be cut: "2463" could so far
        // have arrived as "24".
        const std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) return false;
        start = pos;
        line = text.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = nl + 1;
        return true;
    };

    std::string_view line;
    std::size_t start = 0;
    for (;;) {
        if (!next_line(line, start)) return cbf_header_parse::incomplete;
        if (istarts_with(line, boundary)) break;
    }

    std::string field;  // one field with its continuation lines
    for (;;) {
        if (!next_line(line, start)) return cbf_header_parse::incomplete;
        // The data marker ends the header also where the empty line before it is missing.
        const bool marker = line.find(data_marker) != std::string_view::npos;
        // A line of blanks alone also ends the header. Testing this first ensures that
        // line.front() below is not called on an empty line.
        const bool blank = strip(line).empty();
        const bool continuation = !blank && !marker && (line.front() == ' ' || line.front() == '\t');
        if (continuation) {
            // The folded parts are joined by one blank, so a "conversions=" parameter on its own
            // line is found in the Content-Type value.
            field += ' ';
            field += strip(line);
            continue;
        }
        // A field is complete only when the next line turns out not to continue it. This stands
        // before the two exits so that the last field is applied too.
        if (!field.empty() && !apply_field(field, header)) return cbf_header_parse::invalid;
        field.clear();
        if (marker) {
            // The start of the marker's own line, so that a search for the marker from `end` still
            // finds it.
            header.end = start;
            return cbf_header_parse::ok;
        }
        if (blank) {
            header.end = pos;
            return cbf_header_parse::ok;
        }
        field = line;
    }
}

}  // namespace qem::frames
