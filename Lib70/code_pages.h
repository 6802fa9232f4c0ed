// The single-byte EBCDIC code pages: the character of each of their 256
// bytes, and the choice of the pair of tables that translate_buffer uses.
//
// The characters are IBM's definitions as ICU ships them, generated once
// into Lib70/code_page_tables.cpp by scripts/code_page_tables.py (the build
// target `regenerate`) and cross-checked there against glibc's converters.
// The built-in pair of tables stays the default.
#pragma once

#include "utf8.h"

#include <cstdint>

struct code_page_tables {
    int number;           // 1141 for IBM-1141
    const char* name;     // "IBM1141", as glibc's iconv names it
    const char* icu_name; // "ibm-1141_P100-1997": IBM's definition in ICU
    // nullptr when the 256 bytes map one to one onto ISO-8859-1, so that the
    // page converts to and from ISO-8859-1; else why not (it then needs
    // --utf8): "its byte 0x9F is U+20AC, which ISO-8859-1 does not have".
    const char* latin1_refusal;
    // The Unicode character of each byte, unassigned_character for a byte
    // the page leaves unassigned. No character is given to two bytes.
    std::uint32_t characters[256];
};

extern const code_page_tables code_pages[];
extern const int code_page_count;

// Where glibc's converter of a page disagrees with IBM's definition: the
// generator lists each, and the tests check that glibc still says so.
struct glibc_difference {
    int number;
    unsigned char byte;
    std::uint32_t ibm;   // what codeturn uses
    std::uint32_t glibc; // unassigned_character when glibc has none
};
extern const glibc_difference glibc_differences[];
extern const int glibc_difference_count;

// The page with that number, or nullptr.
const code_page_tables* find_code_page(int number);

// The 256 characters of the page with that number (unassigned_character
// where the page has none), or nullptr when there is no such page.
const std::uint32_t* code_page_characters(int number);

// The pair of tables between a page that maps one to one onto ISO-8859-1
// (latin1_refusal is nullptr) and ISO-8859-1.
void latin1_tables(const code_page_tables& page, unsigned char to_latin1[256],
                   unsigned char from_latin1[256]);

// Makes EBCDIC NL (0x15) and ASCII LF convert to each other in a pair of
// tables: the EBCDIC byte that LF became trades places with 0x15, in the
// input of the EBCDIC-to-ASCII table and in the output of the other. Both
// tables keep whatever pairing they had at every other byte.
void make_nl_line_feed(unsigned char ebcdic_to_ascii[256], unsigned char ascii_to_ebcdic[256]);

// Makes translate_buffer convert between the page (nullptr: the built-in
// tables) and ISO-8859-1, with NL as LF when nl_is_lf. The page maps one to
// one onto ISO-8859-1.
void use_code_page(const code_page_tables* page, bool nl_is_lf);
