// Drives a protocol's real command reader with fuzz input: one listener of
// the protocol on a loopback port in a scratch installation, and for each
// input a connection that sends it all, ends its sending side and reads the
// replies until the session closes. What a sanitizer finds in the session
// fails the run; a session that does not end within 20 s traps.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/configfile.h"
#include "core/listener.h"
#include "core/loginpenalty.h"
#include "store/mailstore.h"

namespace sessionfuzz {

inline void writetext(const std::string& path, const std::string& text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        std::abort();
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::abort();
    ::close(fd);
}

// One scratch installation tree for the process, removed at its exit.
inline std::string scratchroot()
{
    // Never destroyed: the clean-up at exit still needs the name.
    static const std::string* dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/wdfuzz-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            std::abort();
        for (const char* sub : {"/data", "/mail", "/users", "/queue", "/news", "/logs"})
            ::mkdir((pattern + sub).c_str(), 0700);
        writetext(pattern + "/data/aliases.txt", "");
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(*dir, ignored);
        });
        return new std::string(pattern);
    }();
    return *dir;
}

// A listener of `server` on the tree: `file` is the service's configuration
// file name, `lines` its settings beside the common ones.
template <typename server> class harness {
public:
    harness(const char* file, int service, const std::string& lines)
    {
        std::string dir = scratchroot();
        std::string path = dir + "/data/" + file;
        writetext(path, "QUICK\nDEFAULT example.test\nMAILBOX " + dir + "/mail\nUSERROOT " + dir +
                            "/users\nQUEUE " + dir + "/queue\nALIAS " + dir + "/data/aliases.txt\nDNS 127.0.0.1\n"
                            "TIMEOUT 20\nLOGD " + dir + "/logs/d.log\nLOGN " + dir + "/logs/n.log\n" + lines);
        config = std::make_unique<configfile>(path.c_str());
        config->load(service, 1);
        configfile::clearaccounts();
        config->adduser("alice", "secret", "", "", "");
        // Failed logins answer at once here.
        loginpenalty::settiming(0, 0, 1000);
        store = std::make_unique<mailstore>();
        listen = std::make_unique<server>("127.0.0.1", "0", 0, store.get(), config.get());
        if (!listen->listening() || listen->start(64) != 1)
            std::abort();
    }

    // Sends `data`, ends the sending side, reads until the session closes.
    void run(const uint8_t* data, size_t size)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(listen->port));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            std::abort();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        size_t sent = 0;
        bool shut = false;
        char in[65536];
        for (int waited = 0; waited < 20000;) {
            if (sent == size && !shut) {
                ::shutdown(fd, SHUT_WR);
                shut = true;
            }
            pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
            int r = ::poll(&p, 1, 100);
            if (r == 0) {
                waited += 100;
                continue;
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::read(fd, in, sizeof in);
                if (n == 0 || (n < 0 && errno != EAGAIN)) {
                    ::close(fd);
                    return;
                }
            }
            if (!shut && (p.revents & POLLOUT)) {
                ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
                if (n > 0)
                    sent += static_cast<size_t>(n);
                else if (n < 0 && errno != EAGAIN)
                    sent = size;
            }
        }
        __builtin_trap();
    }

    std::unique_ptr<configfile> config;
    std::unique_ptr<mailstore> store;
    std::unique_ptr<server> listen;
};

} // namespace sessionfuzz
