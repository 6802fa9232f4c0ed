// Finding a code page and setting up the tables a run translates through.
#include "code_pages.h"

#include "Generic7.h"

#include <cstring>

namespace {

constexpr unsigned char ebcdic_nl = 0x15;
constexpr unsigned char ascii_lf = 0x0A;

// The run's own copies, changed by --nl.
unsigned char selected_to_ascii[256];
unsigned char selected_to_ebcdic[256];

} // namespace

const code_page_tables* find_code_page(int number)
{
    for (int i = 0; i < code_page_count; ++i)
        if (code_pages[i].number == number)
            return &code_pages[i];
    return nullptr;
}

const std::uint32_t* code_page_characters(int number)
{
    const code_page_tables* page = find_code_page(number);
    return page != nullptr ? page->characters : nullptr;
}

void latin1_tables(const code_page_tables& page, unsigned char to_latin1[256],
                   unsigned char from_latin1[256])
{
    for (int byte = 0; byte < 256; ++byte) {
        const auto latin1 = static_cast<unsigned char>(page.characters[byte]);
        to_latin1[byte] = latin1;
        from_latin1[latin1] = static_cast<unsigned char>(byte);
    }
}

void make_nl_line_feed(unsigned char ebcdic_to_ascii[256], unsigned char ascii_to_ebcdic[256])
{
    // Swapping two input bytes of one table and the same two output bytes of
    // the other keeps each table a permutation, and the pair inverse wherever
    // it was: also in the built-in pair, whose EBCDIC 0x0E is no inverse.
    unsigned char line_feed = ascii_to_ebcdic[ascii_lf];
    unsigned char from_nl = ebcdic_to_ascii[ebcdic_nl];
    ebcdic_to_ascii[ebcdic_nl] = ebcdic_to_ascii[line_feed];
    ebcdic_to_ascii[line_feed] = from_nl;
    for (int i = 0; i < 256; ++i) {
        if (ascii_to_ebcdic[i] == line_feed)
            ascii_to_ebcdic[i] = ebcdic_nl;
        else if (ascii_to_ebcdic[i] == ebcdic_nl)
            ascii_to_ebcdic[i] = line_feed;
    }
}

void use_code_page(const code_page_tables* page, bool nl_is_lf)
{
    if (page != nullptr) {
        latin1_tables(*page, selected_to_ascii, selected_to_ebcdic);
    } else {
        std::memcpy(selected_to_ascii, ebcdic_to_ascii_table, 256);
        std::memcpy(selected_to_ebcdic, ascii_to_ebcdic_table, 256);
    }
    if (nl_is_lf)
        make_nl_line_feed(selected_to_ascii, selected_to_ebcdic);
    select_code_tables(selected_to_ascii, selected_to_ebcdic);
}
