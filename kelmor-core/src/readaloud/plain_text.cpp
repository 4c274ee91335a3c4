#include "readaloud/plain_text.h"

#include "base/text.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace kelmor::text_file {
namespace {

constexpr size_t npos = std::string_view::npos;

// Calls f with each line: split at line feeds, a carriage return right before
// one belongs to the break, and a final line feed starts no further line.
template <typename F>
void for_each_line(std::string_view s, F&& f) {
    size_t start = 0;
    while (start < s.size()) {
        size_t end = s.find('\n', start);
        const size_t next = end == npos ? s.size() : end + 1;
        if (end == npos) end = s.size();
        std::string_view line = s.substr(start, end - start);
        if (next != end && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        start = next;
    }
}

// Each occurrence of a two-character pattern dropped, left to right, without overlap.
std::string remove_pairs(std::string_view s, std::string_view pair) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (s.substr(i, 2) == pair) {
            i += 2;
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ---- Markdown ------------------------------------------------------------

bool is_fence(std::string_view line) {
    return line.size() >= 3 && (line.starts_with("```") || line.starts_with("~~~"));
}

bool is_thematic_break(std::string_view line) {
    if (line.size() < 3) return false;
    return std::ranges::any_of(std::string_view("-*_"), [&](char marker) {
        return std::ranges::all_of(line, [&](char c) { return c == marker || c == ' '; });
    });
}

// The title of an ATX heading, or nullopt when the line is none (an empty
// title makes no heading).
std::optional<std::string_view> heading_title(std::string_view line) {
    size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    if (hashes == 0 || hashes > 6 || (hashes < line.size() && line[hashes] != ' ')) return std::nullopt;
    std::string_view title = text::trim(line.substr(hashes));
    while (!title.empty() && title.back() == '#') title.remove_suffix(1);
    title = text::trim(title);
    if (title.empty()) return std::nullopt;
    return title;
}

std::optional<std::string_view> bullet_item(std::string_view line) {
    if (!(line.starts_with("- ") || line.starts_with("* ") || line.starts_with("+ "))) return std::nullopt;
    std::string_view item = line.substr(2);
    while (item.starts_with("[ ] ")) item.remove_prefix(4);
    while (item.starts_with("[x] ")) item.remove_prefix(4);
    return item;
}

std::optional<std::string_view> numbered_item(std::string_view line) {
    size_t digits = 0;
    while (digits < line.size() && is_ascii_digit(line[digits])) ++digits;
    if (digits == 0 || digits + 1 >= line.size()) return std::nullopt;
    if ((line[digits] != '.' && line[digits] != ')') || line[digits + 1] != ' ') return std::nullopt;
    return line.substr(digits + 2);
}

void markdown_line(std::string& out, std::string_view raw) {
    std::string_view line = text::trim(raw);
    if (is_fence(line) || is_thematic_break(line)) {
        out += '\n';
        return;
    }
    while (!line.empty() && line.front() == '>') line.remove_prefix(1);
    line = text::trim_start(line);

    std::optional<std::string_view> paragraph = heading_title(line);
    if (!paragraph) paragraph = bullet_item(line);
    if (!paragraph) paragraph = numbered_item(line);
    if (paragraph) {
        out += '\n';
        out += inline_markdown(*paragraph);
        out += "\n\n";
    } else {
        out += inline_markdown(line);
        out += '\n';
    }
}

// ---- HTML ----------------------------------------------------------------

// Ends a tag name, and tells a closing tag of a dropped element from a longer name.
bool ends_tag_name(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

bool opens_markup(char c) { return is_ascii_letter(c) || c == '!' || c == '/' || c == '?'; }

// clang-format off
constexpr std::array<std::string_view, 25> kBlockTags = {
    "p",  "div", "nav", "pre", "main",  "li",     "ul",     "ol",      "tr",      "h1",         "h2",        "h3", "h4",
    "h5", "h6",  "hr",  "dt",  "dd",    "table",  "header", "footer",  "section", "article",    "blockquote", "figcaption"};

constexpr std::array<std::string_view, 4> kDroppedContent = {"script", "style", "title", "template"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

// Repeated searches for one pattern at positions that only grow, linear in
// the text overall: a search that found nothing, or found a match not yet
// passed, answers the later ones.
class Finder {
public:
    Finder(std::string_view text, std::string_view pattern) : text_(text), pattern_(pattern) {}

    size_t next(size_t from) {
        if (!searched_ || from < from_ || (found_ != npos && from > found_)) {
            found_ = text_.find(pattern_, from);
            from_ = from;
            searched_ = true;
        }
        return found_;
    }

private:
    std::string_view text_;
    std::string_view pattern_;
    size_t from_ = 0;
    size_t found_ = npos;
    bool searched_ = false;
};
// clang-format on

// Where the comment opened at lt ends (just past it), or npos when it never does.
size_t comment_end(size_t lt, Finder& dashes, Finder& bang) {
    const size_t d = dashes.next(lt + 2);
    const size_t b = bang.next(lt + 4);
    size_t end = npos;
    if (d != npos) end = d + 3;
    if (b != npos) end = std::min(end, b + 4);
    return end;
}

// Where a tag scan stands: outside quotes (right after "=" or not), or
// inside a value quoted with a quotation mark or an apostrophe.
enum TagState : uint8_t { kPlain, kAfterEquals, kInDouble, kInSingle };

struct TagStep {
    size_t next;
    TagState state;
    bool ends_tag;
};

// One step of a tag scan at doc[i]. A quote opens a value only right after
// "=" (white space between allowed), and the same character closes it.
TagStep tag_step(std::string_view doc, size_t i, TagState state) {
    const char c = doc[i];
    if (state == kInDouble || state == kInSingle) {
        const char quote = state == kInDouble ? '"' : '\'';
        return {i + 1, c == quote ? kPlain : state, false};
    }
    if (c == '>') return {i + 1, state, true};
    if (state == kAfterEquals && c == '"') return {i + 1, kInDouble, false};
    if (state == kAfterEquals && c == '\'') return {i + 1, kInSingle, false};
    if (static_cast<unsigned char>(c) < 0x80) {
        if (text::is_white_space(static_cast<char32_t>(c))) return {i + 1, state, false};
        return {i + 1, c == '=' ? kAfterEquals : kPlain, false};
    }
    size_t next = i;
    const auto cp = text::next_code_point(doc, next);
    return {next, cp && text::is_white_space(*cp) ? state : kPlain, false};
}

// The ">" that ends each tag. When the quotes never let a scan reach a ">",
// the first ">" ends the tag after all. Such a scan runs to the end of the
// document, so after the first one a table built backwards in one pass tells
// for every position whether a scan from there would: a document full of
// such tags costs two passes, not one per tag.
class TagEnds {
public:
    explicit TagEnds(std::string_view doc) : doc_(doc), first_gt_(doc, ">") {}

    size_t after(size_t lt) {
        if (unclosed_.empty() || (unclosed_[lt + 1] & (1u << kPlain)) == 0) {
            TagState state = kPlain;
            for (size_t i = lt + 1; i < doc_.size();) {
                const TagStep step = tag_step(doc_, i, state);
                if (step.ends_tag) return i;
                i = step.next;
                state = step.state;
            }
            if (unclosed_.empty()) build_unclosed();
        }
        return first_gt_.next(lt + 1);
    }

private:
    // Bit s of unclosed_[i]: a scan at i in state s meets no ">" outside quotes.
    void build_unclosed() {
        unclosed_.assign(doc_.size() + 1, 0x0F);
        for (size_t i = doc_.size(); i-- > 0;) {
            uint8_t bits = 0;
            for (const TagState s : {kPlain, kAfterEquals, kInDouble, kInSingle}) {
                const TagStep step = tag_step(doc_, i, s);
                if (!step.ends_tag && (unclosed_[step.next] & (1u << step.state)) != 0)
                    bits = static_cast<uint8_t>(bits | (1u << s));
            }
            unclosed_[i] = bits;
        }
    }

    std::string_view doc_;
    Finder first_gt_;
    std::vector<uint8_t> unclosed_;
};

// Just past the element's closing tag and the ">" after it, or npos.
size_t after_closing_tag(std::string_view lower, std::string_view name, size_t from) {
    const std::string needle = "</" + std::string(name);
    for (size_t at = lower.find(needle, from); at != npos; at = lower.find(needle, at + 1)) {
        const size_t next = at + needle.size();
        if (next < lower.size() && ends_tag_name(lower[next])) {
            const size_t gt = lower.find('>', next);
            return gt == npos ? npos : gt + 1;
        }
    }
    return npos;
}

// ---- References ----------------------------------------------------------

struct NamedReference {
    std::string_view name;
    char32_t value;  // 0: the reference is removed
};

constexpr std::array<NamedReference, 50> kNamedReferences = {{
    {"lt", U'<'},      {"gt", U'>'},      {"amp", U'&'},     {"quot", U'"'},     {"apos", U'\''},   {"nbsp", U' '},
    {"shy", 0},        {"reg", 0xAE},     {"deg", 0xB0},     {"copy", 0xA9},     {"euro", 0x20AC},  {"bull", 0x2022},
    {"trade", 0x2122}, {"times", 0xD7},   {"middot", 0xB7},  {"hellip", 0x2026}, {"ndash", 0x2013}, {"mdash", 0x2014},
    {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"sbquo", 0x201A}, {"agrave", 0xE0},   {"egrave", 0xE8},  {"ccedil", 0xE7},
    {"ntilde", 0xF1},  {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"bdquo", 0x201E},  {"laquo", 0xAB},   {"raquo", 0xBB},
    {"iexcl", 0xA1},   {"iquest", 0xBF},  {"szlig", 0xDF},   {"auml", 0xE4},     {"ouml", 0xF6},    {"uuml", 0xFC},
    {"Auml", 0xC4},    {"Ouml", 0xD6},    {"Uuml", 0xDC},    {"aacute", 0xE1},   {"eacute", 0xE9},  {"iacute", 0xED},
    {"oacute", 0xF3},  {"uacute", 0xFA},  {"Aacute", 0xC1},  {"Eacute", 0xC9},   {"Iacute", 0xCD},  {"Oacute", 0xD3},
    {"Uacute", 0xDA},  {"Ntilde", 0xD1},
}};

// What a reference name stands for: nullopt when it is not understood (it
// then stays as text), 0 when the reference is removed.
std::optional<char32_t> reference_value(std::string_view name) {
    if (!name.starts_with('#')) {
        const auto* found = std::ranges::find(kNamedReferences, name, &NamedReference::name);
        if (found == kNamedReferences.end()) return std::nullopt;
        return found->value;
    }
    std::string_view digits = name.substr(1);
    uint32_t base = 10;
    if (digits.starts_with('x') || digits.starts_with('X')) {
        base = 16;
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    // A name has at most ten bytes, so eight hexadecimal digits at most.
    uint64_t value = 0;
    for (const char c : digits) {
        uint32_t d;
        if (is_ascii_digit(c)) d = static_cast<uint32_t>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
        else return std::nullopt;
        value = value * base + d;
    }
    if (value >= 128 && value <= 159) return windows_1252(static_cast<uint8_t>(value));
    if (value == 0 || value == 173 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0;
    return static_cast<char32_t>(value);
}

// The WHATWG index for 0x80..0x9F; the holes map to themselves.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

}  // namespace

std::string tidy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool blank_between = false;
    for_each_line(text, [&](std::string_view line) {
        bool blank = true;
        size_t word = npos;
        const auto end_word = [&](size_t at) {
            if (word == npos) return;
            if (blank && !out.empty()) out += blank_between ? "\n\n" : "\n";
            if (!blank) out += ' ';
            out.append(line.substr(word, at - word));
            blank = false;
            word = npos;
        };
        for (size_t i = 0; i < line.size();) {
            const size_t at = i;
            const auto c = text::next_code_point(line, i);
            if (c && text::is_white_space(*c)) end_word(at);
            else if (word == npos) word = at;
        }
        end_word(line.size());
        if (blank) blank_between = !out.empty();
        else blank_between = false;
    });
    return out;
}

std::string from_markdown(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for_each_line(text, [&](std::string_view line) { markdown_line(out, line); });
    return tidy(out);
}

std::string inline_markdown(std::string_view line) {
    std::string linked;
    linked.reserve(line.size());
    size_t pos = 0;
    while (pos < line.size()) {
        const size_t open = line.find('[', pos);
        const size_t close = open == npos ? npos : line.find(']', open + 1);
        if (close == npos) break;
        if (close + 1 >= line.size() || line[close + 1] != '(') {
            linked.append(line.substr(pos, close + 1 - pos));
            pos = close + 1;
            continue;
        }
        const size_t target_end = line.find(')', close + 2);
        if (target_end == npos) break;
        const size_t before = open > pos && line[open - 1] == '!' ? open - 1 : open;
        linked.append(line.substr(pos, before - pos));
        linked.append(line.substr(open + 1, close - open - 1));
        pos = target_end + 1;
    }
    if (pos < line.size()) linked.append(line.substr(pos));

    std::string out = remove_pairs(remove_pairs(linked, "**"), "__");
    std::erase_if(out, [](char c) { return c == '*' || c == '`'; });
    return out;
}

std::string from_html(std::string_view doc) {
    // Tag names are matched in one lower-cased copy with the same byte positions.
    std::string lower(doc);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

    std::string out;
    out.reserve(doc.size());
    Finder dashes(doc, "-->");
    Finder bang(doc, "--!>");
    TagEnds tag_ends(doc);
    size_t pos = 0;
    while (pos < doc.size()) {
        const size_t lt = doc.find('<', pos);
        if (lt == npos) {
            out.append(doc.substr(pos));
            break;
        }
        out.append(doc.substr(pos, lt - pos));
        if (lt + 1 == doc.size() || !opens_markup(doc[lt + 1])) {
            out += '<';
            pos = lt + 1;
            continue;
        }
        if (doc.substr(lt, 4) == "<!--") {
            pos = comment_end(lt, dashes, bang);
            continue;
        }
        const size_t gt = tag_ends.after(lt);
        if (gt == npos) break;

        size_t name_start = lt + 1;
        while (lower[name_start] == '/') ++name_start;
        size_t name_end = name_start;
        while (!ends_tag_name(lower[name_end])) ++name_end;  // stops at gt at the latest
        const std::string_view name = std::string_view(lower).substr(name_start, name_end - name_start);
        const bool closing = doc[lt + 1] == '/';

        if (name == "br") out += '\n';
        else if (name == "td" || name == "th") out += ' ';
        else if (listed(kBlockTags, name)) out += "\n\n";

        pos = gt + 1;
        if (!closing && listed(kDroppedContent, name)) pos = after_closing_tag(lower, name, pos);
    }
    return tidy(decode_entities(out));
}

std::string decode_entities(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (size_t amp = text.find('&'); amp != npos; amp = text.find('&', amp + 1)) {
        const size_t semi = text.substr(amp + 1, 11).find(';');
        if (semi == npos || semi == 0) continue;
        const auto value = reference_value(text.substr(amp + 1, semi));
        if (!value) continue;
        out.append(text.substr(pos, amp - pos));
        if (*value != 0) text::append_utf8(out, *value);
        pos = amp + 1 + semi + 1;
        amp = pos - 1;  // the scan goes on after the ";"
    }
    out.append(text.substr(pos));
    return out;
}

char32_t windows_1252(uint8_t byte) {
    if (byte >= 0x80 && byte <= 0x9F) return kWindows1252High[byte - 0x80];
    return byte;
}

}  // namespace kelmor::text_file
