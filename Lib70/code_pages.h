// The EBCDIC code pages that map one to one onto ISO-8859-1, and the choice
// of the pair of tables that translate_buffer uses.
//
// The tables are generated at build time from glibc's converters (see
// cmake/code_page_tables.py); the built-in pair stays the default.
#pragma once

struct code_page_tables {
    int number;       // 37 for IBM037
    const char* name; // the converter's name in iconv
    // Entry b: the ISO-8859-1 byte that EBCDIC byte b is, and the reverse.
    unsigned char to_latin1[256];
    unsigned char from_latin1[256];
};

// A page that glibc converts but that cannot be one of the pair: some byte
// is no character, or one outside ISO-8859-1.
struct refused_code_page {
    int number;
    const char* reason; // "its byte 0x9F is U+20AC, which ISO-8859-1 does not have"
};

extern const code_page_tables code_pages[];
extern const int code_page_count;
extern const refused_code_page refused_code_pages[];
extern const int refused_code_page_count;

// The page with that number, or nullptr.
const code_page_tables* find_code_page(int number);

// Why a page of that number is refused, or nullptr when none is known.
const char* code_page_refusal(int number);

// Makes EBCDIC NL (0x15) and ASCII LF convert to each other in a pair of
// tables: the EBCDIC byte that LF became trades places with 0x15, in the
// input of the EBCDIC-to-ASCII table and in the output of the other. Both
// tables keep whatever pairing they had at every other byte.
void make_nl_line_feed(unsigned char ebcdic_to_ascii[256], unsigned char ascii_to_ebcdic[256]);

// Makes translate_buffer convert between the page (nullptr: the built-in
// tables) and ISO-8859-1, with NL as LF when nl_is_lf.
void use_code_page(const code_page_tables* page, bool nl_is_lf);
