// libFuzzer target: httpclient::fetchtofile reading hostile responses. A
// loopback server thread answers every connection with the input, then ends
// its side; the client goes through it as its proxy, so redirects and
// CONNECT tunnels never leave loopback. The body goes to /dev/null.
//
// First input byte: bit 0 asks for an https URL (through the proxy: a
// CONNECT tunnel, whose answer is the input; the plain client speaks no TLS
// in it), bit 1 sets credentials so that a 401 is answered, bit 2 posts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/httpclient.h"

namespace {

std::mutex responseguard;
std::string response;
std::string port;

void serve(int listenfd)
{
    for (;;) {
        int fd = ::accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::string r;
        {
            std::lock_guard<std::mutex> hold(responseguard);
            r = response;
        }
        size_t done = 0;
        while (done < r.size()) {
            ssize_t n = ::send(fd, r.data() + done, r.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        // Read the request to its end, so that closing sends no reset that
        // could drop the response before the client has read it.
        char sink[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1 || ::recv(fd, sink, sizeof sink, 0) <= 0)
                break;
        }
        ::close(fd);
    }
}

void startserver()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        __builtin_trap();
    port = std::to_string(ntohs(a.sin_port));
    std::thread(serve, fd).detach();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = (startserver(), true);
    (void)started;
    if (size < 1 || size > 65536)
        return 0;
    uint8_t mode = data[0];
    {
        std::lock_guard<std::mutex> hold(responseguard);
        response.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    }
    httpclient c;
    c.setproxy("127.0.0.1", port.c_str());
    c.stallseconds = 2;
    if (mode & 2)
        c.setauthorization("user", "secret");
    if (mode & 4)
        c.addformfield("k", "v");
    const char* url = (mode & 1) ? "https://fuzz.invalid/p" : "http://fuzz.invalid/p?q=1";
    int r = c.fetchtofile(url, "/dev/null", mode & 4);
    if (r < -1 || r > 1 || memchr(c.errortext, 0, sizeof c.errortext) == nullptr)
        __builtin_trap();
    return 0;
}
