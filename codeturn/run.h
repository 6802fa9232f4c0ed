// The conversion run: one per process.
#pragma once

#include "Generic7.h"
#include "run_state.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum input_type : int {
    ASCII = 0,
    EBCDIC = 1,
};

// The memory allocator behind allocate_work_buffer and the record buffers;
// replaceable for tests.
extern void* (*work_buffer_allocator)(std::size_t size);

struct work_buffer_grant {
    unsigned char* buffer;
    std::uint32_t size;
};

// Asks for requested_size bytes (262144 in a run) and, while that fails, for
// 61440 if that is less, then for 6000 fewer each time, down to 1440. Ends
// the process with status 6 when even that fails.
work_buffer_grant allocate_work_buffer(std::uint32_t requested_size);

// Whether text on the stream would land among the bytes of the run's files:
// in the input, which is never written, or in the output, on top of the
// converted bytes (or after them, in a pipe). Messages that change nothing
// are then left out.
bool stream_is_run_file(const run_state& run, std::FILE* stream);

// Reads the first 61440 bytes of the input (fewer when the input or the
// buffer is shorter) into work_buffer, read after read until they are all in
// or the input ends, and decides their code: EBCDIC when a strict majority of
// them lies above 0x7F.
input_type detect_input_code(run_state& run);

// Whether a block decided ASCII looks like EBCDIC records padded with
// blanks: 0x40 (the EBCDIC blank) is its most frequent byte and, with the
// bytes above 0x7F, a strict majority. A hint only; it decides nothing.
bool looks_like_padded_ebcdic(const unsigned char* block, std::uint32_t length);

// The override word's first character: E or e for EBCDIC, A or a for ASCII,
// anything else keeps the detected code.
input_type apply_override(input_type detected, const char* word);

// Whether the override word decides the code (begins with E or A), rather
// than keeping the detected one.
bool override_forces(const char* word);

// "input type is ..." on standard output, or where it cannot mix with the
// converted bytes; report_input_kind names the input in its own words.
void report_input_type(const run_state& run, input_type type);
void report_input_kind(const run_state& run, const char* kind);

// The first block of the conversion: the input read again from its start, or,
// when it cannot go back (a pipe, a FIFO, a device), the bytes that detection
// left in work_buffer. Returns its length.
DWORD first_loop_block(run_state& run);

// The block loop: translates and writes the count bytes in work_buffer, then
// reads, translates and writes block after block until the input ends. One
// read, one translation and one write per block; a failed write ends the run
// with status 4, a failed read ends the loop with input_read_failed set.
void convert_blocks(run_state& run, DWORD count, translation_mode mode);

// The whole run, in the_run; returns the exit status.
int codeturn_main(int argc, char** argv);
