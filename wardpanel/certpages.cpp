// The Security page: the default answers of certificate requests in
// openssl.conf, and the certificate actions, which run the outside openssl
// tool by argv (no shell) with the answers on its standard input.
#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/accountsfile.h"
#include "core/dirscanner.h"
#include "core/lists.h"
#include "platform/nativepath.h"
#include "platform/spawn.h"
#include "wardpanel/configpatch.h"
#include "wardpanel/configrows.h"
#include "wardpanel/panelfiles.h"
#include "wardpanel/panelpages.h"

namespace {

const char* const opensslconf = "../data/openssl.conf";
const char* const openssltool = "../server/openssl";
constexpr int tooltimeoutms = 60000;

// The seven answers, in the order the request prompts for them.
const char* const answerkeys[] = {"countryName_default",         "stateOrProvinceName_default",
                                  "localityName_default",        "organizationName_default",
                                  "organizationalUnitName_default", "commonName_default",
                                  "emailAddress_default"};

// Taking the setting as a member pointer lets one function serve each path. The fallback is
// returned as it stands; only a configured value goes through nativepath.
std::string setting(panelrun& run, refstring configsettings::*member, const char* otherwise)
{
    refstring v = run.mail->setting(member);
    return v.isempty() ? otherwise : nativepath(v.c_str());
}

std::string keyfile(panelrun& run) { return setting(run, &configsettings::KEYFILE, "../data/server.key"); }
std::string certfile(panelrun& run) { return setting(run, &configsettings::CERTFILE, "../data/server.crt"); }
std::string capath(panelrun& run) { return setting(run, &configsettings::CAPATH, "certs"); }

std::string crlpath(panelrun& run)
{
    // v goes in as the name of the symbol and comes back as its value, so it is tested and used
    // only after getsymbol has succeeded.
    refstring v = "/=CRLPATH";
    return run.mail->getsymbol(v) && !v.isempty() ? nativepath(v.c_str()) : "crl";
}

// The directory of the server certificate ("../data" without one).
std::string certdirectory(panelrun& run)
{
    // "../data/server.crt" gives "../data". For a certificate directly under the root,
    // "/server.crt", the result is empty, and csrpath still forms "/server.csr" from it.
    std::string cert = certfile(run);
    size_t slash = cert.rfind('/');
    return slash == std::string::npos ? "../data" : cert.substr(0, slash);
}

std::string csrpath(panelrun& run) { return certdirectory(run) + "/server.csr"; }

// A name that becomes one file name: no separator, "..", colon, quote,
// white space, control or shell character.
bool plainname(const std::string& name)
{
    // ".." is refused anywhere, so "a..b" fails while "a.b" passes. Bytes from 0x80 up are
    // allowed, which lets names in UTF-8 through.
    if (name.empty() || name == "." || name.find("..") != std::string::npos)
        return false;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x21 || u == 0x7f || std::strchr("/\\:\"'`$&|;<>()*?!{}[]~#%", c))
            return false;
    }
    return true;
}

std::vector<std::string> clientcertificates(panelrun& run)
{
    std::vector<std::string> names;
    dirscan scanner;
    scanner.scan((capath(run) + "/*.crt").c_str(), dirscan::files, 0);
    dirscanresult entry;
    while (scanner.next(entry)) {
        std::string name = dirscan::basename(entry.path).c_str();
        // Four is the length of ".crt". A file called just ".crt" would leave an empty name and is
        // passed over.
        if (name.size() > 4)
            names.push_back(name.substr(0, name.size() - 4));
    }
    return names;
}

std::vector<std::string> accountnames(panelrun& run)
{
    std::vector<std::string> names;
    stringlist list;
    run.mail->listusers(list);
    refstring n;
    while (list.popfront(n))
        names.push_back(n.c_str());
    return names;
}

// The comparison is exact, including case. It ties a posted name to the same lists that fill the
// select boxes, so a name that is well formed but not on the list leads to no action.
bool offered(const std::vector<std::string>& names, const std::string& name)
{
    for (const std::string& n : names)
        if (n == name)
            return true;
    return false;
}

// Runs the tool with the answers on its standard input and its error output
// appended to the log; files it makes are for this user alone.
void runtool(const std::vector<std::string>& arguments, const std::string& answers, const char* log)
{
    std::vector<std::string> argv = {openssltool};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // If the log cannot be opened, the tool still runs, and its error output is then treated like
    // its standard output.
    int logfd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    spawnoptions options;
    options.stdoutfd = -2;
    options.stderrfd = logfd >= 0 ? logfd : -2;
    // With this mask a file the tool would create with mode 0666 gets 0600, which matters for
    // private keys. The mask belongs to the whole process, so the old one is put back as soon as
    // the tool has ended.
    mode_t old = ::umask(077);
    runprocess(argv, options, &answers, nullptr, nullptr, tooltimeoutms);
    ::umask(old);
    if (logfd >= 0)
        ::close(logfd);
}

// Gives one line for each entry of answerkeys, in that order, because the tool matches answers to
// prompts by position alone. An empty default still yields its line end; leaving it out would
// shift the later answers up by one. A given commonname replaces only the common name, which is
// how a client certificate gets the account's name.
std::string answerfile(const std::map<std::string, std::string>& defaults, const std::string* commonname)
{
    std::string text;
    for (const char* key : answerkeys) {
        bool common = std::string(key) == "commonName_default";
        text += (common && commonname ? *commonname : defaults.at(key)) + "\n";
    }
    return text;
}

// An existing key is kept, since a certificate already issued for it would not match a new one. It
// has to run before the request commands, which read the key through "-key".
void makekeyifmissing(panelrun& run, const char* log)
{
    if (!fileexists(keyfile(run)))
        runtool({"genrsa", "-out", keyfile(run), "2048"}, "", log);
}

// Reads the configuration file line by line and keeps only the settings it knows. Each known key
// is entered with an empty value first, so answerfile can use at() without throwing, even when the
// file is missing or lacks a key. The file is read anew at each call, so no copy in memory can go
// stale.
std::map<std::string, std::string> loadcertdefaults()
{
    std::map<std::string, std::string> defaults;
    for (const char* key : answerkeys)
        defaults[key] = "";
    defaults["challengePassword_default"] = "";
    std::string text;
    readaccountsfile(nativepath(opensslconf), text);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t at = line.find_first_not_of(" \t");
        if (at == std::string::npos)
            continue;
        // "countryName_default = US" splits into the key, the '=' and "US". A section head such as
        // "[ req ]" drops out because its second word does not begin with '=', and
        // "#countryName_default = US" because its key keeps the '#' and matches no known name.
        size_t keyend = line.find_first_of(" \t", at);
        if (keyend == std::string::npos)
            continue;
        std::string key = line.substr(at, keyend - at);
        size_t eq = line.find_first_not_of(" \t", keyend);
        if (eq == std::string::npos || line[eq] != '=')
            continue;
        size_t valuestart = line.find_first_not_of(" \t", eq + 1);
        std::string value = valuestart == std::string::npos ? "" : opensslunescape(line.substr(valuestart));
        // Case is ignored in the comparison, but the value is stored under the known spelling, so
        // the map gains no keys here. If a key occurs more than once, the last line wins.
        for (auto& [name, stored] : defaults)
            if (strcasecmp(name.c_str(), key.c_str()) == 0)
                stored = value;
    }
    return defaults;
}

// Opens the form, the row and the value cell and leaves them open; the caller writes the value and
// closes them. Label and hint go out unescaped, so they must be plain literals.
void certrow(panelrun& run, const char* type, const char* label, const char* hint)
{
    formhead(run, "?refresh=yes");
    run.out << "<tr><td><a href=\"help/ssl-tsl.html#nohttp\">" << label << "</a><br>" << hint << "</td><td>"
            << "<input type=\"hidden\" name=\"type\" value=\"" << type << "\">";
}

// The options have no value attribute, so the browser posts the text shown, which certpages then
// compares with the same list.
void selectrow(panelrun& run, const char* type, const char* label, const std::vector<std::string>& names)
{
    certrow(run, type, label, "(use for internal or testing purposes)");
    run.out << "<select size=1 name=\"value\">";
    for (const std::string& n : names)
        run.out << "<option>" << esc(n);
    run.out << "</select></td><td align=\"center\"><input type=\"submit\" value=\"Do it\"></td></tr></form>";
}

} // namespace

void certpages(panelrun& run)
{
    const panelrequest& r = run.req;
    if (!(r.has(page_editssl) || r.has(page_makecsr) || r.has(page_makecert) || r.has(page_makeclientcert) ||
          r.has(page_revokeclientcert)))
        return;
    std::map<std::string, std::string> defaults = loadcertdefaults();
    const std::string& value = r.value;
    // A request that names an action without a value changes nothing and just shows the page.
    // refusechange is asked only when there is something to do.
    bool act = !value.empty() && (r.has(page_revokeclientcert) || r.has(page_makeclientcert) ||
                                  r.has(page_makecert) || r.has(page_makecsr));
    if (act && !refusechange(run)) {
        if (r.has(page_revokeclientcert)) {
            // Revoking moves the certificate and its key out of the client directory into the
            // revocation directory, creating that first if needed. Since clientcertificates scans
            // only the client directory, the name is gone from the list drawn below.
            if (plainname(value) && offered(clientcertificates(run), value)) {
                ::mkdir(crlpath(run).c_str(), 0700);
                for (const char* ext : {".crt", ".key"})
                    ::rename((capath(run) + "/" + value + ext).c_str(), (crlpath(run) + "/" + value + ext).c_str());
            }
        } else if (r.has(page_makeclientcert)) {
            if (plainname(value) && offered(accountnames(run), value)) {
                ::mkdir(capath(run).c_str(), 0700);
                // A key of its own: the client never gets the server's.
                runtool({"req", "-config", nativepath(opensslconf), "-new", "-x509", "-days", "365", "-newkey",
                         "rsa:2048", "-nodes", "-keyout", capath(run) + "/" + value + ".key", "-out",
                         capath(run) + "/" + value + ".crt"},
                        answerfile(defaults, &value), "makecert.log");
            }
        } else if (r.has(page_makecert)) {
            // The form posts this path back in a hidden field, and it must equal the configured
            // one. A request with any other path writes nothing, so the value cannot choose the
            // output file.
            if (value == certfile(run)) {
                makekeyifmissing(run, "makecert.log");
                // "-x509" makes a self-signed certificate, here valid for 365 days, from the
                // server key that the step before has ensured. The request branch below leaves the
                // option out and so produces a signing request.
                runtool({"req", "-config", nativepath(opensslconf), "-new", "-x509", "-days", "365", "-key",
                         keyfile(run), "-out", value},
                        answerfile(defaults, nullptr), "makecert.log");
            }
        } else if (r.has(page_makecsr)) {
            if (value == csrpath(run)) {
                makekeyifmissing(run, "makecsr.log");
                runtool({"req", "-config", nativepath(opensslconf), "-new", "-key", keyfile(run), "-out", value},
                        answerfile(defaults, nullptr), "makecsr.log");
            }
        }
    }
    run.req.set(page_editssl);

    std::ostream& o = run.out;
    o << "<div align=\"center\"><table !cols=4 width=\"99%\" border=1 cellpadding=5>"
         "<tr bgcolor=\"teal\"><th colspan=4>Edit Security Configuration</th></tr>"
         "<tr bgcolor=\"teal\"><th !width=\"25%\">Name</th><th>Value</th><th colspan=2 bgcolor=\"#ffffff\"></th></tr>";
    for (const configrowdef& row : securityrows())
        writeconfigrow(run, row, {defaults[row.key]}, true);
    certrow(run, "makecsr", "Generate a Certificate Signing Request (CSR)",
            "(send to Certifying Authority (CA) such as Veri$ign etc.)");
    o << esc(csrpath(run));
    hidden(run, "value", csrpath(run));
    o << "</td><td align=\"center\"><input type=\"submit\" value=\"Do it\"></td></tr></form>";
    certrow(run, "makecert", "Generate server certificate", "(use for internal or testing purposes)");
    o << esc(certfile(run));
    hidden(run, "value", certfile(run));
    o << "</td><td align=\"center\"><input type=\"submit\" value=\"Do it!\"></td></tr></form>";
    // Both lists are gathered after the action has run, so a certificate just made or revoked
    // already shows correctly.
    selectrow(run, "makeclientcert", "Generate client certificate", accountnames(run));
    selectrow(run, "revokeclientcert", "Revoke client certificate", clientcertificates(run));
    o << "</table></div>";
}
