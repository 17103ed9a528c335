// The extension gateway: finds the library of a target (the target itself
// under the CGI root, or the library an ISAPI line maps its extension to),
// and lets it answer the request. The library writes the whole response;
// the connection closes after it.
#include <cctype>
#include <climits>
#include <cstdlib>

#include "core/configfile.h"
#include "core/pathcheck.h"
#include "platform/nativepath.h"
#include "webnews/http/httpsession.h"
#include "webnews/gateways/isapiextension.h"

int httpsession::CallISAPI(const std::string&, const std::string& path, int& hascontentlength)
{
    hascontentlength = 0;
    std::string target = nativepath(path);
    size_t slash = target.rfind('/');
    size_t dot = target.rfind('.');
    std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                          ? target
                          : target.substr(dot);
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    std::string library;
    if (ext == ".so") {
        // Only a library under the CGI root runs: elsewhere (ALLCGI, a
        // user's directory) anyone who can upload a file could run code
        // inside the server.
        library = realbeneath(nativepath(ssicgiroot), target);
        if (library.empty()) {
            debuglog(refstring(("CallISAPI(\"" + path + "\") outside the CGI root").c_str()));
            return 0;
        }
    } else {
        std::string mapped;
        if (findsymbol(dot == std::string::npos ? ext : target.substr(dot), mapped) && !mapped.empty()) {
            char real[PATH_MAX];
            mapped = nativepath(mapped);
            // Made absolute here: a bare name must not be looked up on the
            // system's library path.
            library = ::realpath(mapped.c_str(), real) ? std::string(real) : mapped;
        }
    }

    isapiextension* extension = nullptr;
    try {
        extension = findisapi(library);
    } catch (const std::exception&) {
        debuglog(refstring(("Exception, load ISAPI failed: " + library).c_str()));
        gatewayfailed();
        return 1;
    }

    // The target's full path, as the library and its variables see it.
    char real[PATH_MAX];
    std::string full = ::realpath(target.c_str(), real) ? std::string(real) : target;
    isapicall call;
    for (auto& [name, value] : cgivariables(full))
        call.variables[name] = value;
    call.method = ispost ? "POST" : "GET";
    call.querytext = querytext;
    call.pathtranslated = full;
    call.contentlength = contentlength;
    call.contenttype = contenttype;
    call.read = [this](char* buffer, size_t count) -> int {
        if (gatewaycancel.load())
            return -1;
        return static_cast<int>(cgibody(buffer, count));
    };
    call.write = [this](const char* data, size_t length) {
        activitytime = now();
        return !gatewaycancel.load() && sendall(data, headbytes(data, length));
    };
    if (config->VERBOSE > 2)
        debuglog(refstring(("CallISAPI(\"" + path + " " + querytext + "\") " + library).c_str()));

    gatewaycancel.store(0);
    gatewayrunning.store(1);
    activitytime = now();
    // HEAD: the library answers as to GET (its method is GET or POST), and
    // of what it writes only the head goes out.
    discardwrites = ishead ? linestart : 0;
    // A library not loaded, without its entry point or throwing: no answer.
    int ran = extension->run(call);
    discardwrites = 0;
    gatewayrunning.store(0);
    if (!ran) {
        debuglog(refstring(("CallISAPI(\"" + path + " " + querytext + "\") failed " + library).c_str()));
        gatewayfailed();
        return 1;
    }
    status = 200;
    return 1;
}
