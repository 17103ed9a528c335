/*
 * Runs the statistics CGI program and returns its exit status.
 */
#include "stats/statspage.h"

int main(int argc, char** argv)
{
    return runstats(argc, argv);
}
