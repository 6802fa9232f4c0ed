#include "field_kernels.h"

#include "Generic7.h"

#include <cstring>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

bool cpu_has_vbmi2()
{
#if defined(__x86_64__)
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return false;
    return (ecx & (1u << 6)) != 0;
#else
    return false;
#endif
}

} // namespace

bool avx512_rows_usable()
{
    // The byte kernel's check covers the OS's saving of the registers and the
    // AVX-512 base; VBMI2 is the one feature more.
    static const bool vbmi2 = cpu_has_vbmi2();
    return vbmi2 && std::strcmp(active_kernel_name(), "avx512vbmi") == 0;
}
