// Handling the keywords of one line and the accounting of its equals signs.
#include "control/keywords.hpp"

#include <vector>

#include "control/keyword_handlers.hpp"
#include "toolkit/error.hpp"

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

void handle_line(keyword_context& ctx, std::span<const keyword_entry> table)
{
    ctx.unconsumed = ctx.line.equals;
    const int end = ctx.line.end;
    for (const keyword_entry& k : table) {
        const int len = static_cast<int>(k.name.size());
        if (k.how == occurrence::once_per_line) {
            int at = find_keyword(ctx.line, k.name);
            if (at > 0 && k.handle(ctx, at + len)) ctx.consume();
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
