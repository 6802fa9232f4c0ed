// Throughput of every kernel this CPU can run, next to memcpy of the same
// block: the translation in place of a block of the fallback work buffer
// (61440 bytes), of the work buffer (262144) and of 1 MiB, and the detection
// count of the 61440 bytes that detection reads. The copying translation
// (the record framer's) runs on the work buffer's size and on the records of
// a 262144-byte block, 80 bytes each or 16 to 50 bytes (the data of short RDW
// records), one call per record or in batches of pieces; and the line ends
// of a block of lines found a window at a time.
#include "Generic7.h"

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
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
