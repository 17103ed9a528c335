// Helpers of the queue runner tests: a queue directory with a configuration
// file, fixture entries written line by line, the control file read back,
// and the loopback SMTP sink (queuesink.py).
#pragma once

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/childprocess.h"
#include "core/configfile.h"
#include "store/mailstore.h"
#include "store/queueline.h"
#include "testsupport/scratchdir.h"

namespace queuetest {

using testsupport::exists;
using testsupport::readfile;
using testsupport::sourcedir;
using testsupport::writefile;

// Names in a directory with the given suffix.
inline std::vector<std::string> listnames(const std::string& dir, const std::string& suffix)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(n);
        }
        closedir(d);
    }
    return out;
}

// A temporary root with "queue/" and the configuration file "wdmail.txt".
class queuedir {
public:
    queuedir() : root(testsupport::makescratchdir("wdqueue")), queue(root + "/queue") { mkdir(queue.c_str(), 0700); }
    ~queuedir() { testsupport::removescratchdir(root); }

    // Writes the configuration (QUEUE and DEFAULT first) and loads it as the
    // mail queue's configuration, without name look-ups.
    configfile* configure(const std::string& lines)
    {
        writefile(root + "/wdmail.txt", "QUICK\r\nQUEUE " + queue + "\r\nDEFAULT example.test\r\n" + lines);
        config = std::make_unique<configfile>(refstring((root + "/wdmail.txt").c_str()));
        config->load(SERVICE_QUEUE, 1);
        return config.get();
    }

    // One entry: the message file and its control file with the given lines.
    std::string addentry(const std::string& name, const std::vector<queueline>& lines,
                         const std::string& message = "Subject: test\r\nFrom: a@b\r\n\r\nBody line\r\n")
    {
        std::string base = queue + "/" + name;
        writefile(base, message);
        std::string control;
        for (const queueline& q : lines)
            control += formatqueueline(q);
        writefile(base + ".ctl", control);
        return base;
    }

    // The lines of an entry's control file ("" when it is gone).
    std::vector<queueline> lines(const std::string& base)
    {
        std::vector<queueline> out;
        std::string text = readfile(exists(base + ".ctl") ? base + ".ctl" : base + ".tmp");
        size_t at = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            if (nl == std::string::npos)
                break;
            queueline q;
            if (parsequeueline(text.data() + at, nl - at, q))
                out.push_back(q);
            at = nl + 1;
        }
        return out;
    }

    std::string root, queue;
    std::unique_ptr<configfile> config;
    mailstore store;
};

// A line due now: written `age` seconds ago with `attempts` made, its next
// attempt at the schedule's time (in the past unless the row lies ahead).
inline queueline dueline(const std::string& recipient, uint32_t attempts = 0, uint32_t flags = queuesmtp,
                         const std::string& sender = "sender@origin.test")
{
    queueline q;
    q.attempts = attempts;
    uint32_t now = queueclocknow();
    q.firstattempt = now - 600000; // past every row of the schedule
    q.nextattempt = now - 1;
    q.flags = flags;
    q.size = 40;
    q.sender = sender.c_str();
    q.recipient = recipient.c_str();
    q.messageid = "<orig.1@origin.test>";
    return q;
}

// The loopback SMTP sink.
class sink {
public:
    bool start(const std::string& logpath, const std::vector<std::string>& options)
    {
        log = logpath;
        std::vector<std::string> args = {"python3", sourcedir() + "/tests/unit/mail/queue/queuesink.py", "--log", log};
        args.insert(args.end(), options.begin(), options.end());
        if (!process.start(args))
            return false;
        port = process.readline(10);
        return !port.empty();
    }
    // The log once it holds `count` transactions (or after 10 seconds).
    std::string transactions(size_t count)
    {
        for (int i = 0; i < 200; i++) {
            std::string text = readfile(log);
            size_t n = 0;
            for (size_t at = text.find("=====\n"); at != std::string::npos; at = text.find("=====\n", at + 1))
                n++;
            if (n >= count)
                return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return readfile(log);
    }
    std::string port, log;
    childprocess process;
};

} // namespace queuetest
