// The kernel dispatch: the selected code tables and the best kernel this CPU
// runs, behind translate_buffer, translate_copy, find_all_bytes,
// count_high_bytes and count_equal_bytes.
#include "Generic7.h"

#include "kernels.h"

#include <cstring>

namespace {

// Best first; the scalar loops run everywhere.
const byte_kernel* const known_kernels[] = {
#if defined(__x86_64__) || defined(__i386__)
    &avx512vbmi_kernel,
    &avx2_kernel,
#endif
#if defined(__aarch64__)
    &neon_kernel,
#endif
    &scalar_kernel,
};
// On x86 this counts three kernels, on AArch64 two, elsewhere only the scalar one; kernel_name
// uses it to bound its index.
constexpr int known_kernel_count = sizeof known_kernels / sizeof known_kernels[0];

// Stays null until current_kernel first runs or use_kernel succeeds; from then on every call below
// goes through the same set.
const byte_kernel* active_kernel = nullptr;

const unsigned char* selected_ebcdic_to_ascii = ebcdic_to_ascii_table;
const unsigned char* selected_ascii_to_ebcdic = ascii_to_ebcdic_table;

const byte_kernel& current_kernel()
{
    // The scalar kernel is last and its supported() always returns true, so this search always
    // ends with a kernel and the dereference below is never of null.
    if (active_kernel == nullptr)
        for (const byte_kernel* kernel : known_kernels)
            if (kernel->supported()) {
                active_kernel = kernel;
                break;
            }
    return *active_kernel;
}

} // namespace

// Only the pointers are kept, so each table must outlive the translations that use it; each needs
// 256 entries, one per byte value.
void select_code_tables(const unsigned char* ebcdic_to_ascii, const unsigned char* ascii_to_ebcdic)
{
    selected_ebcdic_to_ascii = ebcdic_to_ascii;
    selected_ascii_to_ebcdic = ascii_to_ebcdic;
}

namespace {

const unsigned char* selected_table(translation_mode mode)
{
    return mode == EBCDIC_TO_ASCII ? selected_ebcdic_to_ascii : selected_ascii_to_ebcdic;
}

} // namespace

void translate_buffer(unsigned char* buffer, std::uint32_t count, translation_mode mode)
{
    current_kernel().translate(buffer, count, selected_table(mode));
}

void translate_copy(unsigned char* destination, const unsigned char* source, std::uint32_t count,
                    translation_mode mode)
{
    // A copy is a single piece, so its destination must not overlap its source.
    const translation_piece piece{destination, source, count};
    current_kernel().translate_pieces(&piece, 1, selected_table(mode));
}

piece_translation current_piece_translation(translation_mode mode)
{
    // The framer gets the kernel's own functions to call directly; records_to_lines and
    // lines_to_records may be null, which tells it to use its own loop.
    return {current_kernel().translate_pieces, selected_table(mode),
            current_kernel().records_to_lines, current_kernel().lines_to_records};
}

std::size_t find_all_bytes(const unsigned char* bytes, std::size_t count, unsigned char value,
                           std::uint16_t* offsets)
{
    return current_kernel().find_all(bytes, count, value, offsets);
}

std::uint32_t count_high_bytes(const unsigned char* buffer, std::uint32_t count)
{
    return current_kernel().count_high(buffer, count);
}

std::size_t count_equal_bytes(const unsigned char* bytes, std::size_t count, unsigned char value)
{
    return current_kernel().count_equal(bytes, count, value);
}

const char* kernel_name(int index)
{
    // An index outside the list gives nullptr, so a caller can list the names by counting up from
    // 0 until null.
    return index >= 0 && index < known_kernel_count ? known_kernels[index]->name : nullptr;
}

bool use_kernel(const char* name)
{
    // A name that is not listed, or whose instructions this CPU lacks, leaves the active kernel as
    // it was and returns false; a success before first use skips the automatic choice.
    for (const byte_kernel* kernel : known_kernels)
        if (std::strcmp(kernel->name, name) == 0 && kernel->supported()) {
            active_kernel = kernel;
            return true;
        }
    return false;
}

const char* active_kernel_name()
{
    return current_kernel().name;
}
