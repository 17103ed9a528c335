// dnsmasq as a real name server for the tests: on a loopback address of the
// test program's own, answering for the zone "test" only (names under it
// without a record do not exist) and asking nobody else.
#pragma once

#include <string>
#include <unistd.h>
#include <vector>

#include "core/childprocess.h"
#include "testsupport/loopback.h"

namespace testsupport {

// An address in 127.<net>/16 taken from the process id, so test programs
// running side by side do not meet; `salt` picks another one.
inline std::string ownloopback(int net, int salt = 0)
{
    int n = static_cast<int>(getpid()) + salt;
    return "127." + std::to_string(net) + "." + std::to_string(1 + (n / 250) % 250) + "." +
           std::to_string(1 + n % 250);
}

class dnsmasq {
public:
    // Serves `records` (dnsmasq options) on `on`, at the first of `ports` it
    // can bind (53 only as root); true once it accepts TCP connections.
    bool start(const std::string& on, const std::vector<int>& ports, const std::vector<std::string>& records)
    {
        if (access(program, X_OK) != 0)
            return false;
        address = on;
        for (int candidate : ports) {
            std::vector<std::string> args = {program, "--no-daemon", "--conf-file=/dev/null", "--no-resolv",
                                             "--no-hosts", "--pid-file=", "--user=root", "--bind-interfaces",
                                             "--listen-address=" + address, "--port=" + std::to_string(candidate),
                                             "--local=/test/", "--local-ttl=300"};
            args.insert(args.end(), records.begin(), records.end());
            if (!process.start(args, true))
                return false;
            for (int i = 0; i < 100 && !process.exited(); i++) {
                if (canconnect(address, candidate)) {
                    port = std::to_string(candidate);
                    return true;
                }
                usleep(50 * 1000);
            }
            process.stop();
        }
        return false;
    }

    void stop() { process.stop(); }

    static constexpr const char* program = "/usr/sbin/dnsmasq";
    std::string address;
    std::string port;
    childprocess process;
};

} // namespace testsupport
