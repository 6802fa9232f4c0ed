// A record layout read from a COBOL copybook.
//
// Three passes, each its own function: the source lines to tokens, the
// tokens to a tree of items, the tree to a layout (offset, size, kind, scale
// and sign of every elementary item). read_copybook runs all three.
//
// Offsets are those of the longest record: every OCCURS DEPENDING ON at its
// largest count. A record's real offsets follow from its counts by
// shift_for_counts, never by reading the copybook again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---- Pass 1: tokens ----

enum token_kind : int {
    TOKEN_WORD,    // a name, a number, a PICTURE string, a keyword
    TOKEN_LITERAL, // a quoted literal, quotes removed
    TOKEN_PERIOD,  // the separator period that ends an entry
};

struct copybook_token {
    token_kind kind;
    std::string text; // words in upper case
    int line;         // from 1
    int column;       // from 1, in the source line
};

struct copybook_error {
    int line = 0; // 0: no error
    int column = 0;
    std::string message;
};

// Fixed format (sequence area in columns 1-6, indicator in column 7, text in
// 8-72) or free format, decided by copybook_is_free_format unless forced.
bool copybook_is_free_format(std::string_view source);
bool tokenize_copybook(std::string_view source, bool free_format,
                       std::vector<copybook_token>& tokens, copybook_error& error);

// ---- Passes 2 and 3: items and their layout ----

enum field_kind : int {
    FIELD_GROUP,
    FIELD_TEXT,      // PIC X, A, or an edited picture: text through the page
    FIELD_ZONED,     // USAGE DISPLAY numbers
    FIELD_PACKED,    // COMP-3, PACKED-DECIMAL
    FIELD_BINARY,    // COMP, COMP-4, BINARY: values up to the PICTURE's digits
    FIELD_NATIVE,    // COMP-5: values up to the capacity of the bytes
    FIELD_HEX_FLOAT, // COMP-1 (4 bytes), COMP-2 (8 bytes): IBM hexadecimal
};

enum sign_mode : int {
    SIGN_NONE,              // unsigned
    SIGN_TRAILING,          // overpunched in the last byte (zoned), the sign nibble (packed)
    SIGN_LEADING,           // overpunched in the first byte
    SIGN_TRAILING_SEPARATE, // a byte of its own after the digits
    SIGN_LEADING_SEPARATE,  // a byte of its own before the digits
};

struct layout_item {
    std::string name; // empty for FILLER and unnamed items
    int level = 0;
    int line = 0;    // of its entry in the copybook
    int parent = -1; // index in layout.items; -1 for the top
    std::vector<int> children;

    field_kind kind = FIELD_GROUP;
    sign_mode sign = SIGN_NONE;
    int digits = 0;           // numbers: the 9s of the PICTURE
    int scale = 0;            // digits after the point; negative with P on the right
    std::uint32_t size = 0;   // one occurrence, in bytes
    std::uint32_t offset = 0; // of the first occurrence, in the longest record

    // OCCURS: occurs_max occurrences stride bytes apart (1 and size without).
    std::uint32_t occurs_min = 1;
    std::uint32_t occurs_max = 1;
    bool occurs = false;
    int depending_on = -1; // the item that holds the count, or -1
    int odo = -1;          // index in layout.odos, or -1

    // REDEFINES: the item whose area this one shares; the items of one area
    // (the first and every one that redefines it) have the same `area`, the
    // index of the first. Several 01 records share the record the same way.
    int redefines = -1;
    int area = -1;

    // The OCCURS DEPENDING ON tables before this item in the record, whose
    // counts move it (indices in layout.odos).
    std::vector<int> moved_by;
    bool in_occurs = false; // inside a table (this item or a group above it)
};

struct odo_table {
    int item;    // the table's item
    int counter; // the item holding its count
};

struct copybook_layout {
    std::vector<layout_item> items;
    std::vector<int> top;          // items at the top, in order
    std::vector<odo_table> odos;   // in record order
    std::uint32_t length = 0;      // the longest record
    std::vector<int> end_moved_by; // the tables whose counts shorten the record
};

bool parse_copybook(const std::vector<copybook_token>& tokens, copybook_layout& layout,
                    copybook_error& error);

// The whole reader: false with error set when the copybook cannot be used.
bool read_copybook(std::string_view source, copybook_layout& layout, copybook_error& error);

// The item named so, or -1 (-2 when several items have that name). name may
// be qualified, "NAME OF GROUP" or "GROUP.NAME".
int find_item(const copybook_layout& layout, std::string_view name);

// A record's real positions: shifts[t] is how many bytes table t of
// layout.odos is shorter than at its largest count.
inline std::uint32_t shift_of(const layout_item& item, const std::uint32_t* shifts)
{
    std::uint32_t shift = 0;
    for (int table : item.moved_by)
        shift += shifts[table];
    return shift;
}
