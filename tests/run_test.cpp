// Detection of the input code, the override word and the work buffer.
#include "run.h"
#include "test_files.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

class Detection : public temporary_folder {
  protected:
    void TearDown() override
    {
        if (run.input_handle != nullptr && run.input_handle != INVALID_HANDLE_VALUE)
            CloseHandle(run.input_handle);
        run.input_handle = nullptr;
        temporary_folder::TearDown();
    }

    input_type detect(const std::vector<unsigned char>& bytes)
    {
        run.input_handle = open_input_file(write_file("input", bytes).c_str());
        EXPECT_NE(run.input_handle, INVALID_HANDLE_VALUE);
        run.work_buffer = buffer.data();
        run.block_size = static_cast<std::uint32_t>(buffer.size());
        return detect_input_code(run);
    }

    input_type detect_with_buffer(const std::vector<unsigned char>& bytes, std::size_t size)
    {
        buffer.assign(size, 0);
        input_type type = detect(bytes);
        CloseHandle(run.input_handle);
        run.input_handle = nullptr;
        return type;
    }

    run_state run;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(61440);
};

std::vector<unsigned char> bytes_of(std::size_t high, unsigned char high_value, std::size_t low,
                                    unsigned char low_value)
{
    std::vector<unsigned char> bytes(high + low, low_value);
    std::fill_n(bytes.begin(), high, high_value);
    return bytes;
}

TEST_F(Detection, StrictMajorityOfHighBytesMeansEbcdic)
{
    struct detection_case {
        const char* what;
        std::vector<unsigned char> bytes;
        input_type expected;
    };
    const detection_case cases[] = {
        {"empty input", {}, ASCII},
        {"50 high of 100 is a tie", bytes_of(50, 0xC1, 50, 0x41), ASCII},
        {"51 high of 101", bytes_of(51, 0xC1, 50, 0x41), EBCDIC},
        {"0x7F counts low", bytes_of(1, 0x7F, 0, 0), ASCII},
        {"0x80 counts high", bytes_of(1, 0x80, 0, 0), EBCDIC},
        {"one 0x80 against one 0x7F", bytes_of(1, 0x80, 1, 0x7F), ASCII},
    };
    for (const detection_case& c : cases) {
        EXPECT_EQ(detect(c.bytes), c.expected) << c.what;
        EXPECT_EQ(run.first_block_length, c.bytes.size()) << c.what;
        CloseHandle(run.input_handle);
        run.input_handle = nullptr;
    }
}

TEST_F(Detection, OnlyTheFirstBlockCounts)
{
    std::vector<unsigned char> bytes(61440 + 100000, 0xC1);
    std::fill_n(bytes.begin(), 61440, 'a');
    EXPECT_EQ(detect(bytes), ASCII);
    EXPECT_EQ(run.first_block_length, 61440u);
}

TEST_F(Detection, CountsTheFirst61440BytesWhateverTheBufferSize)
{
    // Counted whole, the first 256 KiB of this input would be EBCDIC.
    std::vector<unsigned char> flips(262144, 0xC1);
    std::fill_n(flips.begin(), 61440, 'a');
    ASSERT_GT(count_high_bytes(flips.data(), 262144), 262144u / 2);
    std::vector<unsigned char> small_flips(3000, 0xC1);
    std::fill_n(small_flips.begin(), 1440, 'a');

    struct buffer_case {
        const char* what;
        std::size_t buffer_size;
        const std::vector<unsigned char>& bytes;
        input_type expected;
        std::uint32_t counted;
    };
    const std::vector<unsigned char> short_ebcdic(100, 0xC1);
    const buffer_case cases[] = {
        {"256 KiB buffer", 262144, flips, ASCII, 61440},
        {"61440-byte buffer", 61440, flips, ASCII, 61440},
        {"smallest buffer counts what it holds", 1440, small_flips, ASCII, 1440},
        {"input shorter than the block", 262144, short_ebcdic, EBCDIC, 100},
    };
    for (const buffer_case& c : cases) {
        EXPECT_EQ(detect_with_buffer(c.bytes, c.buffer_size), c.expected) << c.what;
        EXPECT_EQ(run.first_block_length, c.counted) << c.what;
    }
}

TEST_F(Detection, LeavesTheBytesAsTheyWere)
{
    std::vector<unsigned char> bytes = {0xC8, 0xC5, 0xD3, 0xD3, 0xD6, 0x40};
    EXPECT_EQ(detect(bytes), EBCDIC);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buffer.begin()));
}

// An input that hands over its bytes in short counts, as a pipe does while
// its writer is still writing, and then ends or fails.
struct trickling_input {
    std::vector<unsigned char> bytes;
    std::vector<DWORD> counts; // per read; the last one repeats
    bool fails_at_end = false;
    std::size_t delivered = 0;
    const unsigned char* work_buffer = nullptr;
    struct request {
        std::size_t offset; // in work_buffer
        DWORD count;
        DWORD got;
    };
    std::vector<request> requests;
};
trickling_input trickle;

block_transfer trickling_reader(HANDLE, void* buffer, DWORD count)
{
    std::size_t left = trickle.bytes.size() - trickle.delivered;
    std::size_t turn = std::min(trickle.requests.size(), trickle.counts.size() - 1);
    DWORD got = static_cast<DWORD>(std::min<std::size_t>({count, trickle.counts[turn], left}));
    std::memcpy(buffer, trickle.bytes.data() + trickle.delivered, got);
    trickle.delivered += got;
    std::size_t offset =
        static_cast<std::size_t>(static_cast<unsigned char*>(buffer) - trickle.work_buffer);
    trickle.requests.push_back({offset, count, got});
    return {got, got == 0 && trickle.fails_at_end};
}

class TricklingInput : public temporary_folder {
  protected:
    void SetUp() override
    {
        temporary_folder::SetUp();
        run.read = trickling_reader;
        run.work_buffer = buffer.data();
        run.block_size = static_cast<std::uint32_t>(buffer.size());
    }

    // A fresh run for each case.
    void start(const std::vector<unsigned char>& bytes, std::vector<DWORD> counts,
               bool fails_at_end)
    {
        trickle = {bytes, std::move(counts), fails_at_end, 0, buffer.data(), {}};
        run.input_ended = false;
        run.input_read_failed = false;
    }

    run_state run;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(262144);
};

std::vector<unsigned char> ebcdic_text(std::size_t size)
{
    const unsigned char words[] = {0xC8, 0xC5, 0xD3, 0xD3, 0xD6, 0x40, 0xE6, 0xD6,
                                   0xD9, 0xD3, 0xC4, 0x40, 0xF1, 0xF2, 0xF3, 0x25};
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = words[i % sizeof words];
    return bytes;
}

TEST_F(TricklingInput, DetectionReadsUntilTheBlockIsFullOrTheInputEnds)
{
    // Six EBCDIC blanks come first, alone: they are low bytes, and counted
    // alone they would say ASCII.
    std::vector<unsigned char> text(6, 0x40);
    std::vector<unsigned char> rest = ebcdic_text(100000);
    text.insert(text.end(), rest.begin(), rest.end());
    std::vector<unsigned char> short_text(text.begin(), text.begin() + 5000);

    struct trickle_case {
        const char* what;
        const std::vector<unsigned char>& bytes;
        std::vector<DWORD> counts;
        bool fails_at_end;
        std::uint32_t counted;
        bool ended;
        bool failed;
    };
    const trickle_case cases[] = {
        {"long input: stops when the block is full", text, {6, 7000}, false, 61440, false, false},
        {"short input: stops at its end", short_text, {6, 1000}, false, 5000, true, false},
        {"failing input: stops at the failure", short_text, {6, 1000}, true, 5000, true, true},
        {"one byte at a time", short_text, {1}, false, 5000, true, false},
    };
    for (const trickle_case& c : cases) {
        start(c.bytes, c.counts, c.fails_at_end);
        EXPECT_EQ(detect_input_code(run), EBCDIC) << c.what;
        EXPECT_EQ(run.first_block_length, c.counted) << c.what;
        EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.begin() + c.counted, buffer.begin()))
            << c.what;
        EXPECT_EQ(run.input_ended, c.ended) << c.what;
        EXPECT_EQ(run.input_read_failed, c.failed) << c.what;
        // Each read went on where the one before stopped and asked for the
        // rest of the 61440-byte detection block, no more.
        std::size_t next = 0;
        for (const trickling_input::request& r : trickle.requests) {
            EXPECT_EQ(r.offset, next) << c.what;
            EXPECT_EQ(r.offset + r.count, 61440u) << c.what;
            next += r.got;
        }
        // Once a read has yielded nothing, no read follows.
        std::size_t reads = trickle.requests.size();
        EXPECT_EQ(read_input(run, buffer.data(), run.block_size) != 0, !c.ended) << c.what;
        if (c.ended) {
            EXPECT_EQ(trickle.requests.size(), reads) << c.what;
        }
    }
}

TEST_F(TricklingInput, AnInputThatCannotGoBackIsConvertedFromTheDetectionBlockOn)
{
    // With no way back to the start, the bytes that detection read are the
    // first block, and the loop reads on from there in 256 KiB blocks.
    start(ebcdic_text(600000), {6, 65536}, false);
    ASSERT_EQ(detect_input_code(run), EBCDIC);
    run.output_handle = CreateFileA(path("out").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(run.output_handle, INVALID_HANDLE_VALUE);
    DWORD first = first_loop_block(run);
    EXPECT_EQ(first, 61440u);
    convert_blocks(run, first, EBCDIC_TO_ASCII);
    CloseHandle(run.output_handle);
    run.output_handle = nullptr;
    EXPECT_TRUE(run.input_ended);
    EXPECT_FALSE(run.input_read_failed);

    std::vector<unsigned char> expected = trickle.bytes;
    for (unsigned char& byte : expected)
        byte = ebcdic_to_ascii_table[byte];
    EXPECT_EQ(read_file("out"), expected);
    // After the detection block, every read asks for a whole block.
    EXPECT_EQ(trickle.requests.back().offset, 0u);
    EXPECT_EQ(trickle.requests.back().count, 262144u);
}

TEST(Override, OnlyTheFirstCharacterDecides)
{
    struct override_case {
        const char* word;
        input_type detected;
        input_type expected;
    };
    const override_case cases[] = {
        {"E", ASCII, EBCDIC},     {"ebcdic", ASCII, EBCDIC}, {"A", EBCDIC, ASCII},
        {"Ascii", EBCDIC, ASCII}, {"X", EBCDIC, EBCDIC},     {"X", ASCII, ASCII},
        {"", EBCDIC, EBCDIC},     {"", ASCII, ASCII},        {" E", ASCII, ASCII},
        {"aE", EBCDIC, ASCII},
    };
    for (const override_case& c : cases)
        EXPECT_EQ(apply_override(c.detected, c.word), c.expected) << '"' << c.word << '"';
}

// An allocator that refuses everything above a limit and records each
// request, and whether a watched file existed at the first one.
std::vector<std::size_t> requested_sizes;
std::size_t allocation_limit = 0;
std::string watched_file;
bool watched_file_existed = false;
void* limited_allocator(std::size_t size)
{
    if (requested_sizes.empty() && !watched_file.empty())
        watched_file_existed = std::filesystem::exists(watched_file);
    requested_sizes.push_back(size);
    return size <= allocation_limit ? std::malloc(size) : nullptr;
}

class WorkBuffer : public temporary_folder {
  protected:
    void SetUp() override
    {
        temporary_folder::SetUp();
        requested_sizes.clear();
        watched_file.clear();
        work_buffer_allocator = limited_allocator;
    }
    void TearDown() override
    {
        work_buffer_allocator = saved_allocator;
        temporary_folder::TearDown();
    }
    void* (*saved_allocator)(std::size_t) = work_buffer_allocator;
};

// The sizes asked for when nothing can be had: 256 KiB, then the original
// sequence from 61440 down to 1440 by 6000.
const std::vector<std::size_t> every_size = {262144, 61440, 55440, 49440, 43440, 37440,
                                             31440,  25440, 19440, 13440, 7440,  1440};

TEST_F(WorkBuffer, StepsDownUntilAnAllocationSucceeds)
{
    struct allocation_case {
        std::uint32_t requested;
        std::size_t limit;
        std::uint32_t granted;
        std::size_t requests;
    };
    const allocation_case cases[] = {
        {262144, 1 << 20, 262144, 1}, {262144, 262143, 61440, 2}, {262144, 61439, 55440, 3},
        {262144, 7440, 7440, 11},     {262144, 1440, 1440, 12},   {61440, 1 << 20, 61440, 1},
        {61440, 61439, 55440, 2},     {61440, 7440, 7440, 10},    {61440, 1440, 1440, 11},
    };
    for (const allocation_case& c : cases) {
        requested_sizes.clear();
        allocation_limit = c.limit;
        work_buffer_grant grant = allocate_work_buffer(c.requested);
        EXPECT_NE(grant.buffer, nullptr);
        EXPECT_EQ(grant.size, c.granted) << c.requested << " with " << c.limit;
        EXPECT_EQ(requested_sizes.size(), c.requests) << c.requested << " with " << c.limit;
        // The sequence from the size asked for, as far as it went.
        auto first = every_size.begin() + (c.requested == 262144 ? 0 : 1);
        std::vector<std::size_t> tail(first, first + static_cast<std::ptrdiff_t>(c.requests));
        EXPECT_EQ(requested_sizes, tail) << c.requested << " with " << c.limit;
        std::free(grant.buffer);
    }
}

TEST_F(WorkBuffer, TriesEverySizeDownTo1440AndNoFurther)
{
    allocation_limit = 0;
    EXPECT_EXIT({ allocate_work_buffer(262144); }, ::testing::ExitedWithCode(6),
                "\nnot enough memory for the work buffer\n");
    // The death test ran in a child; run the sequence here to look at it.
    allocation_limit = 1440;
    work_buffer_grant grant = allocate_work_buffer(262144);
    EXPECT_EQ(requested_sizes, every_size);
    std::free(grant.buffer);
}

TEST_F(WorkBuffer, TheRunAsksFor256KiBBeforeTheOutputExists)
{
    std::string input = write_file("in", std::vector<unsigned char>(300000, 'a'));
    watched_file = path("out");
    allocation_limit = 1 << 20;
    std::string program = "codeturn";
    char* argv[] = {program.data(), input.data(), watched_file.data(), nullptr};
    EXPECT_EQ(codeturn_main(3, argv), 0);
    EXPECT_EQ(requested_sizes, std::vector<std::size_t>{262144});
    EXPECT_EQ(the_run.block_size, 262144u);
    EXPECT_FALSE(watched_file_existed);
    EXPECT_EQ(read_file("out"), std::vector<unsigned char>(300000, ascii_to_ebcdic_table['a']));
    std::free(the_run.work_buffer);
    the_run.work_buffer = nullptr;
}

TEST_F(WorkBuffer, DefaultBufferIsAlignedForVectors)
{
    work_buffer_allocator = saved_allocator;
    work_buffer_grant grant = allocate_work_buffer(55440);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(grant.buffer) % 64, 0u);
    EXPECT_EQ(grant.size, 55440u);
#ifdef _WIN32
    _aligned_free(grant.buffer);
#else
    std::free(grant.buffer);
#endif
}

} // namespace
