// The reference loops: one table look-up per byte.
#include "kernels.h"

namespace {

bool always_supported()
{
    return true;
}

void translate_scalar(unsigned char* bytes, std::size_t count, const unsigned char* table)
{
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = table[bytes[i]];
}

void translate_copy_scalar(unsigned char* to, const unsigned char* from, std::size_t count,
                           const unsigned char* table)
{
    for (std::size_t i = 0; i < count; ++i)
        to[i] = table[from[i]];
}

std::uint32_t count_high_scalar(const unsigned char* bytes, std::size_t count)
{
    std::uint32_t high = 0;
    for (std::size_t i = 0; i < count; ++i)
        high += bytes[i] >> 7;
    return high;
}

} // namespace

const byte_kernel scalar_kernel = {"scalar", always_supported, translate_scalar,
                                   translate_copy_scalar, count_high_scalar};
