// The state of the conversion run: its files, its buffer, where its input
// stands, and the block transfers it reads and writes with. The run fills it
// and hands it to the block loop or the record loop, which touch no other.
#pragma once

#include "Generic7.h"

#include <cstdint>

struct run_state {
    // As open_input_file and open_output_file return them; zero until set,
    // and again once closed.
    HANDLE input_handle = nullptr;
    HANDLE output_handle = nullptr;

    // The single block buffer and its size; never freed before the process
    // ends.
    unsigned char* work_buffer = nullptr;
    std::uint32_t block_size = 0;

    // Bytes that detection left in work_buffer, from the start of the input.
    std::uint32_t first_block_length = 0;

    // Set when a read of the input has yielded no bytes: at its end, or failed
    // when input_read_failed says so. No read follows until the input is
    // rewound.
    bool input_ended = false;
    bool input_read_failed = false;

    // The record loop's buffers, when the run converts records.
    unsigned char* record_staging = nullptr;
    unsigned char* record_assembly = nullptr;

    // read_block and write_block; tests put others in their place.
    block_transfer (*read)(HANDLE handle, void* buffer, DWORD count) = read_block;
    block_transfer (*write)(HANDLE handle, const void* buffer, DWORD count) = write_block;
};

// The run of this process: the one whose files terminate_run closes.
extern run_state the_run;

// One read of at most count bytes of the input; 0 once the input has ended.
DWORD read_input(run_state& run, unsigned char* buffer, DWORD count);

// Writes count bytes (at least one) to the output; a write that fails or
// falls short ends the run through end_with_write_failure.
void write_output(run_state& run, const unsigned char* buffer, DWORD count);

// A write of the output failed or fell short: the report, then status 4.
[[noreturn]] void end_with_write_failure();
