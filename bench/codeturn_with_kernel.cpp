// The codeturn command with its translation kernel named on the command line,
// for end-to-end measurements of a kernel this CPU would not choose itself:
//
//   codeturn_with_kernel KERNEL input_file output_file [EA]
//
// Everything after KERNEL goes to the command's own run unchanged.
#include "console.h"
#include "run.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2 || !use_kernel(argv[1])) {
        std::fprintf(stderr, "usage: codeturn_with_kernel KERNEL input_file output_file [EA]\n");
        std::fprintf(stderr, "kernels this CPU runs:");
        for (int i = 0; kernel_name(i) != nullptr; ++i)
            if (use_kernel(kernel_name(i)))
                std::fprintf(stderr, " %s", kernel_name(i));
        std::fputc('\n', stderr);
        return 2;
    }
    console = platform_console;
    argv[1] = argv[0];
    return codeturn_main(argc - 1, argv + 1);
}
