/*
 * Tables of inputs and expected texts for turning Markdown and HTML into plain text that can be
 * read aloud. The tables start with tidying of white space and go on to the converters, which
 * first remove markup and leave the result tidied. For HTML, tags are removed first, then
 * character references are decoded once, then the text is tidied; several rows depend on that
 * order. The Windows-1252 table at the end also explains the numeric references from 128 to 159.
 */
#include "readaloud/plain_text.h"

#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace kelmor::text_file {
namespace {

using Cases = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Runs one converter over a table. The expectation does not end the test, so the rows after a
// failing one are still tried.
template <typename F>
void check(F&& convert, Cases cases) {
    for (const auto& [input, want] : cases) {
        // Quoted, so that a failure names its row even where the input is white space or empty.
        SCOPED_TRACE(text::debug_quote(input));
        EXPECT_EQ(convert(input), want);
    }
}

// Runs of blanks shrink to one space, and two or more line breaks to one blank line. A line with
// only blanks counts as empty: "y\n \t \ny" gives "y\n\ny". CR LF is one line break, but a lone CR
// is mere white space.
TEST(Tidy, WordsLinesAndParagraphs) {
    check(tidy, {
                    {"", ""},
                    {"one  \t two", "one two"},
                    {"first\n\n\n\nsecond", "first\n\nsecond"},
                    {"first\nsecond", "first\nsecond"},
                    {" \n\t\n  \n", ""},
                    {"\n\n  lead and trail  \n\n\n", "lead and trail"},
                    {"crlf\r\nlines\r\n\r\nnext\r\n", "crlf\nlines\n\nnext"},
                    {"lone\rreturn", "lone return"},
                    // White_Space beyond ASCII separates words but breaks no line.
                    {"a\u00A0b\u2028c\u3000\u0085d", "a b c d"},
                    {"x\f\vy\n \t \ny", "x y\n\ny"},
                });
}

// A heading needs one to six marks, a blank and some text; "###" and "## ##" have no text and stay
// whole. Closing marks go even without a blank before them, which costs "C#" its last character. A
// heading becomes a paragraph of its own.
TEST(FromMarkdown, HeadingsAndQuotes) {
    // Only the first unbroken run of ">" is removed, so "> > quoted twice" keeps its second mark.
    // The quote mark goes before the heading is looked for, which is why "> # Quoted heading"
    // loses both.
    check(from_markdown, {
                             {"# Title ##", "Title"},
                             {"## Title ends in C#", "Title ends in C"},
                             {"###", "###"},
                             {"## ##", "## ##"},
                             {"####### seven is no heading", "####### seven is no heading"},
                             {"#tag", "#tag"},
                             {"###### six", "six"},
                             {"Intro\n# Head\nBody", "Intro\n\nHead\n\nBody"},
                             {">> quoted", "quoted"},
                             {"> > quoted twice", "> quoted twice"},
                             {"> # Quoted heading\nafter", "Quoted heading\n\nafter"},
                             {"  # Indented heading  ", "Indented heading"},
                         });
}

TEST(FromMarkdown, ListItems) {
    check(from_markdown, {
                             {"- [x] done", "done"},
                             {"- [X] kept box", "[X] kept box"},
                             {"* [ ] [ ] [x] [x] todo", "todo"},
                             {"- [x] [ ] order matters", "[ ] order matters"},
                             {"+ plus\n- minus\n* star", "plus\n\nminus\n\nstar"},
                             {"1) first\n2. second\n10. tenth", "first\n\nsecond\n\ntenth"},
                             {"1.no space", "1.no space"},
                             {"-not an item", "-not an item"},
                         });
}

// Fence lines vanish and end the paragraph, but what they enclose is converted like other lines.
// "- - -" has to be seen as a rule before it can be taken for a list item. Tables, underlined
// headings, strike-through and HTML tags pass unchanged.
TEST(FromMarkdown, BlocksAndPassThrough) {
    check(from_markdown, {
                             {"```python\ncode = 1\n```\nafter", "code = 1\n\nafter"},
                             {"~~~\n# fenced lines convert as any\n~~~", "fenced lines convert as any"},
                             {"a\n- - -\nb", "a\n\nb"},
                             {"***", ""},
                             {"_ _ _", ""},
                             {"line one\nline two", "line one\nline two"},
                             {"| a | b |\n|---|---|", "| a | b |\n|---|---|"},
                             {"Title\n=====", "Title\n====="},
                             {"\\*escaped ~~struck~~ <b>tag</b>", "\\escaped ~~struck~~ <b>tag</b>"},
                             {"para\r\n\r\n\r\nnext", "para\n\nnext"},
                         });
}

// A link's text runs from the first "[" to the next "]", which must be followed directly by "(".
// So "[a [b](c) d" has the text "a [b", and "[ref] (x)" is no link.
TEST(InlineMarkdown, LinksImagesAndEmphasis) {
    // Asterisks and backticks are dropped wherever they stand, underscores only in pairs. That
    // keeps snake_case_name whole and leaves one underscore on each side of "___y___".
    check(inline_markdown, {
                               {"See [the docs](http://x.y/a) and ![a cat](cat.png).", "See the docs and a cat."},
                               {"[a](b)[c](d)", "ac"},
                               {"!![twice](u)", "!twice"},
                               {"[ref] (x)", "[ref] (x)"},
                               {"[x]y[a](b)", "[x]ya"},
                               {"[open](no close", "[open](no close"},
                               {"[no close", "[no close"},
                               {"a] [b", "a] [b"},
                               {"[a [b](c) d", "a [b d"},
                               {"__bold__ and snake_case_name", "bold and snake_case_name"},
                               {"**b** *i* `c` ***x*** ___y___", "b i c x _y_"},
                               {"**[link](t)**", "link"},
                           });
}

// Block elements and table rows part paragraphs, a br breaks the line, cells are parted by a
// space, and inline tags leave no gap. Names match in either case. Line breaks in the source text
// are kept, as between "line1" and "line2".
TEST(FromHtml, TagsAndBlocks) {
    check(from_html, {
                         {"<p>One</p><p>Two</p>", "One\n\nTwo"},
                         {"a<br>b<BR/>c", "a\nb\nc"},
                         {"<table><tr><td>a</td><td>b</td></tr><tr><th>c</th></tr></table>", "a b\n\nc"},
                         {"<table><tr><th>a</th><th>b</th></tr></table>", "a b"},
                         {"<h1>T</h1>body<ul><li>x</li><li>y</li></ul>", "T\n\nbody\n\nx\n\ny"},
                         {"<DIV CLASS=x>caps</DIV>", "caps"},
                         {"<span>in</span>line", "inline"},
                         {"<!DOCTYPE html><html><body>Hi</body></html>", "Hi"},
                         {"<?xml version='1.0'?>x", "x"},
                         {"<![CDATA[gone]]>kept", "kept"},
                         {"line1\nline2<div>x</div>\n\n\n<div>y</div>", "line1\nline2\n\nx\n\ny"},
                     });
}

// A "<" before a blank, a digit or the end is text. Before a letter it opens a tag, and an
// unclosed tag takes the rest with it. "<!-->" and "<!--->" are complete comments, "--!>" ends one
// too, and "-- >" does not.
TEST(FromHtml, StrayMarkupAndQuotes) {
    // A ">" inside a quoted value does not end the tag, but a quote counts only at the start of a
    // value, so the apostrophe in "it's" hides nothing. When no ">" is left outside quotes, the
    // first one ends the tag after all: "<a title=\"x>y" gives "y".
    check(from_html, {
                         {"a < b", "a < b"},
                         {"<3 and x<", "<3 and x<"},
                         {"kept <b and the rest is gone", "kept"},
                         {"kept <!-- no end", "kept"},
                         {"a<!-->b", "ab"},
                         {"a<!--->b", "ab"},
                         {"a<!-- x --!>b -->c", "ab -->c"},
                         {"a<!-- x -- > y -->b", "ab"},
                         {"<a title='x>y' href=x>link</a>", "link"},
                         {"<a href = \"x>y\">z</a>", "z"},
                         {"<a b=\u3000\"x>y\">z</a>", "z"},
                         {"<p class=it's>x</p>", "x"},
                         // The quote never closes: the first ">" ends the tag.
                         {"<a title=\"x>y", "y"},
                         // Quotes that balance but hide every later ">", then a tag that closes.
                         {"<a b=\">\"x<a b=\">\"y", "\"x\"y"},
                         {"<a b=\">x<p>y", "x\n\ny"},
                         {"<a b=\">x<p c=\"d\">y<a e='>z", "yz"},
                         {"a<!-- x --!>b<!-- y -->c<!--z -->d<!--e", "abcd"},
                     });
}

// The content goes along with the element, up to an end tag of exactly that name in either case;
// "</scripts>" does not end a script. Without an end tag the rest of the input is dropped. A stray
// end tag removes only itself, and "<scripts>" is an ordinary tag.
TEST(FromHtml, DroppedElements) {
    check(from_html, {
                         {"<script>var a = '<p>';</script>Hi", "Hi"},
                         {"<style>p{}</style><title>T</title><template><p>x</p></template>ok", "ok"},
                         {"<SCRIPT type=x>x</Script >y", "y"},
                         {"<script>x</scripts>y</script\t>z", "z"},
                         {"<script>x</script", ""},
                         {"<script>never closed", ""},
                         {"<script>x</script trailing>after", "after"},
                         {"a</script>b</title>c", "abc"},
                         {"<scripts>shown</scripts>", "shown"},
                     });
}

// One pass only: "&amp;lt;" becomes "&lt;" and is not decoded again. Numbers 128 to 159 are read
// as Windows-1252, so 150 is U+2013. Zero, surrogates, numbers above U+10FFFF and soft hyphens
// yield nothing, while malformed or unknown references stay as written.
TEST(DecodeEntities, References) {
    // "&#160;" gives a real no-break space, but "&nbsp;" a plain one. One more zero than in
    // "&#000000065;" puts the semicolon out of reach, and the reference is left alone.
    check(decode_entities, {
                               {"&amp;lt;", "&lt;"},
                               {"&#65;&#x41;&#X41;&#0065;", "AAAA"},
                               {"&#150;&#x80;&#129;", "\u2013\u20AC\u0081"},
                               {"[&#0;&#173;&#xD800;&shy;&#x110000;&#xDFFF;]", "[]"},
                               {"&#x10FFFF;&#128512;", "\U0010FFFF\U0001F600"},
                               {"&#160;&nbsp;", "\u00A0 "},
                               {"&AMP; &Lt; &foo; &;", "&AMP; &Lt; &foo; &;"},
                               {"&#; &#x; &#12a; &#xG; &#-1;", "&#; &#x; &#12a; &#xG; &#-1;"},
                               {"& no semicolon here;", "& no semicolon here;"},
                               {"&&lt;", "&<"},
                               {"&#000000065;", "A"},  // ten bytes of name: ";" is the 11th byte
                               {"&#0000000065;", "&#0000000065;"},
                               {"&lt", "&lt"},
                           });
}

TEST(DecodeEntities, EveryNamedReference) {
    // clang-format off
    const std::pair<std::string_view, std::string_view> table[] = {
        {"lt", "<"},         {"gt", ">"},         {"amp", "&"},        {"quot", "\""},      {"apos", "'"},
        {"nbsp", " "},       {"shy", ""},         {"reg", "®"},        {"deg", "°"},        {"copy", "©"},
        {"euro", "€"},       {"bull", "•"},       {"trade", "™"},      {"times", "×"},      {"middot", "·"},
        {"hellip", "…"},     {"ndash", "–"},      {"mdash", "—"},      {"lsquo", "‘"},      {"rsquo", "’"},
        {"sbquo", "‚"},      {"agrave", "à"},     {"egrave", "è"},     {"ccedil", "ç"},     {"ntilde", "ñ"},
        {"ldquo", "“"},      {"rdquo", "”"},      {"bdquo", "„"},      {"laquo", "«"},      {"raquo", "»"},
        {"iexcl", "¡"},      {"iquest", "¿"},     {"szlig", "ß"},      {"auml", "ä"},       {"ouml", "ö"},
        {"uuml", "ü"},       {"Auml", "Ä"},       {"Ouml", "Ö"},       {"Uuml", "Ü"},       {"aacute", "á"},
        {"eacute", "é"},     {"iacute", "í"},     {"oacute", "ó"},     {"uacute", "ú"},     {"Aacute", "Á"},
        {"Eacute", "É"},     {"Iacute", "Í"},     {"Oacute", "Ó"},     {"Uacute", "Ú"},     {"Ntilde", "Ñ"},
    };
    // clang-format on
    for (const auto& [name, want] : table) {
        SCOPED_TRACE(name);
        // The brackets show that the neighbours are untouched, and make the empty result of "shy"
        // visible as "<>".
        EXPECT_EQ(decode_entities("<&" + std::string(name) + ";>"), "<" + std::string(want) + ">");
    }
    // Case is part of the name: "Eacute" and "eacute" are two letters, and other spellings are
    // unknown.
    EXPECT_EQ(decode_entities("&Eacute;&EACUTE;&eAcute;"), "É&EACUTE;&eAcute;");
}

// Tidying comes last, so it also acts on decoded characters: two "&nbsp;" shrink to one space, and
// three "&#10;" become a single blank line.
TEST(FromHtml, ReferencesAfterTagsThenTidy) {
    // Decoded once, after the tags are gone: an encoded tag stays text.
    check(from_html, {
                         {"&lt;p&gt;text&lt;/p&gt;", "<p>text</p>"},
                         {"caf&eacute;&nbsp;&nbsp;au&#8209;lait", "café au\u2011lait"},
                         {"a&#10;&#10;&#10;b", "a\n\nb"},
                     });
}

// Only 0x80 to 0x9F differ from the code point of the same number. The five unassigned bytes in
// that range, such as 0x81, map to themselves.
TEST(Windows1252, HighBytesAndHoles) {
    // clang-format off
    const std::pair<uint8_t, char32_t> cases[] = {
        {0x00, 0x0000}, {0x41, 0x0041}, {0x7F, 0x007F}, {0x80, 0x20AC}, {0x81, 0x0081}, {0x85, 0x2026},
        {0x8D, 0x008D}, {0x8F, 0x008F}, {0x90, 0x0090}, {0x96, 0x2013}, {0x9D, 0x009D}, {0x9F, 0x0178},
        {0xA0, 0x00A0}, {0xE9, 0x00E9}, {0xFF, 0x00FF},
    };
    // clang-format on
    for (const auto& [byte, want] : cases) {
        // As a number; a uint8_t would be printed as a character.
        SCOPED_TRACE(int(byte));
        EXPECT_EQ(windows_1252(byte), want);
    }
}

}  // namespace
}  // namespace kelmor::text_file
