// The hand-off of a resolved gateway target (a CGI program, an extension
// library, a script page) to its gateway. Every gateway has one call shape:
// the head lines the session prepared, the resolved target path and an out
// flag that says whether the response carried its own Content-Length; when
// it did not, the connection closes after the response.
#include "webnews/http/httpsession.h"

#include "core/httpdate.h"

void httpsession::servegateway()
{
    std::string head;
    if (requestcount == 1) {
        head += tlson ? "Server: Harrowin-WEB (SSL)\r\n" : "Server: Harrowin-WEB\r\n";
        head += "Date: ";
        head += httpdate(time(nullptr)).c_str();
        head += "\r\n";
    }
    if (!tlson)
        head += "Upgrade: TLS/1.0, HTTP/1.1\r\n";
    status = 200;
    int hascontentlength = 0;
    int served = isscript ? runscript(head, filepath, hascontentlength)
                 : isisapi ? CallISAPI(head, filepath, hascontentlength)
                           : runCGI(head, filepath, hascontentlength);
    if (!served) {
        // No gateway took it: the target is not found, its source never sent.
        sendfixed(404);
        return;
    }
    if (!hascontentlength)
        keepalive = 0;
}

void httpsession::cancel()
{
    gatewaycancel.store(1);
    if (scriptengine* e = pageengine.load())
        e->cancel();
    // A run waiting for its client to read gives up.
    closeoutput();
}
