// Throughput of every kernel this CPU can run, next to memcpy of the same
// block: the translation in place of a block of the fallback work buffer
// (61440 bytes), of the work buffer (262144) and of 1 MiB, and the detection
// count of the 61440 bytes that detection reads. The copying translation
// (the record framer's) runs on the work buffer's size and on the records of
// a 262144-byte block, 80 bytes each or 16 to 50 bytes (the data of short RDW
// records), one call per record or in batches of pieces; and the line ends
// of a block of lines found a window at a time. And the UTF-8 conversions
// of 256 KiB of German text in code page 1141 (about 3 % umlauts and sharp
// s, a few euro signs) and of text below U+0080 only, both ways.
#include "Generic7.h"
#include "code_pages.h"
#include "utf8.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t sizes[] = {61440, 262144, 1 << 20};

// 64-byte aligned, as the command's work buffer is.
unsigned char* aligned_block(std::size_t size)
{
    auto* block = static_cast<unsigned char*>(std::aligned_alloc(64, (size + 63) / 64 * 64));
    std::mt19937 random(1);
    for (std::size_t i = 0; i < size; ++i)
        block[i] = static_cast<unsigned char>(random());
    return block;
}

void translate_block(benchmark::State& state, std::string kernel, std::size_t size)
{
    use_kernel(kernel.c_str());
    unsigned char* block = aligned_block(size);
    for (auto _ : state) {
        translate_buffer(block, static_cast<std::uint32_t>(size), EBCDIC_TO_ASCII);
        benchmark::DoNotOptimize(block);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    std::free(block);
}

// The pieces end to end over a 262144-byte block: of one size, or of 16 to
// 50 bytes (piece_size 0); one translate_copy call each, or (batched) one
// kernel call per 256 pieces, as the record framer gathers them.
void copy_pieces(benchmark::State& state, std::string kernel, std::size_t piece_size, bool batched)
{
    use_kernel(kernel.c_str());
    constexpr std::size_t size = 262144;
    unsigned char* from = aligned_block(size);
    unsigned char* to = aligned_block(size);
    std::vector<translation_piece> pieces;
    for (std::size_t at = 0, n = 0;; ++n) {
        const std::size_t piece = piece_size != 0 ? piece_size : 16 + n * 13 % 35;
        if (at + piece > size)
            break;
        pieces.push_back({to + at, from + at, piece});
        at += piece;
    }
    const piece_translation translation = current_piece_translation(EBCDIC_TO_ASCII);
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (batched) {
            for (std::size_t first = 0; first < pieces.size(); first += 256)
                translation.translate_pieces(pieces.data() + first,
                                             std::min<std::size_t>(256, pieces.size() - first),
                                             translation.table);
        } else {
            for (const translation_piece& piece : pieces)
                translate_copy(piece.to, piece.from, static_cast<std::uint32_t>(piece.count),
                               EBCDIC_TO_ASCII);
        }
        bytes += static_cast<std::size_t>(pieces.back().to + pieces.back().count - to);
        benchmark::DoNotOptimize(to);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["pieces"] = static_cast<double>(pieces.size());
    std::free(from);
    std::free(to);
}

// The line ends of a 262144-byte block of lines of 45 to 80 bytes, 4096
// bytes at a time, as the record framer asks for them.
void find_line_ends(benchmark::State& state, std::string kernel)
{
    use_kernel(kernel.c_str());
    constexpr std::size_t size = 262144, window = 4096;
    unsigned char* block = aligned_block(size);
    for (std::size_t i = 0; i < size; ++i)
        block[i] = static_cast<unsigned char>('A' + i % 26);
    for (std::size_t at = 0, n = 0; at < size; at += 45 + n++ * 37 % 36)
        block[at] = '\n';
    std::vector<std::uint16_t> offsets(window + 4);
    for (auto _ : state) {
        std::size_t found = 0;
        for (std::size_t at = 0; at < size; at += window)
            found += find_all_bytes(block + at, window, '\n', offsets.data());
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    std::free(block);
}

void count_block(benchmark::State& state, std::string kernel, std::size_t size)
{
    use_kernel(kernel.c_str());
    unsigned char* block = aligned_block(size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(block);
        benchmark::DoNotOptimize(count_high_bytes(block, static_cast<std::uint32_t>(size)));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    std::free(block);
}

void copy_block(benchmark::State& state, std::size_t size)
{
    unsigned char* from = aligned_block(size);
    unsigned char* to = aligned_block(size);
    for (auto _ : state) {
        std::memcpy(to, from, size);
        benchmark::DoNotOptimize(to);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    std::free(from);
    std::free(to);
}

// Code page 1141: 273 with the euro sign at 0x9F.
struct german_page {
    utf8_encoder_table encoder;
    utf8_decoder_table decoder;
};

const german_page& page_1141()
{
    static german_page* page = [] {
        auto* made = new german_page;
        std::uint32_t characters[256];
        const code_page_tables* page_273 = find_code_page(273);
        for (int b = 0; b < 256; ++b)
            characters[b] = page_273->to_latin1[b];
        characters[0x9F] = 0x20AC;
        build_utf8_tables(characters, made->encoder, made->decoder);
        return made;
    }();
    return *page;
}

// size bytes of EBCDIC text: words of lower-case letters, a capital now and
// then, lines of about 70; with german, 3 % of the letters umlauts or sharp
// s and one word in 500 a price in euro.
std::vector<unsigned char> ebcdic_text(std::size_t size, bool german)
{
    static const char16_t umlauts[] = u"\u00E4\u00F6\u00FC\u00DF\u00C4\u00D6\u00DC";
    std::mt19937 random(3);
    std::u16string text;
    std::size_t line = 0;
    while (text.size() < size) {
        const std::size_t word = 2 + random() % 9;
        for (std::size_t k = 0; k < word; ++k) {
            const unsigned pick = random() % 1000;
            if (german && pick < 30)
                text += umlauts[pick % 7];
            else
                text += static_cast<char16_t>((k == 0 && pick % 5 == 0 ? 'A' : 'a') + pick % 26);
        }
        if (german && random() % 500 == 0)
            text += u" 12,50 \u20AC";
        line += word + 1;
        text += line > 70 ? u'\n' : u' ';
        if (line > 70)
            line = 0;
    }
    text.resize(size);
    std::vector<unsigned char> ebcdic;
    for (char16_t c : text)
        ebcdic.push_back(static_cast<unsigned char>(page_1141().decoder.byte_of[c]));
    return ebcdic;
}

void to_utf8_block(benchmark::State& state, std::string kernel, bool german)
{
    use_kernel(kernel.c_str());
    const std::vector<unsigned char> ebcdic = ebcdic_text(262144, german);
    std::vector<unsigned char> utf8(3 * ebcdic.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            ebcdic_to_utf8(ebcdic.data(), ebcdic.size(), utf8.data(), page_1141().encoder));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ebcdic.size()));
}

void from_utf8_block(benchmark::State& state, std::string kernel, bool german)
{
    use_kernel(kernel.c_str());
    const std::vector<unsigned char> ebcdic = ebcdic_text(262144, german);
    std::vector<unsigned char> utf8(3 * ebcdic.size());
    utf8.resize(
        ebcdic_to_utf8(ebcdic.data(), ebcdic.size(), utf8.data(), page_1141().encoder).written);
    std::vector<unsigned char> back(utf8.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            utf8_to_ebcdic(utf8.data(), utf8.size(), back.data(), page_1141().decoder));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * utf8.size()));
}

} // namespace

int main(int argc, char** argv)
{
    for (std::size_t size : sizes) {
        benchmark::RegisterBenchmark(("memcpy/" + std::to_string(size)).c_str(), copy_block, size);
        for (int i = 0; kernel_name(i) != nullptr; ++i) {
            std::string kernel = kernel_name(i);
            if (!use_kernel(kernel.c_str()))
                continue;
            benchmark::RegisterBenchmark(
                ("translate/" + kernel + "/" + std::to_string(size)).c_str(), translate_block,
                kernel, size);
        }
    }
    for (int i = 0; kernel_name(i) != nullptr; ++i) {
        std::string kernel = kernel_name(i);
        if (!use_kernel(kernel.c_str()))
            continue;
        benchmark::RegisterBenchmark(("detect/" + kernel + "/61440").c_str(), count_block, kernel,
                                     std::size_t{61440});
        benchmark::RegisterBenchmark(("find_all/" + kernel + "/line_ends").c_str(), find_line_ends,
                                     kernel);
        for (std::size_t piece : {std::size_t{262144}, std::size_t{80}, std::size_t{0}})
            for (bool batched : {false, true}) {
                if (batched && piece == 262144)
                    continue;
                const std::string name =
                    std::string(batched ? "translate_pieces/" : "translate_copy/") + kernel + "/" +
                    (piece == 0 ? std::string("16to50") : std::to_string(piece));
                benchmark::RegisterBenchmark(name.c_str(), copy_pieces, kernel, piece, batched);
            }
    }
    for (int i = 0; kernel_name(i) != nullptr; ++i) {
        std::string kernel = kernel_name(i);
        if (!use_kernel(kernel.c_str()))
            continue;
        for (bool german : {true, false}) {
            const std::string text = german ? "/german/262144" : "/ascii/262144";
            benchmark::RegisterBenchmark(("to_utf8/" + kernel + text).c_str(), to_utf8_block,
                                         kernel, german);
            benchmark::RegisterBenchmark(("from_utf8/" + kernel + text).c_str(), from_utf8_block,
                                         kernel, german);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
