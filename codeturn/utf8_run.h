// --utf8: the run's side of UTF-8, beside the plain block loop.
//
// The tables of the page (or of the built-in pair, whose ISO-8859-1 side is
// then written as UTF-8), detection of UTF-8 text in the first block, and
// the loops that convert block after block in either direction. A byte or
// character that cannot be converted ends the run with a report that names
// its byte offset in the input (from 0) and its line (from 1), after every
// byte before it has been written; with --substitute it becomes the EBCDIC
// SUB (0x3F) or U+FFFD instead, and one line at the end says how many there
// were and where the first was.
#pragma once

#include "code_pages.h"
#include "records.h"
#include "run_state.h"
#include "utf8.h"

#include <cstdint>

// The character of each EBCDIC byte, one to one, and the byte each one is
// converted as (`fold`), itself but where the built-in pair is not one to
// one: EBCDIC 0x0E becomes U+001E, as it becomes 0x1E without --utf8, so
// it is converted as 0x1E; U+000E becomes 0x0E and U+001E becomes 0x1E, as
// the ASCII-to-EBCDIC table has them.
struct utf8_code {
    std::uint32_t characters[256];
    unsigned char fold[256];
};

// The code of a page (nullptr: the built-in pair), with NL and LF trading
// places when nl_is_lf, as --nl makes them without --utf8.
utf8_code make_utf8_code(const code_page_tables* page, bool nl_is_lf);

// The EBCDIC byte whose character is LF.
unsigned char line_feed_byte(const utf8_code& code);

// Builds the conversion tables of a code's characters; false when they are
// not one to one or lie outside the Basic Multilingual Plane. The bytes are
// folded before they are converted to UTF-8.
bool make_utf8_tables(const utf8_code& code, utf8_encoder_table& encoder,
                      utf8_decoder_table& decoder);

// Whether a first block is UTF-8 text: valid, with at least one sequence of
// more than one byte. A sequence cut by the end of the block counts neither
// way when more of the input follows (input_continues).
bool looks_like_utf8(const unsigned char* block, std::uint32_t length, bool input_continues);

// Report number of a byte or character that cannot be converted.
constexpr int conversion_fault_report = 1140;

// The run: tables and buffers are made before the output is opened
// (status 6 when memory is short); then the whole input is converted from
// the count bytes in run.work_buffer, as text or, with record settings, as
// records and lines through the record framer: a record of N EBCDIC bytes
// is a line of N characters. A fault ends the run with status 4 after its
// report; after a failed read it returns with run.input_read_failed set.
void prepare_utf8_run(run_state& run, const code_page_tables* page, bool nl_is_lf, bool substitute,
                      const record_settings& records);
void convert_to_utf8(run_state& run, std::uint32_t count, const char* input_name);
void convert_from_utf8(run_state& run, std::uint32_t count, const char* input_name);
