// The conversion run: arguments, opening, detection and the block loop.
#include "run.h"

#include "command_line.h"
#include "console.h"
#include "copybook_run.h"
#include "options.h"
#include "process_start.h"
#include "progress.h"
#include "records.h"
#include "utf8_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#ifdef _WIN32
#include <malloc.h>
#endif

namespace {

// The kernel keeps written data in the page cache in pieces shaped by each
// write: a 256 KiB write makes one piece, a 61440-byte write several smaller
// ones (about 17,500 per 256 MiB against 1,024), and each piece costs kernel
// time: a copy in 256 KiB blocks takes about a fifth less CPU time.
constexpr std::uint32_t requested_block_size = 262144;

// When that much memory cannot be had: 61440 bytes, then 6000 fewer at each
// failure, down to 1440.
constexpr std::uint32_t fallback_block_size = 61440;
constexpr std::uint32_t smallest_block_size = 1440;
constexpr std::uint32_t block_size_step = 6000;

// Detection counts the first 61440 bytes, whatever the buffer holds, so that
// the size of the buffer never changes a decision.
constexpr std::uint32_t detection_block_size = 61440;

const char padded_ebcdic_hint[] =
    "codeturn: the input looks like EBCDIC padded with blanks: if it is, add E after the "
    "output file name\n";

const char options_after_operands_warning[] =
    "codeturn: '%s' is taken as the word after output_file, not as an option: options go "
    "before input_file\n";

// Vector kernels run fastest on whole cache lines.
void* allocate_aligned(std::size_t size)
{
    std::size_t rounded = (size + 63) / 64 * 64;
#ifdef _WIN32
    return _aligned_malloc(rounded, 64);
#else
    return std::aligned_alloc(64, rounded);
#endif
}

// A pipe, a FIFO or a device cannot go back to its start; the caller then
// converts the block that detection read before reading on.
bool rewind_input(const run_state& run)
{
    return GetFileType(run.input_handle) == FILE_TYPE_DISK &&
           SetFilePointer(run.input_handle, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER;
}

// --help, --version and --list-code-pages: their text is all the user
// asked for, so one that could not be written (a full disk, a closed
// standard output) is a failure, not a success. A descriptor closed at
// start holds the null device, where every write succeeds and is lost.
int information_delivered()
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout) && !standard_output_was_closed())
        return 0;
    std::fputs("codeturn: error writing standard output\n", stderr);
    return 4;
}

// The type message goes to standard output, or to standard error when that
// is one of the run's files; nowhere when both are.
std::FILE* type_message_stream(const run_state& run)
{
    if (!stream_is_run_file(run, stdout))
        return stdout;
    return stream_is_run_file(run, stderr) ? nullptr : stderr;
}

} // namespace

void* (*work_buffer_allocator)(std::size_t size) = allocate_aligned;

bool stream_is_run_file(const run_state& run, std::FILE* stream)
{
    return console.stream_is_file(stream, run.input_handle) ||
           console.stream_is_file(stream, run.output_handle);
}

work_buffer_grant allocate_work_buffer(std::uint32_t requested_size)
{
    std::uint32_t size = requested_size;
    for (;;) {
        void* buffer = work_buffer_allocator(size);
        if (buffer != nullptr)
            return {static_cast<unsigned char*>(buffer), size};
        if (size > fallback_block_size)
            size = fallback_block_size;
        else if (size >= smallest_block_size + block_size_step)
            size -= block_size_step;
        else
            break;
    }
    std::fputs("\nnot enough memory for the work buffer\n", stderr);
    terminate_run(6);
}

input_type detect_input_code(run_state& run)
{
    // A pipe hands over what its writer has put in so far, so one read may
    // return a few bytes of a long input: the block is filled read after read,
    // and a pipe is judged on the same bytes as a file.
    run.input_ended = false;
    run.input_read_failed = false;
    std::uint32_t size = std::min(run.block_size, detection_block_size);
    std::uint32_t& length = run.first_block_length;
    length = 0;
    while (length < size && !run.input_ended)
        length += read_input(run, run.work_buffer + length, size - length);
    if (length == 0)
        return ASCII;
    std::uint32_t high = count_high_bytes(run.work_buffer, length);
    std::uint32_t low = length - high;
    return high > low ? EBCDIC : ASCII;
}

bool looks_like_padded_ebcdic(const unsigned char* block, std::uint32_t length)
{
    std::uint32_t counts[256] = {};
    for (std::uint32_t i = 0; i < length; ++i)
        ++counts[block[i]];
    std::uint64_t blanks_and_high = counts[0x40];
    for (int value = 0; value < 256; ++value) {
        if (value != 0x40 && counts[value] >= counts[0x40])
            return false;
        if (value > 0x7F)
            blanks_and_high += counts[value];
    }
    return 2 * blanks_and_high > length;
}

bool override_forces(const char* word)
{
    return apply_override(ASCII, word) == apply_override(EBCDIC, word);
}

input_type apply_override(input_type detected, const char* word)
{
    switch (word[0]) {
    case 'E':
    case 'e':
        return EBCDIC;
    case 'A':
    case 'a':
        return ASCII;
    default:
        return detected;
    }
}

void report_input_type(const run_state& run, input_type type)
{
    report_input_kind(run, type == EBCDIC ? "EBCDIC" : "ASCII");
}

void report_input_kind(const run_state& run, const char* kind)
{
    std::FILE* message = type_message_stream(run);
    if (message != nullptr)
        std::fprintf(message, "\ninput type is %s", kind);
}

DWORD first_loop_block(run_state& run)
{
    if (!rewind_input(run))
        return run.first_block_length;
    run.input_ended = false;
    run.input_read_failed = false;
    return read_input(run, run.work_buffer, run.block_size);
}

void convert_blocks(run_state& run, DWORD count, translation_mode mode)
{
    while (count != 0) {
        translate_buffer(run.work_buffer, count, mode);
        write_output(run, run.work_buffer, count);
        progress_update(count);
        count = read_input(run, run.work_buffer, run.block_size);
    }
}

int codeturn_main(int argc, char** argv)
{
    note_command_line(argc, argv);
    run_options options;
    if (int refusal = parse_options(argc, argv, options); refusal != 0)
        return refusal;
    if (options.show_help) {
        print_help();
        return information_delivered();
    }
    if (options.show_version) {
        print_version();
        return information_delivered();
    }
    if (options.list_code_pages) {
        print_code_pages();
        return information_delivered();
    }
    // From here on the words are those of the original command line:
    // input_file, output_file and the override word.
    argc -= options.first_operand - 1;
    argv += options.first_operand - 1;
    if (argc < 3) {
        print_usage(stdout);
        return 5;
    }
    // A copybook that cannot be used ends the run before any file is touched.
    const bool copybook = options.copybook.path != nullptr;
    if (copybook)
        if (int refusal = prepare_copybook(options); refusal != 0)
            return refusal;
    if (!options.utf8 && !copybook && (options.code_page != nullptr || options.nl_is_lf))
        use_code_page(options.code_page, options.nl_is_lf);
    run_state& run = the_run;
    const char* input_name = argv[1];
    run.input_handle = open_input_file(input_name);
    if (run.input_handle == INVALID_HANDLE_VALUE) {
        report_file_error(input_open_report, input_name, "error opening input file %s\n",
                          reported_name(input_name));
        terminate_run(2);
    }
    // The buffers come before the output, so that a run that cannot have
    // them has touched no file.
    work_buffer_grant grant = allocate_work_buffer(requested_block_size);
    run.work_buffer = grant.buffer;
    run.block_size = grant.size;
    if (options.records.format != NO_RECORDS && !copybook)
        allocate_record_buffers(run, options.records);
    if (options.utf8)
        prepare_utf8_run(run, options.code_page, options.nl_is_lf, options.substitute,
                         options.records);
    run.output_handle = open_output_file(argv[2], false);

    input_type type = detect_input_code(run);
    // UTF-8 text whose letters are high bytes (Greek, Cyrillic) would be
    // decided EBCDIC by their majority.
    if (options.utf8 && looks_like_utf8(run.work_buffer, run.first_block_length, !run.input_ended))
        type = ASCII;
    // With a copybook the input is CSV when it begins with the header row:
    // binary and packed fields make the count of high bytes meaningless.
    if (copybook)
        type = detect_copybook_input(run.work_buffer, run.first_block_length);
    if (argc > 3)
        type = apply_override(type, argv[3]);
    // Warnings change nothing; they stay out of the run's files.
    bool warn = !stream_is_run_file(run, stderr);
    // An option written after the file names is the third word, which
    // changes nothing unless it begins with E or A: it was meant otherwise.
    if (argc > 3 && is_option_word(argv[3]) && warn)
        std::fprintf(stderr, options_after_operands_warning, argv[3]);
    // EBCDIC records can be decided ASCII, blank-padded ones or those led
    // by RDWs with their zero bytes: say so, change nothing.
    bool forced = argc > 3 && override_forces(argv[3]);
    const char* records_warning =
        forced || type != ASCII || copybook
            ? nullptr
            : ascii_records_warning(options.records, run.work_buffer, run.first_block_length,
                                    run.input_ended);
    if (records_warning != nullptr && warn)
        std::fputs(records_warning, stderr);
    else if (!forced && !copybook && type == ASCII &&
             looks_like_padded_ebcdic(run.work_buffer, run.first_block_length) && warn)
        std::fputs(padded_ebcdic_hint, stderr);
    if (copybook)
        report_input_kind(run, copybook_input_name(type));
    else
        report_input_type(run, type);

    translation_mode mode = type == EBCDIC ? EBCDIC_TO_ASCII : ASCII_TO_EBCDIC;
    if (!options.no_progress)
        progress_start(run.input_handle, run.output_handle);
    if (copybook)
        convert_copybook(run, options, type, first_loop_block(run), input_name);
    else if (options.utf8 && type == EBCDIC)
        convert_to_utf8(run, first_loop_block(run), input_name);
    else if (options.utf8)
        convert_from_utf8(run, first_loop_block(run), input_name);
    else if (options.records.format != NO_RECORDS)
        convert_records(run, options.records, mode, first_loop_block(run), input_name);
    else
        convert_blocks(run, first_loop_block(run), mode);
    progress_clear();
    if (run.input_read_failed) {
        report_file_error(input_read_report, input_name, "error reading input file %s\n",
                          reported_name(input_name));
        terminate_run(4);
    }

    CloseHandle(run.input_handle);
    run.input_handle = nullptr;
    BOOL output_closed = CloseHandle(run.output_handle);
    run.output_handle = nullptr;
    if (!output_closed)
        end_with_write_failure();
    return 0;
}
