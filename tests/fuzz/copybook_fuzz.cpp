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
#include <memory>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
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
    static std::unique_ptr<text_page> page = [] {
        auto made = std::make_unique<text_page>();
        text_page_from_latin1(ebcdic_to_ascii_table, ascii_to_ebcdic_table, *made);
        return made;
    }();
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
        }
    }
    return 0;
}
