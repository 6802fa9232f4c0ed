// Differential fuzzing: every kernel this CPU can run against the scalar
// reference, on random bytes, lengths and start offsets. The first input
// byte picks the job: bit 0 the direction, bits 1-2 the byte translation
// through the built-in tables (0) or through a table drawn from the next 256
// bytes (3: any mapping, not only a permutation, as a code page can have),
// or the UTF-8 conversion from EBCDIC (1) or to it (2); the second byte the
// misalignment. The UTF-8 conversions draw a page from the next
// four bytes, and convert either the rest as it is or, with bit 0, the rest
// read as characters of the page written in UTF-8 (mostly valid). The byte
// translation runs in place and while copying, and the search for every
// byte of a value (line ends, or the first byte) runs on the same bytes.
// With bits 1-2 clear and bit 3 or 4 set, the job is records to lines (3)
// or lines to records (4) instead.
#include "Generic7.h"
#include "kernels.h"
#include "utf8.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// The bytes at offset in a block of exactly offset + size bytes, so that
// AddressSanitizer sees any access past them.
struct exact_block {
    std::unique_ptr<unsigned char[]> block;
    unsigned char* at;
    exact_block(std::size_t offset, std::size_t size)
        : block(new unsigned char[offset + size]), at(block.get() + offset)
    {
    }
};

void fuzz_byte_kernels(translation_mode mode, bool drawn_table, std::size_t offset,
                       const unsigned char* bytes, std::size_t count)
{
    const unsigned char* table =
        mode == ASCII_TO_EBCDIC ? ascii_to_ebcdic_table : ebcdic_to_ascii_table;
    unsigned char drawn[256];
    if (drawn_table) {
        if (count < sizeof drawn)
            return;
        std::memcpy(drawn, bytes, sizeof drawn);
        bytes += sizeof drawn;
        count -= sizeof drawn;
        table = drawn;
        select_code_tables(drawn, drawn);
    } else {
        select_code_tables(ebcdic_to_ascii_table, ascii_to_ebcdic_table);
    }
    std::vector<unsigned char> expected(bytes, bytes + count);
    scalar_kernel.translate(expected.data(), count, table);
    const std::uint32_t expected_high = scalar_kernel.count_high(bytes, count);

    for (int i = 0; kernel_name(i) != nullptr; ++i) {
        if (!use_kernel(kernel_name(i)))
            continue;
        exact_block buffer(offset, count);
        if (count != 0)
            std::memcpy(buffer.at, bytes, count);
        if (count_high_bytes(buffer.at, static_cast<std::uint32_t>(count)) != expected_high)
            __builtin_trap();
        // The copying translation first, from the bytes still untranslated,
        // into a destination as long as needed at another misalignment.
        exact_block copy(63 - offset, count);
        translate_copy(copy.at, buffer.at, static_cast<std::uint32_t>(count), mode);
        if (count != 0 && std::memcmp(copy.at, expected.data(), count) != 0)
            __builtin_trap();
        // Line ends, or every byte equal to the first.
        const unsigned char value = (offset & 1) != 0 && count != 0 ? bytes[0] : '\n';
        const std::size_t searched = count < 65536 ? count : 65536;
        std::vector<std::uint16_t> offsets(searched + 1), expected_offsets(searched + 1);
        const std::size_t found = find_all_bytes(buffer.at, searched, value, offsets.data());
        if (found != scalar_kernel.find_all(buffer.at, searched, value, expected_offsets.data()) ||
            !std::equal(offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(found),
                        expected_offsets.begin()))
            __builtin_trap();
        if (count_equal_bytes(buffer.at, count, value) !=
            scalar_kernel.count_equal(buffer.at, count, value))
            __builtin_trap();
        translate_buffer(buffer.at, static_cast<std::uint32_t>(count), mode);
        if (count != 0 && std::memcmp(buffer.at, expected.data(), count) != 0)
            __builtin_trap();
    }
}

struct page_tables {
    std::uint32_t characters[256];
    utf8_encoder_table encoder;
    utf8_decoder_table decoder;
};

// A page from the seed: characters below U+0080 (all of them, or some),
// then mostly those of U+0080-U+00FF or any of two or three bytes, and a few
// bytes unassigned, on random bytes; or, one time in four, a page like the
// euro pages: U+0000-U+00FF but one, and the euro sign.
void draw_page(std::uint32_t seed, page_tables& page)
{
    std::mt19937 random(seed);
    std::vector<std::uint32_t> characters;
    if (random() % 4 == 0) {
        for (std::uint32_t c = 0; c < 256; ++c)
            characters.push_back(c);
        characters[0x80 + random() % 0x80] = 0x20AC;
        std::shuffle(characters.begin(), characters.end(), random);
        std::copy(characters.begin(), characters.end(), page.characters);
        if (!build_utf8_tables(page.characters, page.encoder, page.decoder))
            __builtin_trap();
        return;
    }
    const bool all_ascii = random() % 4 != 0;
    const bool latin = random() % 2 != 0;
    for (std::uint32_t c = 0; c < 128; ++c)
        if (all_ascii || random() % 8 != 0)
            characters.push_back(c);
    const std::size_t unassigned = random() % 8;
    while (characters.size() < 256 - unassigned) {
        const std::uint32_t c = latin && random() % 16 != 0 ? 0x80 + random() % 0x80
                                : random() % 4 == 0         ? 0x800 + random() % 0xF800
                                                            : 0x80 + random() % 0x780;
        if ((c < 0xD800 || c > 0xDFFF) &&
            std::find(characters.begin(), characters.end(), c) == characters.end())
            characters.push_back(c);
    }
    characters.resize(256, unassigned_character);
    std::shuffle(characters.begin(), characters.end(), random);
    std::copy(characters.begin(), characters.end(), page.characters);
    if (!build_utf8_tables(page.characters, page.encoder, page.decoder))
        __builtin_trap();
}

// The UTF-8 of each byte's character, or of U+4E00 for an unassigned one
// (which the page most likely does not have).
std::vector<unsigned char> page_utf8(const page_tables& page, const unsigned char* bytes,
                                     std::size_t count)
{
    std::vector<unsigned char> text;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t utf8 = page.encoder.utf8[bytes[i]];
        unsigned length = page.encoder.length[bytes[i]];
        if (length == 0) {
            utf8 = 0xE4 | 0xB8 << 8 | 0x80 << 16;
            length = 3;
        }
        for (unsigned k = 0; k < length; ++k, utf8 >>= 8)
            text.push_back(static_cast<unsigned char>(utf8));
    }
    return text;
}

void fuzz_utf8_kernels(bool to_utf8, bool as_characters, std::size_t offset,
                       const unsigned char* bytes, std::size_t count)
{
    if (count < 4)
        return;
    static page_tables page; // 140 KiB: not on the stack
    std::uint32_t seed;
    std::memcpy(&seed, bytes, 4);
    draw_page(seed, page);
    std::vector<unsigned char> text(bytes + 4, bytes + count);
    if (!to_utf8 && as_characters)
        text = page_utf8(page, text.data(), text.size());
    const std::size_t size = text.size();
    const std::size_t room = to_utf8 ? 3 * size : size;

    std::vector<unsigned char> expected(room + 1);
    const transcode_result want =
        to_utf8 ? ebcdic_to_utf8_reference(text.data(), size, expected.data(), page.encoder)
                : utf8_to_ebcdic_reference(text.data(), size, expected.data(), page.decoder);
    for (int i = 0; kernel_name(i) != nullptr; ++i) {
        if (!use_kernel(kernel_name(i)))
            continue;
        exact_block input(offset, size), output(offset, room);
        if (size != 0)
            std::memcpy(input.at, text.data(), size);
        const transcode_result got = to_utf8
                                         ? ebcdic_to_utf8(input.at, size, output.at, page.encoder)
                                         : utf8_to_ebcdic(input.at, size, output.at, page.decoder);
        if (got.read != want.read || got.written != want.written || got.stop != want.stop ||
            got.fault_length != want.fault_length ||
            (want.written != 0 && std::memcmp(output.at, expected.data(), want.written) != 0))
            __builtin_trap();
    }
}

// Records to lines, run as the framer runs it (again after each line that
// reads as a line end): the lines, where they stopped and the marked data.
struct lines_run {
    std::vector<unsigned char> lines;
    const unsigned char* stopped;
    std::vector<const unsigned char*> marked;
};

lines_run run_records_to_lines(void (*kernel)(record_lines&), record_lines job, std::size_t offset,
                               std::size_t room)
{
    exact_block output(offset, room);
    // A byte of each kernel's own where it writes nothing.
    std::memset(output.at, kernel == scalar_kernel.records_to_lines ? 0xA5 : 0x5A, room);
    job.out = output.at;
    lines_run run;
    for (;;) {
        kernel(job);
        if (job.marked == nullptr)
            break;
        run.marked.push_back(job.marked + job.marked_count);
    }
    run.lines.assign(output.at, job.out);
    run.stopped = job.in;
    return run;
}

// The first two bytes choose the form: bit 0 of the first fixed-length
// records of 1 + the second byte, else RDW records; bit 1 blanks kept, bit
// 2 CR LF line ends, bit 3 data ending in CR marked, bit 4 an RDW that
// counts itself, bit 5 a drawn table (from the next 256 bytes), bit 6 RDW
// records as they come, else built from the rest: a byte of data length
// (doubled with bit 7), then the data, mostly blanks where a byte is odd.
void fuzz_records_to_lines(std::size_t offset, const unsigned char* bytes, std::size_t count)
{
    if (count < 2)
        return;
    const unsigned form = bytes[0], fixed = bytes[1];
    bytes += 2;
    count -= 2;
    const unsigned char* table = ebcdic_to_ascii_table;
    if (form & 32) {
        if (count < 256)
            return;
        table = bytes;
        bytes += 256;
        count -= 256;
    }
    const std::uint32_t counted = form & 16 ? 4 : 0;
    std::vector<unsigned char> records;
    if ((form & 1) != 0 || (form & 64) != 0) {
        records.assign(bytes, bytes + count);
    } else {
        for (std::size_t i = 0; i < count;) {
            const std::uint32_t wanted = bytes[i++] * ((form & 128) != 0 ? 2u : 1u);
            const std::uint32_t length =
                std::min<std::uint32_t>(wanted, static_cast<std::uint32_t>(count - i));
            const std::uint32_t rdw = length + counted;
            records.insert(records.end(), {static_cast<unsigned char>(rdw >> 8),
                                           static_cast<unsigned char>(rdw), 0, 0});
            for (std::uint32_t k = 0; k < length; ++k, ++i)
                records.push_back((bytes[i] & 1) != 0 ? 0x40 : bytes[i]);
        }
    }
    const std::uint32_t record_length = (form & 1) != 0 ? 1 + fixed : 0;
    const std::size_t header = record_length != 0 ? record_length : 4;
    if (records.size() < header)
        return;
    exact_block input(offset, records.size());
    std::memcpy(input.at, records.data(), records.size());
    record_lines job{};
    job.in = input.at;
    job.end = input.at + records.size();
    job.last = job.end - header;
    job.table = table;
    job.record_length = record_length;
    job.rdw_counted = counted;
    job.keep_blanks = (form & 2) != 0;
    job.line_end[0] = (form & 4) != 0 ? '\r' : '\n';
    job.line_end[1] = '\n';
    job.line_end_length = (form & 4) != 0 ? 2 : 1;
    job.cr_source = (form & 8) != 0 ? 0x0D : -1;
    // A line is at most its data and 2 bytes; a record at least 1 byte.
    const std::size_t room = 3 * records.size();
    const lines_run expected =
        run_records_to_lines(scalar_kernel.records_to_lines, job, 63 - offset, room);
    for (int i = 0; kernel_name(i) != nullptr; ++i) {
        if (!use_kernel(kernel_name(i)))
            continue;
        const piece_translation translation = current_piece_translation(EBCDIC_TO_ASCII);
        if (translation.records_to_lines == nullptr)
            continue;
        const lines_run found =
            run_records_to_lines(translation.records_to_lines, job, 63 - offset, room);
        if (found.lines != expected.lines || found.stopped != expected.stopped ||
            found.marked != expected.marked)
            __builtin_trap();
    }
}

// Lines to records: the first byte chooses the form (bit 0 fixed-length
// records of 1 + the second byte, else RDWs, bit 1 counting themselves),
// the second also the longest line for RDWs (times 2); the rest are the
// lines, a byte with its low five bits clear read as LF, so that lines are
// short and many.
void fuzz_lines_to_records(std::size_t offset, const unsigned char* bytes, std::size_t count)
{
    if (count < 2)
        return;
    const unsigned form = bytes[0], size = bytes[1];
    std::vector<unsigned char> lines(bytes + 2, bytes + count);
    for (unsigned char& byte : lines)
        if ((byte & 0x1F) == 0)
            byte = '\n';
    exact_block input(offset, lines.size());
    if (!lines.empty())
        std::memcpy(input.at, lines.data(), lines.size());
    line_records job{};
    job.in = input.at;
    job.end = input.at + lines.size();
    job.table = ascii_to_ebcdic_table;
    job.record_length = (form & 1) != 0 ? 1 + size : 0;
    job.rdw_counted = (form & 2) != 0 ? 4 : 0;
    job.longest = job.record_length != 0 ? job.record_length : 2 * size;
    // A record is at most the longest data and an RDW, or one byte's line
    // made a fixed-length record.
    const std::size_t room = (lines.size() + 1) * (job.longest + 4);
    std::vector<unsigned char> expected;
    const unsigned char* expected_stop = nullptr;
    for (int i = -1; i == -1 || kernel_name(i) != nullptr; ++i) {
        void (*kernel)(line_records&) = scalar_kernel.lines_to_records;
        if (i >= 0) {
            if (!use_kernel(kernel_name(i)))
                continue;
            kernel = current_piece_translation(ASCII_TO_EBCDIC).lines_to_records;
            if (kernel == nullptr)
                continue;
        }
        exact_block output(63 - offset, room);
        std::memset(output.at, i < 0 ? 0xA5 : 0x5A, room);
        line_records run = job;
        run.out = output.at;
        run.limit = output.at + room - (job.longest + 4);
        kernel(run);
        std::vector<unsigned char> records(output.at, run.out);
        if (i < 0) {
            expected = records;
            expected_stop = run.in;
        } else if (records != expected || run.in != expected_stop) {
            __builtin_trap();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const bool bit0 = data[0] & 1;
    const int job = (data[0] >> 1) & 3;
    const std::size_t offset = data[1] % 64;
    if ((data[0] & 24) != 0 && job == 0) {
        if ((data[0] & 8) != 0)
            fuzz_records_to_lines(offset, data + 2, size - 2);
        if ((data[0] & 16) != 0)
            fuzz_lines_to_records(offset, data + 2, size - 2);
    } else if (job == 1 || job == 2)
        fuzz_utf8_kernels(job == 1, bit0, offset, data + 2, size - 2);
    else
        fuzz_byte_kernels(bit0 ? ASCII_TO_EBCDIC : EBCDIC_TO_ASCII, job == 3, offset, data + 2,
                          size - 2);
    return 0;
}
