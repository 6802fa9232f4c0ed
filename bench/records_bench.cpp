// The record framer against the plain conversion, in memory: each block of
// the input copied into a 262144-byte work buffer (as read() does), then
// translated in place or framed into the staging buffer, and the result
// copied out (as write() does). Without the system calls and the page cache,
// the figures show what the framer itself costs next to the translation of
// the same bytes; bench/compare measures the whole command.
//
// Inputs of 32 MiB: 80-byte records, RDW records of the same lines, RDW
// records of 20 to 54 bytes, and the lines themselves.
#include "records.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Each input grows a line or record at a time until it holds at least 32 MiB (33554432 bytes), so
// it ends a little past that size and its last block of 262144 is short.
constexpr std::size_t input_size = 32 << 20;
constexpr std::uint32_t block = 262144;

// Line n: words and blanks, 45 to 80 characters (short: 16 to 50).
std::string line_text(std::size_t n, bool short_lines)
{
    static const char words[] = "ACCOUNT BALANCE TRANSFER LEDGER PAYROLL 0123456789 TOTAL AMOUNT "
                                "CREDIT DEBIT RECORD BATCH JOB MONTHLY SETTLEMENT RUN ";
    const std::size_t length = short_lines ? 16 + n * 13 % 35 : 45 + n * 37 % 36;
    std::string text;
    for (std::size_t i = 0; text.size() < length; ++i)
        text += words[(n * 11 + i) % (sizeof words - 1)];
    // A last blank becomes X, so the only trailing blanks of an 80-byte record are its padding.
    if (text.back() == ' ')
        text.back() = 'X';
    return text;
}

// A copy of the ASCII text, translated in place to EBCDIC.
bytes to_ebcdic(const std::string& text)
{
    bytes data(text.begin(), text.end());
    translate_buffer(data.data(), static_cast<std::uint32_t>(data.size()), ASCII_TO_EBCDIC);
    return data;
}

// The values index the inputs array in input_of, so there are four of them and their order is
// fixed.
enum input_kind { LINES, F80, RDW, SHORT_RDW };

// LINES stay ASCII, each line ended by a newline. F80 pads a line to 80 with ASCII blanks before
// translating, so the padding becomes EBCDIC blanks too. RDW and SHORT_RDW put a 4-byte header
// before the EBCDIC data: the length counting the header, high byte first, then two zero bytes. A
// 46-character line gives 00 32 00 00 and 50 bytes in all.
bytes make_input(input_kind kind)
{
    bytes input;
    for (std::size_t n = 0; input.size() < input_size; ++n) {
        const std::string text = line_text(n, kind == SHORT_RDW);
        if (kind == LINES) {
            input.insert(input.end(), text.begin(), text.end());
            input.push_back('\n');
            continue;
        }
        const bytes data =
            to_ebcdic(kind == F80 ? text + std::string(80 - text.size(), ' ') : text);
        if (kind != F80) {
            const std::size_t length = data.size() + 4;
            input.insert(input.end(), {static_cast<unsigned char>(length >> 8),
                                       static_cast<unsigned char>(length & 0xFF), 0, 0});
        }
        input.insert(input.end(), data.begin(), data.end());
    }
    return input;
}

// Each input is built on its first request and kept for the rest of the process. The benchmark
// functions ask for it before their timed loop, so the building is never timed.
const bytes& input_of(input_kind kind)
{
    static bytes inputs[4];
    if (inputs[kind].empty())
        inputs[kind] = make_input(kind);
    return inputs[kind];
}

// The plain conversion: each block of 262144 bytes is copied in, translated in place and copied
// out, and the last block is the shorter rest.
void plain(benchmark::State& state, input_kind kind, translation_mode mode)
{
    const bytes& input = input_of(kind);
    bytes work(block), sink(block);
    for (auto _ : state) {
        for (std::size_t at = 0; at < input.size(); at += block) {
            const auto count =
                static_cast<std::uint32_t>(std::min<std::size_t>(block, input.size() - at));
            std::memcpy(work.data(), input.data() + at, count);
            translate_buffer(work.data(), count, mode);
            std::memcpy(sink.data(), work.data(), count);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// begin_records starts the framer afresh on each iteration. When frame_records returns before the
// chunk is used up, the staged output is written to the sink and framing resumes where it stopped.
// A failure also ends that loop and is reported once all the input has been framed.
void framed(benchmark::State& state, input_kind kind, record_settings settings,
            translation_mode mode)
{
    const bytes& input = input_of(kind);
    bytes work(block), sink(record_staging_size(settings));
    bytes staging(record_staging_size(settings)), assembly(record_assembly_size(settings));
    record_framer framer;
    for (auto _ : state) {
        begin_records(framer, settings, mode, false, staging.data(),
                      static_cast<std::uint32_t>(staging.size()), assembly.data());
        auto write_staged = [&] {
            std::uint32_t count = finish_staged_output(framer);
            std::memcpy(sink.data(), staging.data(), count);
            records_written(framer);
        };
        for (std::size_t at = 0; at < input.size(); at += block) {
            auto left = static_cast<std::uint32_t>(std::min<std::size_t>(block, input.size() - at));
            std::memcpy(work.data(), input.data() + at, left);
            const unsigned char* chunk = work.data();
            for (;;) {
                std::uint32_t used = frame_records(framer, chunk, left);
                chunk += used;
                left -= used;
                if (left == 0 || framer.failure != RECORDS_OK)
                    break;
                write_staged();
            }
        }
        // The output still staged at the end of the input is written, then end_records stages
        // whatever it finishes, and that is written in turn.
        write_staged();
        end_records(framer);
        write_staged();
        if (framer.failure != RECORDS_OK)
            state.SkipWithError("the framer failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

} // namespace

int main(int argc, char** argv)
{
    // The records are framed in both directions with these two settings, so each framed figure has
    // a plain figure for the same input beside it.
    const record_settings f80{FIXED_RECORDS, 80, false}, rdw{RDW_RECORDS, 0, false};
    benchmark::RegisterBenchmark("plain/80-byte records", plain, F80, EBCDIC_TO_ASCII);
    benchmark::RegisterBenchmark("records to lines/80-byte records", framed, F80, f80,
                                 EBCDIC_TO_ASCII);
    benchmark::RegisterBenchmark("plain/RDW records", plain, RDW, EBCDIC_TO_ASCII);
    benchmark::RegisterBenchmark("records to lines/RDW records", framed, RDW, rdw, EBCDIC_TO_ASCII);
    benchmark::RegisterBenchmark("plain/short RDW records", plain, SHORT_RDW, EBCDIC_TO_ASCII);
    benchmark::RegisterBenchmark("records to lines/short RDW records", framed, SHORT_RDW, rdw,
                                 EBCDIC_TO_ASCII);
    // Lines go the other way, ASCII to EBCDIC, and are compared with the plain translation of the
    // same lines.
    benchmark::RegisterBenchmark("plain/lines", plain, LINES, ASCII_TO_EBCDIC);
    benchmark::RegisterBenchmark("lines to records/80-byte records", framed, LINES, f80,
                                 ASCII_TO_EBCDIC);
    benchmark::RegisterBenchmark("lines to records/RDW records", framed, LINES, rdw,
                                 ASCII_TO_EBCDIC);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
