// codeturn: converts a file between the EBCDIC and ASCII character codes.
#include "process_start.h"
#include "run.h"

int main(int argc, char** argv)
{
    start_process();
    return codeturn_main(argc, argv);
}
