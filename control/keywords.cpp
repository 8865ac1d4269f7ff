// Handling the keywords of one line and the accounting of its equals signs.
#include "control/keywords.hpp"

#include <algorithm>
#include <vector>

#include "control/keyword_handlers.hpp"
#include "toolkit/error.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/text.hpp"

namespace qem::control {

void keyword_context::illegal() const
{
    echoed_error(" !!! ERROR !!! ILLEGAL (OBSOLETE ?) KEYWORD OR PARAMETER VALUE");
}

void keyword_context::unknown_step(std::string_view word) const
{
    throw fatal_error(std::vector<std::string>{line.echo(),
                                               " !!! ERROR !!! ILLEGAL (OBSOLETE ?) KEYWORD OR PARAMETER VALUE",
                                               "               UNKNOWN STEP NAME: " + std::string(word)});
}

void keyword_context::echoed_error(std::string_view message) const
{
    throw fatal_error(std::vector<std::string>{line.echo(), std::string(message)});
}

void keyword_context::error(std::initializer_list<std::string_view> lines) const
{
    std::vector<std::string> v;
    for (auto l : lines) v.emplace_back(l);
    throw fatal_error(std::move(v));
}

void keyword_context::check_nothing_follows(int value_pos, int next) const
{
    // What stands between the last value and the next keyword: nothing, or further numbers
    // apart from it, which are left to the other keywords (NBATCH= 4 5). A character glued to
    // the number ("90,5", "90MM") or a word that is no number ("90 MM") is refused.
    const bool comma = next <= line.end && line.at(next) == ',';
    bool glued = false;
    int last = next - 1;
    for (int p = next;;) {
        const word_span w = locate_word(line.buf, p, line.end);
        if (!w.found()) break;
        const std::string_view word = line.range(w.first, w.last);
        if (word.find('=') != std::string_view::npos) break;  // the next keyword
        p = w.last + 1;
        if (word.find_first_not_of(',') == std::string_view::npos) continue;  // separators alone
        float x = 0;
        // A comma next to the number and a word after it: a decimal comma.
        if (!parse_real_token(word, x) || comma) glued = true;
        last = w.last;
    }
    if (!glued) return;
    const word_span value = locate_word(line.buf, value_pos, line.end);
    throw fatal_error(std::vector<std::string>{
        line.echo(), " !!! ERROR !!! ILLEGAL (OBSOLETE ?) KEYWORD OR PARAMETER VALUE",
        "               OTHER CHARACTERS FOLLOW THE NUMBER: " + std::string(line.range(value.first, last))});
}

namespace {

// Keywords whose every line describes something new (a segment) or that refuse a second line.
constexpr std::string_view not_single_valued[] = {
    " JOB=", " CLUSTER_NODES=", " RESOLUTION_SHELLS=", " SEGMENT=", " REFINE_SEGMENT=",
    " DIRECTION_OF_SEGMENT_X-AXIS=", " DIRECTION_OF_SEGMENT_Y-AXIS=", " SEGMENT_ORGX=", " SEGMENT_ORGY=",
    " SEGMENT_DISTANCE="};
// Switches that a later line can move away from the default only.
constexpr std::string_view one_way_switches[] = {" PROFILE_FITTING=", " FIT_B-FACTOR_TO_REFERENCE_DATA_SET=",
                                                 " PATCH_SHUTTER_PROBLEM=", " STRICT_ABSORPTION_CORRECTION="};

bool listed(std::span<const std::string_view> names, std::string_view name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The words of a value up to the next keyword (a word holding "="), as one text.
std::string value_text(const input_line& line, int pos)
{
    std::string text;
    for (int p = pos;;) {
        const word_span w = locate_word(line.buf, p, line.end);
        if (!w.found()) break;
        const std::string_view word = line.range(w.first, w.last);
        if (word.find('=') != std::string_view::npos) break;
        if (!text.empty()) text += ' ';
        text += word;
        p = w.last + 1;
    }
    return text;
}

// Values are the same when their words are, numbers compared as numbers ("90" and "90.0").
bool same_value(std::string_view a, std::string_view b)
{
    const auto words = [](std::string_view t) {
        std::vector<std::string> v;
        std::size_t i = 0;
        while (i < t.size()) {
            while (i < t.size() && (t[i] == ' ' || t[i] == ',')) ++i;
            std::size_t j = i;
            while (j < t.size() && t[j] != ' ' && t[j] != ',') ++j;
            if (j > i) v.emplace_back(t.substr(i, j - i));
            i = j;
        }
        return v;
    };
    const std::vector<std::string> x = words(a), y = words(b);
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
        float u = 0, v = 0;
        if (x[i] == y[i] || (parse_real_token(x[i], u) && parse_real_token(y[i], v) && u == v)) continue;
        return false;
    }
    return true;
}

void note_value(given_values& history, std::string_view name, const input_line& line, int value_pos)
{
    std::string value = value_text(line, value_pos);
    auto [it, first] = history.last.try_emplace(std::string(name), given_values::entry{value, history.line});
    if (first) return;
    given_values::entry& e = it->second;
    if (!same_value(e.value, value)) {
        const std::string keyword(trim(name));
        toolkit::console_line(" !!! WARNING !!! " + keyword + " IS GIVEN TWICE WITH DIFFERENT VALUES:");
        toolkit::console_line("                 " + keyword + " " + e.value + "   (LINE " + std::to_string(e.line) +
                              " OF QEM.INP)");
        toolkit::console_line("                 " + keyword + " " + value + "   (LINE " +
                              std::to_string(history.line) + " OF QEM.INP)");
        if (!listed(one_way_switches, name))
            toolkit::console_line("                 THE VALUE OF LINE " + std::to_string(history.line) +
                                  " IS USED.");
    }
    e = {std::move(value), history.line};
}

}  // namespace

void handle_line(keyword_context& ctx, std::span<const keyword_entry> table)
{
    ctx.unconsumed = ctx.line.equals;
    const int end = ctx.line.end;
    for (const keyword_entry& k : table) {
        const int len = static_cast<int>(k.name.size());
        if (k.how == occurrence::once_per_line) {
            int at = find_keyword(ctx.line, k.name);
            if (at > 0 && k.handle(ctx, at + len)) {
                ctx.consume();
                if (ctx.history && !listed(not_single_valued, k.name)) note_value(*ctx.history, k.name, ctx.line, at + len);
            }
        } else {
            // Every occurrence is handled, left to right, while its value starts before the
            // end of the significant part.
            int from = 1;
            for (;;) {
                int at = find_keyword(ctx.line, k.name, from);
                if (at == 0) break;
                int value_pos = at + len;
                if (value_pos >= end) break;
                if (k.handle(ctx, value_pos)) ctx.consume();
                from = value_pos;
            }
        }
    }
    if (ctx.unconsumed != 0) ctx.illegal();
}

namespace kw {

std::string word_set(const keyword_context& c, int pos, std::span<const std::string_view> words, std::size_t length)
{
    std::string_view v = c.line.range(pos, c.line.end);
    std::size_t a = v.find_first_not_of(' ');
    v = a == std::string_view::npos ? std::string_view() : v.substr(a);
    std::string scratch = " " + std::string(v);
    // Everything from the next "=" on belongs to another keyword.
    std::size_t eq = scratch.find('=');
    if (eq != std::string::npos) scratch.replace(eq, std::string::npos, scratch.size() - eq, ' ');
    std::string stored;
    for (std::string_view w : words) {
        std::string key = " " + std::string(w);
        if (scratch.find(key) != std::string::npos) stored += key;
    }
    return fixed(stored, length);
}

}  // namespace kw

}  // namespace qem::control
