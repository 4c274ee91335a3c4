// readaloud/plain_text.h — Markdown and HTML turned into plain, speakable text,
// whitespace tidied into lines and paragraphs, HTML character references and
// the windows-1252 table.
// Guarantees: every function is pure and never fails; valid UTF-8 in gives
// valid UTF-8 out; the result of each conversion is already tidy.
// Not here: reading and decoding files (text_file.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelmor::text_file {

// Lines at line feeds (a carriage return before one belongs to the break),
// each line's words joined by single spaces, blank lines dropped; lines that
// had one or more blank lines between them get one empty line between them.
std::string tidy(std::string_view text);

// Headings and list items become paragraphs of their own; block quotes,
// fences, thematic breaks and inline markup disappear.
std::string from_markdown(std::string_view text);

// One line without its links' targets, image marks, "**", "__", "*" and "`".
std::string inline_markdown(std::string_view line);

// Tags, comments and the content of script, style, title and template
// disappear; block tags separate paragraphs; references are decoded.
std::string from_html(std::string_view text);

// Named (a fixed table of 50) and numeric HTML character references replaced
// in one pass; anything not understood stays as written.
std::string decode_entities(std::string_view text);

// The WHATWG windows-1252 mapping of one byte; the five bytes the code page
// leaves undefined map to the code points of the same value.
char32_t windows_1252(uint8_t byte);

}  // namespace kelmor::text_file
