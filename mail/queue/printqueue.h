// printqueue: the queue runner that prints messages whose recipient's route
// class is 3. It writes the message's Subject, From, Date, Sender and To
// lines and its body to base + ".txt" and runs the print command on it: the
// symbol "/=PRINTCOMMAND" (program and arguments separated by blanks,
// "SYMBOL /=PRINTCOMMAND lpr -P office" in the configuration), default
// "lpr"; the file's path is the last argument. It runs as an argv, no shell.
// A message counts as printed only when the program started and exited 0;
// otherwise it is tried again by the retry schedule.
#pragma once

#include <string>
#include <vector>

#include "core/refstring.h"
#include "mail/queue/queuerunner.h"

class printqueue : public queuerunner {
public:
    printqueue(const refstring& port, mailstorebase* store, configfile* config);
    ~printqueue() override;

    int deliver(const refstring& base, const refstring& id, const refstring& sender, const refstring& recipients,
                int* status, uint32_t flags, long size) override;

    // The print command's argv for a file.
    std::vector<std::string> printcommand(const std::string& file);
};
