// Web client actions: GET and POST through the context's HTTP client, whose
// proxy, credentials, form fields and extra header lines persist between
// actions and runs of the same context.
#include <algorithm>
#include <string>
#include <vector>

#include "core/configbase.h"
#include "core/httpclient.h"
#include "core/tlsconnection.h"
#include "script/argpattern.h"
#include "script/scriptactions.h"
#include "script/scriptengine.h"

namespace {

// The client gives up when the run does.
class scriptwebclient : public httpsclient {
public:
    explicit scriptwebclient(scriptengine& e) : engine(e) {}
    int progress(int, long) override { return engine.expired() ? 0 : 1; }

private:
    scriptengine& engine;
};

httpsclient& webclient(scriptengine& e)
{
    if (!e.web)
        e.web = new scriptwebclient(e);
    return *e.web;
}

std::vector<refstring> fields(const char* text, const char* pattern)
{
    std::vector<refstring> f;
    argpattern(text, pattern, f);
    return f;
}

// A GET or a POST of the form data; the body, or the client's "500" text.
int fetchaction(scriptengine& e, const char* text, const char* pattern, int post)
{
    std::vector<refstring> f = fields(text, pattern);
    httpsclient& web = webclient(e);
    if (e.config)
        web.tls->setcapaths(e.config->setting(&configsettings::CAFILE), e.config->setting(&configsettings::CAPATH));
    // A stalled server costs no more than the rest of the run.
    int64_t left = e.millisecondsleft();
    web.stallseconds = left < 0 ? 300 : (int)std::clamp<int64_t>((left + 999) / 1000, 1, 300);
    refstring body;
    web.fetch(body, e.prepared(f[1]).c_str(), post);
    e.setvar(f[0], body);
    return 0;
}

} // namespace

int httpproxyaction(scriptengine& e, const char* text)
{
    std::vector<refstring> f = fields(text, "httpproxy(%255[^,], %255[^)]");
    webclient(e).setproxy(e.prepared(f[0]), e.prepared(f[1]));
    return 0;
}

int httpauthaction(scriptengine& e, const char* text)
{
    std::vector<refstring> f = fields(text, "httpauth(%255[^,], %255[^)]");
    webclient(e).setauthorization(e.prepared(f[0]), e.prepared(f[1]));
    return 0;
}

int geturlaction(scriptengine& e, const char* text)
{
    return fetchaction(e, text, "geturl($%255[^,], %255[^)]", 0);
}

int posturlaction(scriptengine& e, const char* text)
{
    return fetchaction(e, text, "posturl($%255[^,], %255[^)]", 1);
}

int clearformaction(scriptengine& e, const char*)
{
    webclient(e).formdata = "";
    return 0;
}

int addformaction(scriptengine& e, const char* text)
{
    std::vector<refstring> f = fields(text, "addform(%255[^,], %255[^)]");
    webclient(e).addformfield(e.prepared(f[0]), e.prepared(f[1]));
    return 0;
}

int clearheadersaction(scriptengine& e, const char*)
{
    webclient(e).clearheaders();
    return 0;
}

// Each line the script writes becomes one header line ending in CR LF; a
// value expanded into it loses its line breaks, so it adds no line of its
// own, and empty lines, which would end the request head, are dropped.
int addheaderaction(scriptengine& e, const char* text)
{
    std::string written = unquote(fields(text, "addheader(%255[^)]")[0], '"', 1).c_str();
    httpsclient& web = webclient(e);
    size_t at = 0;
    while (at <= written.size()) {
        size_t end = written.find_first_of("\r\n", at);
        if (end == std::string::npos)
            end = written.size();
        std::string line = e.expandvars(refstring(written.substr(at, end - at).c_str())).c_str();
        std::replace_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
        if (line.find_first_not_of(" \t") != std::string::npos)
            web.addheader(refstring((line + "\r\n").c_str()));
        at = end + 1;
    }
    return 0;
}

int httplogaction(scriptengine& e, const char* text)
{
    e.setvar(fields(text, "httplog($%255[^)]")[0], webclient(e).exchangelog);
    return 0;
}
