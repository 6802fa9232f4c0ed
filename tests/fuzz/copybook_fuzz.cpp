// The copybook reader on arbitrary text: it must refuse or accept without
// crashing, and an accepted layout must hold together: every field inside the
// record, and a row of any record writable both ways. The fast number
// decoders, the vector rows and the flat CSV reader must give what the
// general ones give.
#include "copybook.h"
#include "fast_values.h"
#include "rows.h"

#include "Generic7.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

namespace {

const text_page& latin1_page()
{
    static std::unique_ptr<text_page> page = [] {
        auto made = std::make_unique<text_page>();
        text_page_from_latin1(ebcdic_to_ascii_table, ascii_to_ebcdic_table, *made);
        return made;
    }();
    return *page;
}

// A few layouts whose rows are short enough for the fuzzer to make: numbers
// the vector way reads in chunks, with a text and a binary field among them.
struct row_layout {
    copybook_layout layout;
    row_plan plan;
    record_builder builder;
};

const row_layout& fixed_layout(std::size_t index)
{
    static const char* const copybooks[] = {
        "01 R. 05 A PIC S9(3)V9 COMP-3. 05 B PIC 9(2).\n",
        "01 R. 05 A PIC S9(2) SIGN LEADING. 05 T PIC X(2). 05 B PIC SV9(3) COMP-3.\n",
        "01 R. 05 A PIC S9(9)V99 COMP-3 OCCURS 5. 05 B PIC S9(4) COMP.\n",
        "01 R. 05 A PIC 9 OCCURS 30. 05 B PIC S9(2)V9(2) OCCURS 4.\n",
    };
    static std::unique_ptr<row_layout[]> layouts = [] {
        std::unique_ptr<row_layout[]> made(new row_layout[std::size(copybooks)]);
        for (std::size_t i = 0; i < std::size(copybooks); ++i) {
            copybook_error error;
            if (!read_copybook(copybooks[i], made[i].layout, error))
                __builtin_trap();
            make_row_plan(made[i].layout, made[i].plan);
            begin_records_from_rows(made[i].builder, made[i].plan, latin1_page(), nullptr);
        }
        return made;
    }();
    return layouts[index % std::size(copybooks)];
}

// The input (after its first byte, which picks the layout) as CSV rows: the
// vector way, the scalar way and the general reader write the same record
// for every row a plain way takes.
void check_plain_rows(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return;
    const row_layout& fixed = fixed_layout(data[0]);
    const record_builder& plain = fixed.builder;
    if (!builds_plain_records(plain))
        __builtin_trap();
    const char* text = reinterpret_cast<const char*>(data + 1);
    const std::size_t count = size - 1;
    const std::uint32_t length = fixed.layout.length;
    std::string scalar(length + 8, '\0'), vector(length + 8, '\0');
    record_builder general;
    begin_records_from_rows(general, fixed.plan, latin1_page(), nullptr);
    for (std::size_t at = 0; at < count;) {
        const std::size_t by_scalar = build_plain_record_scalar(
            plain, text + at, count - at, reinterpret_cast<unsigned char*>(scalar.data()));
        const std::size_t by_vector = build_plain_record_avx512(
            plain, text + at, count - at, reinterpret_cast<unsigned char*>(vector.data()));
        if (by_vector != 0 &&
            (by_vector != by_scalar || std::memcmp(vector.data(), scalar.data(), length) != 0))
            __builtin_trap();
        if (by_scalar == 0) {
            const void* line_end = std::memchr(text + at, '\n', count - at);
            at = line_end == nullptr
                     ? count
                     : static_cast<std::size_t>(static_cast<const char*>(line_end) - text) + 1;
            continue;
        }
        csv_reader reader;
        bool row_done = false;
        if (csv_take(reader, text + at, by_scalar, row_done) != by_scalar || !row_done ||
            reader.bad_quote || !build_record(general, reader) || general.length != length ||
            std::memcmp(general.record.data(), scalar.data(), length) != 0)
            __builtin_trap();
        at += by_scalar;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    check_plain_rows(data, size);
    std::string_view source(reinterpret_cast<const char*>(data), size);
    copybook_layout layout;
    copybook_error error;
    if (!read_copybook(source, layout, error)) {
        if (error.message.empty())
            __builtin_trap();
        return 0;
    }
    for (const layout_item& item : layout.items)
        if (std::uint64_t{item.offset} + std::uint64_t{item.size} * item.occurs_max > layout.length)
            __builtin_trap();
    if (layout.length > 4096)
        return 0;
    const text_page* page = &latin1_page();
    row_plan plan;
    make_row_plan(layout, plan);
    if (plan.ops.size() > 100000)
        return 0;
    // The copybook's own bytes as a record, to rows and back.
    std::string record(layout.length, '\x40');
    record.replace(0, std::min<std::size_t>(size, layout.length), source.substr(0, layout.length));
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(record.data());
    for (const layout_item& item : layout.items) {
        const field_shape shape = shape_of(item);
        if (item.kind == FIELD_GROUP || item.kind == FIELD_TEXT || !decodes_fast(shape))
            continue;
        char expected[longest_number_text], got[longest_number_text + 48];
        const int length = decode_number(shape, bytes + item.offset, expected);
        if (decode_number_fast(shape, bytes + item.offset, bytes, bytes + layout.length, got) !=
                length ||
            (length > 0 && std::memcmp(expected, got, static_cast<std::size_t>(length)) != 0))
            __builtin_trap();
    }
    for (row_format format : {ROWS_CSV, ROWS_JSON}) {
        row_writer writer;
        begin_rows(writer, plan, *page, format, false, false, nullptr);
        if (shape_record(writer, bytes, layout.length) != SHAPE_READY)
            return 0;
        std::string out;
        append_row(writer, bytes, writer.length, 1, 0, false, out);
        if (format == ROWS_JSON)
            continue;
        if (!writer.chunks.empty()) {
            // The vector loops write what the scalar walk writes.
            row_writer scalar = writer;
            scalar.chunks.clear();
            scalar.chunk_at.clear();
            std::string walked;
            append_row(scalar, bytes, writer.length, 1, 0, false, walked);
            if (walked != out)
                __builtin_trap();
        }
        csv_reader reader;
        bool row_done = false;
        if (csv_take(reader, out.data(), out.size(), row_done) != out.size() || !row_done)
            __builtin_trap();
        record_builder builder;
        begin_records_from_rows(builder, plan, *page, nullptr);
        const bool built = build_record(builder, reader);
        if (builds_plain_records(builder)) {
            std::string plain(layout.length + 8, '\0');
            unsigned char* to = reinterpret_cast<unsigned char*>(plain.data());
            if (build_plain_record(builder, out.data(), out.size(), to) != 0 &&
                (!built || std::memcmp(to, builder.record.data(), layout.length) != 0))
                __builtin_trap();
            if (build_plain_record_avx512(builder, out.data(), out.size(), to) != 0 &&
                (!built || std::memcmp(to, builder.record.data(), layout.length) != 0))
                __builtin_trap();
        }
    }
    return 0;
}
