// The run's state, and the reads and writes that both loops make through it.
#include "run_state.h"

#include "progress.h"

#include <cstdlib>

// Holds the process's single run and its I/O: read_input stops reading after the first zero-count
// transfer and records whether it failed, while a failed write reports and exits through
// terminate_run, which closes whichever handles are still set.
run_state the_run;

[[noreturn]] void terminate_run(int status)
{
    if (the_run.input_handle != nullptr)
        CloseHandle(the_run.input_handle);
    if (the_run.output_handle != nullptr)
        CloseHandle(the_run.output_handle);
    std::exit(status);
}

DWORD read_input(run_state& run, unsigned char* buffer, DWORD count)
{
    if (run.input_ended)
        return 0;
    block_transfer got = run.read(run.input_handle, buffer, count);
    // A zero count marks the end, so later calls return 0 without reading until the run resets
    // input_ended.
    if (got.count == 0) {
        run.input_ended = true;
        run.input_read_failed = got.failed;
    }
    return got.count;
}

void write_output(run_state& run, const unsigned char* buffer, DWORD count)
{
    if (run.write(run.output_handle, buffer, count).failed)
        end_with_write_failure();
}

void end_with_write_failure()
{
    progress_clear();
    report_file_error(output_write_report, "error writing output file %s\n", output_file_name);
    terminate_run(4);
}
