// serverkeypair: the key pair that serves every TLS connection the program
// accepts. One server context serves them all, built from the files of its
// first caller, and a changed KEYFILE, CERTFILE, CAFILE or CAPATH (its line,
// or the file itself on disk) takes effect only in a new process. The
// program makes that first call itself at start, with the files of the first
// service (in service order) that accepts TLS and whose key and certificate
// files can be read (else the first), so which pair serves does not
// hang on which connection came first; and this says so aloud when another
// service names other files, and when the files in use or the lines naming
// them change while it runs.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/configfile.h"
#include "core/tlsconnection.h"

class serverkeypair {
public:
    struct service {
        configfile* config;
        std::string name; // the file as the lines say name it: "wdmail.txt"
    };

    // Builds the server context from the files the first of `services`
    // names (none: nothing is built) and says of each other service that
    // names other files that they are not used. Answers what it said.
    std::vector<std::string> choose(const std::vector<service>& services);
    // The service whose files serve: the first whose key and certificate
    // files can be read, else the first.
    static size_t servingindex(const std::vector<service>& services);
    // Says what differs from what it said last: a service naming other files
    // than those in use (the first service: they take effect at the next
    // start), and a file in use rewritten on disk. Each once, until it
    // changes again or saythemagain. Answers what it said.
    std::vector<std::string> check();
    // The next check says again everything that differs (SIGHUP).
    void saythemagain() { again = true; }

    // The files in use (empty before choose).
    const tlsconnection::serverfiles& inuse() const { return files; }

private:
    std::vector<service> services;
    tlsconnection::serverfiles files;
    std::string owner;             // the name of the service whose files are in use
    configfile* ownerconfig = nullptr;
    filestamp keystamp, certstamp; // the files in use as they were read
    // What was said last of each subject (a service's pair or CA files, a
    // file on disk); a subject that no longer differs is forgotten.
    std::map<std::string, std::string> said;
    bool again = false;
};
