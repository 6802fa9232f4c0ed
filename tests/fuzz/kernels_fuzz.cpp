// Differential fuzzing: every kernel this CPU can run against the scalar
// reference, on random bytes, lengths and start offsets, in both directions,
// translating in place and while copying, and finding every byte of a value.
// The first input byte picks the table, the second the misalignment.
#include "Generic7.h"
#include "kernels.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const translation_mode mode = (data[0] & 1) ? ASCII_TO_EBCDIC : EBCDIC_TO_ASCII;
    const unsigned char* table =
        mode == ASCII_TO_EBCDIC ? ascii_to_ebcdic_table : ebcdic_to_ascii_table;
    const std::size_t offset = data[1] % 64;
    const unsigned char* bytes = data + 2;
    const std::size_t count = size - 2;

    std::vector<unsigned char> expected(bytes, bytes + count);
    scalar_kernel.translate(expected.data(), count, table);
    const std::uint32_t expected_high = scalar_kernel.count_high(bytes, count);

    for (int i = 0; kernel_name(i) != nullptr; ++i) {
        if (!use_kernel(kernel_name(i)))
            continue;
        // Exactly as long as needed, so that AddressSanitizer sees overruns.
        std::unique_ptr<unsigned char[]> buffer(new unsigned char[offset + count]);
        unsigned char* at = buffer.get() + offset;
        if (count != 0)
            std::memcpy(at, bytes, count);
        if (count_high_bytes(at, static_cast<std::uint32_t>(count)) != expected_high)
            __builtin_trap();
        // The copying translation first, from the bytes still untranslated,
        // into a destination as long as needed at another misalignment.
        std::unique_ptr<unsigned char[]> copy(new unsigned char[count + 63 - offset]);
        translate_copy(copy.get() + 63 - offset, at, static_cast<std::uint32_t>(count), mode);
        if (count != 0 && std::memcmp(copy.get() + 63 - offset, expected.data(), count) != 0)
            __builtin_trap();
        // Line ends (or the byte the second input byte names) found.
        const unsigned char value = (data[1] & 64) ? data[1] : '\n';
        const std::size_t searched = count < 65536 ? count : 65536;
        std::vector<std::uint16_t> offsets(searched + 1), expected_offsets(searched + 1);
        const std::size_t found = find_all_bytes(at, searched, value, offsets.data());
        if (found != scalar_kernel.find_all(at, searched, value, expected_offsets.data()) ||
            !std::equal(offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(found),
                        expected_offsets.begin()))
            __builtin_trap();
        translate_buffer(at, static_cast<std::uint32_t>(count), mode);
        if (count != 0 && std::memcmp(at, expected.data(), count) != 0)
            __builtin_trap();
    }
    return 0;
}
