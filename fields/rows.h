// Records to rows of CSV or JSON Lines through a layout, and CSV rows back
// to records.
//
// A plan, made once from the layout, lists what a row holds in order: the
// fields (each occurrence of a table its own), and for JSON where objects and
// arrays open and close. A record is written by walking the plan once into
// one buffer.
#pragma once

#include "copybook.h"
#include "values.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum row_op_kind : int {
    OP_FIELD,
    OP_OPEN_OBJECT,
    OP_CLOSE_OBJECT,
    OP_OPEN_ARRAY,
    OP_CLOSE_ARRAY,
};

struct row_op {
    row_op_kind kind;
    int item;
    std::uint32_t offset;       // of this occurrence, in the longest record
    int odo;                    // an element of this OCCURS DEPENDING ON table, or -1
    std::uint32_t element;      // its index in the table, from 0
    int end;                    // an open: the index of its close; a field: its own
    bool named;                 // JSON writes the name before it (not in arrays)
    int gates_begin, gates_end; // in row_plan.gates: areas' items it lies in
    int column;                 // a field: its CSV column, from 0
};

// An area shared through REDEFINES (or by several 01 records): its items and
// the plan's range of each.
struct shared_area {
    int first; // the item the others redefine
    std::vector<int> members;
    std::vector<int> first_op, end_op; // [first_op, end_op) per member
};

struct row_plan {
    const copybook_layout* layout = nullptr;
    std::vector<row_op> ops;
    std::vector<int> gates;
    std::vector<std::string> columns; // CSV header names, in order
    std::vector<int> column_op;       // the op of each column
    std::vector<shared_area> areas;
    std::string header; // the CSV header row without its line end
};

void make_row_plan(const copybook_layout& layout, row_plan& plan);

// How many steps the plan of a layout would have (each occurrence of a table
// its own), to refuse one too large before making it.
std::uint64_t row_plan_size(const copybook_layout& layout);

// --segment=FIELD:VALUE=GROUP,...: the item of each record that tells which
// item of its area the record holds.
struct segment_rule {
    int field = -1;
    std::vector<std::string> values;
    std::vector<int> groups;
    std::vector<int> governed; // indices in plan.areas
};

// Parses the option's value; false with problem set when it names no field or
// group of the layout.
bool parse_segment_rule(const char* text, const row_plan& plan, segment_rule& rule,
                        std::string& problem);

enum row_format : int {
    ROWS_CSV,
    ROWS_JSON,
};

// A value that could not be decoded, or a record whose segment value is not
// listed: where the first one was.
struct bad_value_tally {
    std::uint64_t count = 0;
    std::uint64_t first_record = 0; // from 1
    std::uint64_t first_offset = 0; // of its field in the input, from 0
    int first_item = -1;
};

// A record's shape from its counts.
enum record_shape_status : int {
    SHAPE_READY,     // length is known
    SHAPE_NEED_MORE, // a count lies past the bytes given
    SHAPE_BAD_COUNT, // a count outside its table's range: bad_item, bad_offset
};

// A field of a plain layout (no OCCURS DEPENDING ON, no alternatives), whose
// place never moves: rows of such layouts are written and read by a flat walk
// of these, in column order.
struct plain_field {
    field_shape shape;
    std::uint32_t offset;
    bool fast; // a number decodes_fast (rows) or encodes_fast (records) takes
    bool wide; // records: its encoding may write 8 bytes past it
};

// A run of numeric fields of a plain row that the vector loops write at
// once, from up to 64 bytes of the record into up to 64 bytes of text. Per
// byte of the text before its leading zeros and plus signs are dropped: the
// loaded byte whose nibble it shows, and what kind of byte it is (masks with
// a bit per byte).
struct row_chunk {
    std::uint32_t offset = 0;          // of its first byte in the record
    std::uint32_t fields = 0;          // how many plain fields it takes, from its first
    std::uint64_t load = 0;            // the record bytes loaded from offset
    std::uint64_t zoned = 0;           // loaded bytes whose zone must be F
    unsigned char gather[64] = {};     // per text byte: the loaded byte it shows
    char text[64] = {};                // the constants: ',', '.', and '-' at signs
    std::uint64_t high = 0;            // shows its byte's high nibble, else the low one
    std::uint64_t digit = 0;           // a digit
    std::uint64_t sign = 0;            // a sign nibble: '-' when negative
    std::uint64_t may_be_negative = 0; // a signed field's sign
    std::uint64_t must_be_zero = 0;    // a packed field's padding nibble
    std::uint64_t lead = 0;            // a digit dropped when it and those before it are 0
    std::uint64_t starts = 0;          // per field, its first lead digit
    std::uint64_t constant = 0;        // ',' and '.'
};

struct row_writer {
    const row_plan* plan = nullptr;
    const text_page* page = nullptr;
    row_format format = ROWS_CSV;
    bool keep_blanks = false;
    bool crlf = false;
    const segment_rule* segment = nullptr;

    // The current record.
    std::vector<std::uint32_t> counts, shifts;
    std::uint32_t length = 0;     // of the record by its counts
    std::vector<char> item_on;    // per item: of its area, the one the record holds
    int bad_item = -1;            // SHAPE_BAD_COUNT: the counter
    std::uint32_t bad_offset = 0; // and its offset in the record

    bad_value_tally bad;
    std::string text;      // one value's text, as long as the longest can be
    std::vector<char> row; // one row, as long as the longest can be

    // CSV of a plain layout: its fields (else empty), and per page byte its
    // character when that is one byte and no CSV stop (else 0).
    std::vector<plain_field> plain;
    char plain_text[256];
    // For the vector loops (when avx512_rows_usable): per plain field the
    // chunk that begins with it, or -1 (in a chunk begun before, or written
    // alone); empty when the rows go the scalar way.
    std::vector<int> chunk_at;
    std::vector<row_chunk> chunks;
};

// Sets chunk_at and chunks for the writer's plain fields: what the vector
// loops need of the layout, worked out once.
void plan_row_chunks(row_writer& writer);

// The vector loops' row of a plain layout's record (as write_plain_row),
// and the scalar writing of a text field they call.
#if defined(__x86_64__)
char* write_plain_row_avx512(row_writer& writer, const unsigned char* bytes,
                             std::uint32_t available, char* out);
std::size_t write_plain_rows_avx512(row_writer& writer, const unsigned char* bytes,
                                    std::uint32_t record_length, std::size_t count, char* out,
                                    const char* limit, char*& end);
#endif
char* put_plain_text(row_writer& writer, const unsigned char* bytes, std::uint32_t size, char* out);
// One field of a plain row at `at` (the comma before it unless first), of
// the record [bytes, end): where its text ends, or nullptr when its value
// cannot be decoded.
char* put_row_field(row_writer& writer, const plain_field& field, bool first,
                    const unsigned char* bytes, const unsigned char* end, char* at);

void begin_rows(row_writer& writer, const row_plan& plan, const text_page& page, row_format format,
                bool keep_blanks, bool crlf, const segment_rule* segment);

// Reads the counts of the record at bytes[0, available) and sets its length.
// whole: the record has no more bytes than these, and a count past them is
// taken as its table's least (the fields there are empty anyway).
record_shape_status shape_record(row_writer& writer, const unsigned char* bytes,
                                 std::uint32_t available, bool whole = false);

// Appends the row of a record already shaped, of `available` bytes (fields
// past them are empty), to out. record_number counts from 1; record_offset
// is its data's offset in the input. Returns false when strict and a value
// could not be decoded (writer.bad says which); the row is then not added.
bool append_row(row_writer& writer, const unsigned char* bytes, std::uint32_t available,
                std::uint64_t record_number, std::uint64_t record_offset, bool strict,
                std::string& out);

// The most bytes write_row may write at out (its row, and room it uses past).
std::size_t row_room(const row_writer& writer);

// As append_row, the row written at out, which has row_room bytes; returns
// where the row ends, or nullptr when append_row returns false.
char* write_row(row_writer& writer, const unsigned char* bytes, std::uint32_t available,
                std::uint64_t record_number, std::uint64_t record_offset, bool strict, char* out);

// Whether write_plain_rows takes the writer's records: a plain layout in
// CSV.
inline bool writes_plain_rows(const row_writer& writer)
{
    return !writer.plain.empty();
}

// The rows of count records of record_length bytes from bytes (at least the
// layout's length each), written one after another from out while row_room
// bytes are left before limit, as write_row writes them. Stops before a
// record with a value that cannot be decoded, which is for write_row (that
// counts it and says where). Returns how many rows it wrote; end is where
// they end.
std::size_t write_plain_rows(row_writer& writer, const unsigned char* bytes,
                             std::uint32_t record_length, std::size_t count, char* out,
                             const char* limit, char*& end);

// The CSV header row with its line end.
void append_header(const row_writer& writer, std::string& out);

// ---- CSV back to records ----

// An RFC 4180 reader fed in pieces: cells of one row at a time.
struct csv_reader {
    std::string bytes;               // the row's cells, one after another
    std::vector<std::uint32_t> ends; // where each cell ends in bytes
    bool in_quotes = false;
    bool after_quote = false; // a quote inside quotes: the end, or the first of two
    bool cell_started = false;
    bool pending_cr = false;
    std::uint64_t line = 1;     // the line the next row starts on
    std::uint64_t row_line = 1; // the line the row read last started on
    bool bad_quote = false;     // a quote inside an unquoted cell, or text after a closing one
};

// Takes bytes from data[0, count) up to the end of a row. Returns how many it
// took; row_done tells whether a row is complete (read it with csv_cell).
std::size_t csv_take(csv_reader& reader, const char* data, std::size_t count, bool& row_done);
// At the end of the input: whether a last row without a line end is pending.
bool csv_finish(csv_reader& reader);
std::string_view csv_cell(const csv_reader& reader, std::size_t index);
void csv_clear_row(csv_reader& reader);

// A run of consecutive packed (or zoned) numbers of a plain layout whose
// cells, however long their values, lie within 64 bytes of text: the vector
// way reads it from one load. Its cells are lanes 0 to fields - 1; the bytes
// it writes (packed: two nibbles each) are slots, each with the lane it
// takes from and where its digit lies relative to the lane's point (or the
// cell's end when there is no point).
struct record_chunk {
    std::uint32_t first = 0;          // the index of its first field in record_builder.plain
    std::uint32_t fields = 0;         // how many, 1 to 64
    std::uint32_t offset = 0;         // of its bytes in the record
    std::uint32_t size = 0;           // how many bytes it writes, from offset
    bool packed = false;              // else zoned
    bool last = false;                // it holds the row's last cell: it ends at the line end
    std::uint64_t digit_slots = 0;    // slots that hold a digit
    std::uint64_t sign_slots = 0;     // packed: the sign nibble; zoned: the byte whose zone it is
    std::uint64_t unsigned_lanes = 0; // lanes whose value takes no '-'
    unsigned char slot_lane[64] = {};
    signed char slot_offset[64] = {};
    unsigned char most_whole[64] = {};    // per lane: digits before the point at most
    unsigned char most_fraction[64] = {}; // per lane: after it (the scale)
    unsigned char sign[64] = {}; // per lane: the positive sign (packed C or F; zoned C0 or F0)
};

struct record_builder {
    const row_plan* plan = nullptr;
    const text_page* page = nullptr;
    const segment_rule* segment = nullptr;
    std::vector<unsigned char> record;
    std::vector<unsigned char> scratch;
    std::vector<std::uint32_t> shifts;
    std::vector<char> item_on;
    std::uint32_t length = 0;
    // A failure: the column and what is wrong with its value.
    std::string problem;

    // A plain layout: its fields (else empty), per byte of the text its
    // page's byte when that is a character below 0x80 that the page has and
    // no CSV stop (else 0x100), and the
    // record of blanks that bytes outside its fields keep (empty when the
    // fields cover the record).
    std::vector<plain_field> plain;
    std::uint16_t plain_byte[256];
    std::vector<unsigned char> blanks;
    // The chunks of the vector way, in order (empty when it is not used).
    std::vector<record_chunk> chunks;
};

void begin_records_from_rows(record_builder& builder, const row_plan& plan, const text_page& page,
                             const segment_rule* segment);

// Whether the header row read is the plan's.
bool header_matches(const record_builder& builder, const csv_reader& reader);

// Builds the record of the row read into builder.record[0, builder.length);
// false with builder.problem set when a value cannot be written.
bool build_record(record_builder& builder, const csv_reader& reader);

// Whether build_plain_record may be tried: the layout is plain.
inline bool builds_plain_records(const record_builder& builder)
{
    return !builder.plain.empty();
}

// The fast way for the row at the start of text[0, readable): its record
// written at out (room for the layout's length and 8 bytes more), as
// build_record writes it. Returns the length of the row and its line end; 0,
// with nothing said, when the row is not plain (blank, quoted, a cell that is
// not a plain value that fits) or does not end within readable: then the row
// is for csv_take and build_record, which write it or say why not.
std::size_t build_plain_record(const record_builder& builder, const char* text,
                               std::size_t readable, unsigned char* out);

// As build_plain_record, row after row: up to count records, stride bytes
// apart from out (the last with 8 bytes of room after it), until a row is for
// the general way or the text ends. Returns the length of the rows built and
// sets count to how many.
std::size_t build_plain_records(const record_builder& builder, const char* text,
                                std::size_t readable, unsigned char* out, std::size_t stride,
                                std::size_t& count);

// The two ways build_plain_record takes: the vector one for rows whose
// numbers its chunks read, when this CPU has it (0 otherwise, and for any row
// it does not take exactly), and the scalar one, its reference, which takes
// every plain row. Their loops of rows: the vector one sends a row it does not
// take to the scalar way.
std::size_t build_plain_record_avx512(const record_builder& builder, const char* text,
                                      std::size_t readable, unsigned char* out);
std::size_t build_plain_record_scalar(const record_builder& builder, const char* text,
                                      std::size_t readable, unsigned char* out);
std::size_t build_plain_records_avx512(const record_builder& builder, const char* text,
                                       std::size_t readable, unsigned char* out, std::size_t stride,
                                       std::size_t& count);
std::size_t build_plain_records_scalar(const record_builder& builder, const char* text,
                                       std::size_t readable, unsigned char* out, std::size_t stride,
                                       std::size_t& count);

// The chunks of a plain layout's numbers, for build_plain_record_avx512
// (begin_records_from_rows makes them when the CPU has the vector way).
void plan_record_chunks(record_builder& builder);

// One field of a plain row by the scalar way, its cell at `at`: where the
// cell ends (at the comma or line end, not checked), or nullptr when it is
// not a plain value of the field.
const char* put_plain_field(const record_builder& builder, const plain_field& field, const char* at,
                            const char* limit, unsigned char* out);
// The length of the line end at `at` (LF or CR LF), or 0.
std::size_t plain_line_end(const char* at, const char* limit);
