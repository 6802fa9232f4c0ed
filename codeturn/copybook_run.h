// The run with --copybook: records to rows of CSV or JSON Lines, and CSV
// rows to records, through the fields unit.
#pragma once

#include "options.h"
#include "run.h"

#include <cstdint>

// Reads the copybook and the --segment rule before any file is touched, and
// gets the buffers of the run. Returns 0, or the exit status after its
// report: 5 for a copybook or a rule that cannot be used, 2 for a copybook
// that cannot be read.
int prepare_copybook(const run_options& options);

// The input is CSV when it begins with the header row of the layout.
input_type detect_copybook_input(const unsigned char* block, std::uint32_t length);

// "input type is EBCDIC records" or "input type is CSV".
const char* copybook_input_name(input_type type);

// The conversion of the whole input, from the count bytes in work_buffer:
// EBCDIC records to rows, or CSV rows to records. A fault in the data ends
// the run with status 4 after the rows or records before it are written; a
// failed read returns with input_read_failed set.
void convert_copybook(run_state& run, const run_options& options, input_type type,
                      std::uint32_t count, const char* input_name);
