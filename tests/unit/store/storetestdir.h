// A temporary directory for one test, removed with everything in it.
#pragma once

#include "store/mailstore.h"
#include "testsupport/scratchdir.h"

class storetestdir : public testsupport::scratchdir {
public:
    storetestdir() : scratchdir("wdstore") {}
};

using testsupport::exists;
using testsupport::readfile;
using testsupport::writefile;
