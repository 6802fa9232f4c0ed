// Detection of the input code, the override word and the work buffer.
#include "run.h"
#include "test_files.h"

#include <cstdlib>
#include <vector>

namespace {

class Detection : public temporary_folder {
  protected:
    void TearDown() override
    {
        if (input_handle != nullptr && input_handle != INVALID_HANDLE_VALUE)
            CloseHandle(input_handle);
        input_handle = nullptr;
        temporary_folder::TearDown();
    }

    input_type detect(const std::vector<unsigned char>& bytes)
    {
        input_handle = open_input_file(write_file("input", bytes).c_str());
        EXPECT_NE(input_handle, INVALID_HANDLE_VALUE);
        work_buffer = buffer.data();
        block_size = static_cast<std::uint32_t>(buffer.size());
        return detect_input_code();
    }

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
        EXPECT_EQ(first_block_length, c.bytes.size()) << c.what;
        CloseHandle(input_handle);
        input_handle = nullptr;
    }
}

TEST_F(Detection, OnlyTheFirstBlockCounts)
{
    std::vector<unsigned char> bytes(61440 + 100000, 0xC1);
    std::fill_n(bytes.begin(), 61440, 'a');
    EXPECT_EQ(detect(bytes), ASCII);
    EXPECT_EQ(first_block_length, 61440u);
}

TEST_F(Detection, LeavesTheBytesAsTheyWere)
{
    std::vector<unsigned char> bytes = {0xC8, 0xC5, 0xD3, 0xD3, 0xD6, 0x40};
    EXPECT_EQ(detect(bytes), EBCDIC);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buffer.begin()));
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

// An allocator that refuses everything above a limit and records each request.
std::vector<std::size_t> requested_sizes;
std::size_t allocation_limit = 0;
void* limited_allocator(std::size_t size)
{
    requested_sizes.push_back(size);
    return size <= allocation_limit ? std::malloc(size) : nullptr;
}

class WorkBuffer : public ::testing::Test {
  protected:
    void SetUp() override
    {
        requested_sizes.clear();
        work_buffer_allocator = limited_allocator;
    }
    void TearDown() override { work_buffer_allocator = saved_allocator; }
    void* (*saved_allocator)(std::size_t) = work_buffer_allocator;
};

TEST_F(WorkBuffer, StepsDownBy6000UntilAnAllocationSucceeds)
{
    struct allocation_case {
        std::size_t limit;
        std::uint32_t granted;
        std::size_t requests;
    };
    const allocation_case cases[] = {
        {1 << 20, 61440, 1},
        {61439, 55440, 2},
        {7440, 7440, 10},
        {1440, 1440, 11},
    };
    for (const allocation_case& c : cases) {
        requested_sizes.clear();
        allocation_limit = c.limit;
        work_buffer_grant grant = allocate_work_buffer(61440);
        EXPECT_NE(grant.buffer, nullptr);
        EXPECT_EQ(grant.size, c.granted);
        EXPECT_EQ(requested_sizes.size(), c.requests);
        std::free(grant.buffer);
    }
}

TEST_F(WorkBuffer, TriesEverySizeDownTo1440AndNoFurther)
{
    allocation_limit = 0;
    EXPECT_EXIT({ allocate_work_buffer(61440); }, ::testing::ExitedWithCode(6),
                "\nnot enough memory for the work buffer\n");
    // The death test ran in a child; run the sequence here to look at it.
    allocation_limit = 1440;
    work_buffer_grant grant = allocate_work_buffer(61440);
    const std::vector<std::size_t> expected = {61440, 55440, 49440, 43440, 37440, 31440,
                                               25440, 19440, 13440, 7440,  1440};
    EXPECT_EQ(requested_sizes, expected);
    std::free(grant.buffer);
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
