/*
 * Picks the service whose TLS files serve the whole process, has the server context prepared from
 * them, and reports settings or files that no longer match. choose() must come first: it keeps the
 * services, the files in use and their stamps, and ends with a check(). Later calls of check()
 * read the settings and stamps anew and compare each resulting text with the one last said about
 * that subject. The service configs are held as plain pointers and must outlive this object.
 */
#include "core/serverkeypair.h"

#include <unistd.h>

namespace {

// A service whose key or certificate file cannot be read would give every
// connection a failed handshake: the pair goes to the first that can serve.
bool readable(configfile& c)
{
    for (auto name : {&configsettings::KEYFILE, &configsettings::CERTFILE}) {
        // A setting left empty does not count against the service; only a named file that cannot
        // be read does.
        refstring path = c.setting(name);
        if (!path.isempty() && access(path.c_str(), R_OK) != 0)
            return false;
    }
    return true;
}

std::string shown(const std::string& path) { return path.empty() ? "none" : path; }

std::string pairof(const std::string& key, const std::string& cert)
{
    return "KEYFILE " + shown(key) + ", CERTFILE " + shown(cert);
}

std::string caof(const std::string& cafile, const std::string& capath)
{
    return "CAFILE " + shown(cafile) + ", CAPATH " + shown(capath);
}

// Takes in size, inode and both times, so two rewrites of a file give different stamps even when
// the message about them reads the same.
std::string stampof(const filestamp& st)
{
    return std::to_string(st.exists) + "/" + std::to_string(st.seconds) + "." + std::to_string(st.nanoseconds) + "/" +
           std::to_string(st.size) + "/" + std::to_string(st.inode) + "/" + std::to_string(st.changeseconds) + "." +
           std::to_string(st.changenanoseconds);
}

} // namespace

std::vector<std::string> serverkeypair::choose(const std::vector<service>& all)
{
    services = all;
    if (services.empty())
        return {};
    const service* chosen = &services[servingindex(services)];
    configfile& first = *chosen->config;
    tlsconnection::serverfiles named{first.setting(&configsettings::KEYFILE).c_str(),
                                     first.setting(&configsettings::CERTFILE).c_str(),
                                     first.setting(&configsettings::CAFILE).c_str(),
                                     first.setting(&configsettings::CAPATH).c_str()};
    tlsconnection::prepareserver(named, &first, files);
    owner = chosen->name;
    ownerconfig = chosen->config;
    // The stamps follow the paths in files, which check() later holds against the disk, and not
    // those in named.
    keystamp = filestamp::of(refstring(files.keyfile.c_str()));
    certstamp = filestamp::of(refstring(files.certfile.c_str()));
    return check();
}

size_t serverkeypair::servingindex(const std::vector<service>& all)
{
    for (size_t i = 0; i < all.size(); ++i)
        if (readable(*all[i].config))
            return i;
    // Also the answer for an empty list, where 0 is no valid index; choose() returns before it
    // gets here with one.
    return 0;
}

std::vector<std::string> serverkeypair::check()
{
    // saythemagain() only sets the flag; the memory is emptied here, so that everything still
    // differing counts as new in this run.
    if (again) {
        again = false;
        said.clear();
    }
    std::vector<std::string> out;
    // One subject: says `text` with `config` when it differs from what was
    // said last (`signature` tells versions of the same text apart); an
    // empty text forgets the subject.
    auto subject = [&](const std::string& key, configfile* config, const std::string& text,
                       const std::string& signature) {
        if (text.empty()) {
            // Forgetting lets a difference that went away be said again on its return: KEYFILE
            // changed from a to b is reported, set back to a it is forgotten, and changed to b
            // once more it is reported again.
            said.erase(key);
            return;
        }
        // A new subject starts with an empty string, which a text that is not empty cannot equal,
        // so its first message goes out.
        std::string& last = said[key];
        if (last == text + signature)
            return;
        last = text + signature;
        config->say(text);
        out.push_back(text);
    };
    for (const service& s : services) {
        std::string key = s.config->setting(&configsettings::KEYFILE).c_str();
        std::string cert = s.config->setting(&configsettings::CERTFILE).c_str();
        std::string cafile = s.config->setting(&configsettings::CAFILE).c_str();
        std::string capath = s.config->setting(&configsettings::CAPATH).c_str();
        bool first = s.name == owner;
        // What a service naming other files than those in use is told.
        auto other = [&](bool differs, const std::string& named, const std::string& used, const char* serves) {
            if (!differs)
                return std::string();
            // For example "wdmail.txt: KEYFILE b, CERTFILE c: not used; every TLS connection uses
            // KEYFILE a, CERTFILE c (named first by x)". The owner's own line says instead that
            // the change waits for the next start.
            return s.name + ": " + named + (first ? ": takes effect at the next start; until then " : ": not used; ") +
                   serves + used + (first ? "" : " (named first by " + owner + ")");
        };
        subject("pair " + s.name, s.config,
                other(key != files.keyfile || cert != files.certfile, pairof(key, cert),
                      pairof(files.keyfile, files.certfile), "every TLS connection uses "),
                "");
        // Kept as a subject apart from the pair, so a changed CAFILE does not repeat the message
        // about the keys.
        subject("ca " + s.name, s.config,
                other(cafile != files.cafile || capath != files.capath, caof(cafile, capath),
                      caof(files.cafile, files.capath), "client certificates are checked against "),
                "");
    }
    // Null until choose() was given at least one service; there are no files in use to look at
    // before that.
    if (!ownerconfig)
        return out;
    configfile* first = ownerconfig;
    const struct {
        const std::string& path;
        const filestamp& read;
        const char* what;
    } ondisk[] = {{files.keyfile, keystamp, "key"}, {files.certfile, certstamp, "certificate"}};
    for (const auto& f : ondisk) {
        if (f.path.empty())
            continue;
        filestamp now = filestamp::of(refstring(f.path.c_str()));
        std::string text;
        // The stamp from the start is never renewed here, because the context still holds what was
        // read then; the message stands as long as the file differs from that stamp.
        if (!(now == f.read))
            text = f.path + " changed: takes effect at the next start; until then every TLS connection uses the " +
                   f.what + " read at start";
        // The stamp goes along as signature because the text is the same for each rewrite; a
        // second rewrite is thus reported too.
        subject("file " + f.path, first, text, stampof(now));
    }
    return out;
}
