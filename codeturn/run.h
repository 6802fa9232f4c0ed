// The conversion run: one per process.
#pragma once

#include "Generic7.h"

#include <cstddef>
#include <cstdint>

enum input_type : int {
    ASCII = 0,
    EBCDIC = 1,
};

extern HANDLE input_handle;
extern HANDLE output_handle;
extern unsigned char* work_buffer;
extern std::uint32_t block_size;

// Bytes that detection left in work_buffer, from the start of the input.
extern std::uint32_t first_block_length;

// The memory allocator behind allocate_work_buffer; replaceable for tests.
extern void* (*work_buffer_allocator)(std::size_t size);

struct work_buffer_grant {
    unsigned char* buffer;
    std::uint32_t size;
};

// Asks for requested_size bytes and, while that fails, for 6000 fewer, down
// to 1440. Ends the process with status 6 when even that fails.
work_buffer_grant allocate_work_buffer(std::uint32_t requested_size);

// Reads the first block of the input into work_buffer and decides its code:
// EBCDIC when a strict majority of its bytes lies above 0x7F.
input_type detect_input_code();

// Whether a block decided ASCII looks like EBCDIC records padded with
// blanks: 0x40 (the EBCDIC blank) is its most frequent byte and, with the
// bytes above 0x7F, a strict majority. A hint only; it decides nothing.
bool looks_like_padded_ebcdic(const unsigned char* block, std::uint32_t length);

// The override word's first character: E or e for EBCDIC, A or a for ASCII,
// anything else keeps the detected code.
input_type apply_override(input_type detected, const char* word);

// The whole run; returns the exit status.
int codeturn_main(int argc, char** argv);
