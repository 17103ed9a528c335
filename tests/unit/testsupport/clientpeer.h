// A scripted server of tests/unit/script/clientpeers.py on a free loopback
// port, with the log of what it heard.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mail/smtp/smtptesthelp.h"
#include "testsupport/scratchdir.h"

namespace testsupport {

struct peer {
    scratchdir dir{"wdpeer"};
    smtptest::child proc;
    std::string port;

    explicit peer(std::vector<std::string> args)
    {
        std::vector<std::string> argv{"/usr/bin/python3", sourcedir() + "/tests/unit/script/clientpeers.py"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("--log");
        argv.push_back(dir.sub("log"));
        EXPECT_TRUE(proc.start(argv));
        port = proc.readline();
    }
    // The log once `ends` connections have ended.
    std::string log(int ends = 1)
    {
        std::string text;
        for (int i = 0; i < 200; i++) {
            text = readfile(dir.sub("log"));
            size_t n = 0;
            for (size_t at = text.find("END\n"); at != std::string::npos; at = text.find("END\n", at + 1))
                n++;
            if (static_cast<int>(n) >= ends)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return text;
    }
};

} // namespace testsupport
