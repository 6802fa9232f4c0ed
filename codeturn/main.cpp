// codeturn: converts a file between the EBCDIC and ASCII character codes.
#include "run.h"

int main(int argc, char** argv)
{
    return codeturn_main(argc, argv);
}
