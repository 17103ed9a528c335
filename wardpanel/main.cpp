/*
 * Passes the arguments to runwardpanel and returns its exit status.
 */
#include "wardpanel/panelmain.h"

int main(int argc, char** argv)
{
    return runwardpanel(argc, argv);
}
