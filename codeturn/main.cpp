// codeturn: converts a file between the EBCDIC and ASCII character codes.
#include "console.h"
#include "process_start.h"
#include "run.h"

int main(int argc, char** argv)
{
    start_process();
    console = platform_console;
    return codeturn_main(argc, argv);
}
