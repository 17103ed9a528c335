// Extension libraries: loading, the table, and one call with its callbacks.
//
// A call's connection handle is a number from a counter, never a pointer and
// never reused, looked up in the registry of live calls. A callback holds
// its call (a use count) while it works; ending a call takes the number out
// of the registry and waits until no callback holds it. So a library that
// keeps the handle (a pending answer, a thread of its own) and uses it later
// gets a failure, never a freed session.
#include "webnews/gateways/isapiextension.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/locks.h"

namespace {

struct isapicontext {
    isapicall* call = nullptr;
    EXTENSION_CONTROL_BLOCK ecb{};
    std::mutex work;  // one callback of a call at a time
    int users = 0;    // callbacks holding the call (under registrylock)
};

std::mutex registrylock;
std::condition_variable released;
std::unordered_map<uintptr_t, isapicontext*> livecalls;
uintptr_t nextid = 1;

// The live call of `conn` held for one callback: null once it has ended.
class held {
public:
    explicit held(HCONN conn)
    {
        std::lock_guard<std::mutex> g(registrylock);
        auto found = livecalls.find(reinterpret_cast<uintptr_t>(conn));
        if (found == livecalls.end())
            return;
        context = found->second;
        context->users++;
    }
    ~held()
    {
        if (!context)
            return;
        std::lock_guard<std::mutex> g(registrylock);
        if (--context->users == 0)
            released.notify_all();
    }
    held(const held&) = delete;
    held& operator=(const held&) = delete;
    isapicontext* context = nullptr;
};

HCONN enlist(isapicontext* context)
{
    std::lock_guard<std::mutex> g(registrylock);
    uintptr_t id = nextid++;
    livecalls[id] = context;
    return reinterpret_cast<HCONN>(id);
}

void retire(HCONN conn)
{
    std::unique_lock<std::mutex> g(registrylock);
    auto found = livecalls.find(reinterpret_cast<uintptr_t>(conn));
    if (found == livecalls.end())
        return;
    isapicontext* context = found->second;
    livecalls.erase(found);
    released.wait(g, [context] { return context->users == 0; });
}

BOOL getservervariable(HCONN conn, const char* name, void* buffer, DWORD* size)
{
    held h(conn);
    if (!h.context || !name || !size)
        return FALSE;
    std::lock_guard<std::mutex> g(h.context->work);
    std::string value;
    if (std::strcmp(name, "PATH_TRANSLATED") == 0) {
        value = h.context->ecb.lpszPathTranslated;
    } else {
        std::string key = name;
        for (char& c : key)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        auto found = h.context->call->variables.find(key);
        if (found == h.context->call->variables.end()) {
            *size = 0;
            return FALSE;
        }
        value = found->second;
    }
    // Room for the value and its NUL, or nothing is copied.
    if (value.size() >= UINT32_MAX || !buffer || *size < value.size() + 1) {
        *size = static_cast<DWORD>(std::min<size_t>(value.size() + 1, UINT32_MAX));
        return FALSE;
    }
    std::memcpy(buffer, value.data(), value.size());
    std::memset(static_cast<char*>(buffer) + value.size(), 0, *size - value.size());
    *size = static_cast<DWORD>(value.size());
    return TRUE;
}

BOOL writeclient(HCONN conn, const void* buffer, DWORD* size, DWORD)
{
    held h(conn);
    if (!h.context || !size)
        return FALSE;
    std::lock_guard<std::mutex> g(h.context->work);
    if (*size == 0)
        return TRUE;
    if (!buffer || !h.context->call->write(static_cast<const char*>(buffer), *size)) {
        *size = 0;
        return FALSE;
    }
    h.context->call->byteswritten += *size;
    return TRUE;
}

BOOL readclient(HCONN conn, void* buffer, DWORD* size)
{
    held h(conn);
    if (!h.context || !size)
        return FALSE;
    std::lock_guard<std::mutex> g(h.context->work);
    if (*size == 0 || !buffer) {
        *size = 0;
        return buffer != nullptr;
    }
    int n = h.context->call->read(static_cast<char*>(buffer), *size);
    if (n < 0) {
        *size = 0;
        return FALSE;
    }
    *size = static_cast<DWORD>(n);
    h.context->call->bytesread += static_cast<uint64_t>(n);
    return TRUE;
}

BOOL serversupportfunction(HCONN, DWORD request, void*, DWORD*, DWORD*)
{
    std::fprintf(stderr, "ServerSupport - %ld\n", static_cast<long>(request));
    return FALSE;
}

} // namespace

isapiextension::isapiextension(const std::string& librarypath) : path(librarypath)
{
    if (path.empty())
        return;
    // Only a full path: a bare name would be looked up on the system's
    // library path.
    if (path[0] != '/') {
        std::fprintf(stderr, "Error: DLL %s not found -%d\n", path.c_str(), ENOENT);
        return;
    }
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        int error = errno;
        const char* why = ::dlerror();
        std::fprintf(stderr, "Error: DLL %s not found -%d\n", path.c_str(), error);
        if (why)
            std::fprintf(stderr, "%s\n", why);
        return;
    }
    entry = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(::dlsym(handle, "HttpExtensionProc"));
    if (!entry)
        std::fprintf(stderr, "Can't Get Extension proc %d\n", errno);
}

isapiextension::~isapiextension()
{
    if (handle)
        ::dlclose(handle);
}

int isapiextension::run(isapicall& call)
{
    if (!handle || !entry)
        return 0;
    auto context = std::make_unique<isapicontext>();
    context->call = &call;
    EXTENSION_CONTROL_BLOCK& ecb = context->ecb;
    // The block points into these for the whole call.
    std::string method = call.method, query = call.querytext, translated = call.pathtranslated,
                type = call.contenttype;
    char empty[1] = "";
    unsigned char nodata[1] = "";
    ecb.cbSize = sizeof ecb;
    ecb.dwVersion = HSE_VERSION;
    ecb.lpszMethod = method.data();
    ecb.lpszQueryString = query.data();
    ecb.lpszPathInfo = empty;
    ecb.lpszPathTranslated = translated.data();
    ecb.cbTotalBytes = static_cast<DWORD>(std::min<uint64_t>(call.contentlength, UINT32_MAX));
    ecb.cbAvailable = 0;
    ecb.lpbData = nodata;
    ecb.lpszContentType = type.data();
    ecb.GetServerVariable = getservervariable;
    ecb.WriteClient = writeclient;
    ecb.ReadClient = readclient;
    ecb.ServerSupportFunction = serversupportfunction;
    ecb.ConnID = enlist(context.get());
    int ran = 1;
    try {
        DWORD answer = entry(&ecb);
        // A pending call gets a second to finish; then the handle is retired.
        if (answer == HSE_STATUS_PENDING)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    } catch (...) {
        std::fprintf(stderr, "Execution error %d\n", errno);
        ran = 0;
    }
    retire(ecb.ConnID);
    return ran;
}

isapiextension* findisapi(const std::string& librarypath)
{
    // Never destroyed: a library another thread still runs stays mapped.
    static auto* table = new std::map<std::string, std::unique_ptr<isapiextension>>();
    lockguard g(0);
    auto found = table->find(librarypath);
    if (found == table->end())
        found = table->emplace(librarypath, std::make_unique<isapiextension>(librarypath)).first;
    return found->second.get();
}
