/*
 * Hands the command line to MimoraMain and returns its result as the exit status.
 */
#include "Mimora.h"

int main(int argc, char **argv)
{
    return MimoraMain(argc, argv);
}
