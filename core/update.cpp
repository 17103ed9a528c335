/*
 * Runs the update as one blocking sequence: fetch the offered version, compare it with the
 * installed one, show the changes, ask, download, ask again, verify and start. The fetches go
 * through short-lived updatewindow objects, whose progress hook pumps the caller's events and
 * turns the shared abort flag into a cancelled transfer. The flow reads that flag again between
 * its later steps and clears it when it ends as cancelled. A fetch answers 1 for success, 0 for an
 * unwanted HTTP status and a negative number for an error.
 */
#include "core/update.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/spawn.h"

refstring versionofline(const char* line)
{
    if (!line)
        return refstring("");
    char a[10], b[10], c[10];
    // The width of 9 leaves room for the NUL in each array. "Name - VERSION 4 r2 c17" fills a with
    // "4", b with "2" and c with "17". The skipped text must be non-empty and end at the first
    // '-', so another hyphen before that one makes the match fail.
    if (std::sscanf(line, "%*[^-]- VERSION %9s r%9s c%9[^ \r\n]", a, b, c) == 3)
        return refstring(c);
    return refstring("");
}

refstring readversionfile(const char* path)
{
    FILE* f = std::fopen(path, "re");
    if (!f)
        return refstring("");
    char line[1024];
    refstring v;
    if (std::fgets(line, sizeof line, f))
        v = versionofline(line);
    else
        v = "";
    std::fclose(f);
    return v;
}

namespace {

bool readwhole(const char* path, std::vector<unsigned char>& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // Stream buffer iterators skip no white space and convert nothing; the signature covers the
    // exact bytes.
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

std::string opensslerror()
{
    // This takes the oldest entry of the thread's error queue and drops the rest, so a later
    // failure does not report a stale cause. Zero means the failure left no entry.
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e)
        return "verification failed";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

// The name part of "host:port" (an IPv6 address in brackets keeps them off).
std::string hostpart(const refstring& host)
{
    std::string h = host.c_str();
    if (!h.empty() && h[0] == '[') {
        size_t end = h.find(']');
        // "[::1]:8443" has its ']' at index 4, so three characters from index 1 give "::1".
        // Without a closing bracket the text is returned whole.
        return end == std::string::npos ? h : h.substr(1, end - 1);
    }
    size_t colon = h.find(':');
    return colon == std::string::npos ? h : h.substr(0, colon);
}

} // namespace

int verifysignature(const char* datafile, const char* signaturefile, const char* keyfile, std::string& why)
{
    std::vector<unsigned char> data, signature;
    if (!readwhole(datafile, data)) {
        why = std::string("cannot read ") + datafile;
        return 0;
    }
    // An empty signature counts as unreadable, while an empty data file goes on to the check.
    if (!readwhole(signaturefile, signature) || signature.empty()) {
        why = std::string("cannot read the signature ") + signaturefile;
        return 0;
    }
    FILE* kf = std::fopen(keyfile, "re");
    if (!kf) {
        why = std::string("cannot read the public key ") + keyfile;
        return 0;
    }
    EVP_PKEY* key = PEM_read_PUBKEY(kf, nullptr, nullptr, nullptr);
    std::fclose(kf);
    if (!key) {
        why = std::string("no public key in ") + keyfile;
        ERR_clear_error();
        return 0;
    }
    // The holders free key and context on every return below, the context first because it is
    // declared last.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> keyholder(key, EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx) {
        why = "out of memory";
        return 0;
    }
    // Ed25519 and Ed448 sign the message itself, the others a SHA-256 digest.
    int id = EVP_PKEY_get_base_id(key);
    const EVP_MD* md = (id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448) ? nullptr : EVP_sha256();
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) {
        why = opensslerror();
        return 0;
    }
    // The one-shot call is required here: Ed25519 and Ed448 do not support feeding the message in
    // pieces.
    int r = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size());
    // Only 1 means verified. 0 is a mismatch and a negative value another error, so a plain test
    // for non-zero would accept errors.
    if (r != 1) {
        why = r == 0 ? std::string("the signature does not match") : opensslerror();
        ERR_clear_error();
        return 0;
    }
    return 1;
}

updatewindow::updatewindow(updateui* owner, bool window, std::atomic<int>& abortflag, const char* target)
    : ui(owner), showwindow(window), abort(abortflag)
{
    refstring host, port;
    if (getproxysettings(host, port, "https", target) && !host.isempty())
        setproxy(host, port);
}

updatewindow::~updatewindow() = default;

refstring updatewindow::progresstext(int percent, long secondsleft, bool viaproxy)
{
    if (percent <= 0)
        return refstring(viaproxy ? "Connecting to proxy server..." : "Connecting to server...");
    // Unknown (negative) time left shows as none rather than as negative numbers.
    if (secondsleft < 0)
        secondsleft = 0;
    char text[128];
    std::snprintf(text, sizeof text, "Downloading (%ld minutes, %ld seconds remaining)       ", secondsleft / 60,
                  secondsleft % 60);
    // Caps the text at 55 characters. 125 seconds gives "2 minutes, 5 seconds", which ends before
    // that; larger numbers lose the padding blanks first.
    text[55] = 0;
    return refstring(text);
}

int updatewindow::progress(int percent, long secondsleft)
{
    // The flag is read before the pump and again after it, since the events handled there may set
    // it.
    if (abort.load())
        return 0;
    lastpercent = percent;
    refstring text = progresstext(percent, secondsleft, !proxyhost.isempty());
    if (ui) {
        // An unchanged text is not sent again, however often the hook is called.
        if (showwindow && !(text == lasttext))
            ui->showprogress(text);
        lasttext = text;
        ui->pump(0);
    }
    return abort.load() ? 0 : 1;
}

int updatewindow::onconnect(const refstring& scheme)
{
    if (strcasecmp(scheme.c_str(), "https") != 0)
        return 0;
    return httpsclient::onconnect(scheme);
}

refstring softwareupdate::url(const char* path) const
{
    // The path must begin with '/', or it would run into the host name.
    return refstring("https://") + settings.host + path;
}

void softwareupdate::removefile(const refstring& path)
{
    ::unlink(path.c_str());
}

int softwareupdate::run()
{
    // A cancel of an earlier flow (its client went away) is not this one's.
    abort = 0;
    // 1. The version the site offers.
    refstring text;
    // Starting at -1 lets an unconfigured site share the failure path of a failed fetch.
    int got = -1;
    std::string reason;
    if (settings.host.isempty()) {
        reason = "no update site is configured";
    } else {
        // The flag is set just before a blocking step and cleared right after it. No such stretch
        // in this method contains a return, which would leave it set.
        running = 1;
        updatewindow w(&ui, false, abort, hostpart(settings.host).c_str());
        got = w.fetch(text, (url("/wendrake/version.txt") + settings.query).c_str(), 0);
        running = 0;
        // On a negative result the text holds the error message instead of the file's content.
        if (got < 0)
            reason = text.c_str();
        else if (got == 0)
            reason = "the site answered " + std::to_string(w.status);
    }
    // 2. Both versions.
    refstring remote = got == 1 ? versionofline(text.c_str()) : refstring("");
    refstring local = readversionfile(settings.versionfile.c_str());
    if (got == 1 && remote.isempty())
        reason = "the site's version file holds no version";
    if (remote.isempty()) {
        ui.message(refstring(("Could not check for a newer version: " + reason).c_str()), caption);
        return -1;
    }
    // 3. Nothing newer.
    char line[512];
    // The versions are compared for equality, not order. An unreadable local file gives "", which
    // differs from any remote version that gets this far.
    if (remote == local) {
        std::snprintf(line, sizeof line, "This version (%s) is the most recent release.", local.c_str());
        ui.message(line, caption);
        return 0;
    }
    // 4. The change list, in the editor.
    {
        running = 1;
        updatewindow w(&ui, false, abort, hostpart(settings.host).c_str());
        int r = w.fetchtofile((url("/wendrake/changes.txt") + settings.query).c_str(), settings.changesfile.c_str(),
                              0);
        running = 0;
        // The change list is optional: when its fetch fails, the partial file goes and the flow
        // continues.
        if (r != 1)
            removefile(settings.changesfile);
        else if (!ui.edit(settings.changesfile))
            return -1;
    }
    if (abort.load()) {
        abort = 0;
        return 0;
    }
    // 5. The question.
    ui.pump(1000);
    std::snprintf(line, sizeof line,
                  "Current version is %s, upgrade to version %s now?\r\n(This could take a minute or two)\r\n",
                  local.c_str(), remote.c_str());
    running = 1;
    int yes = ui.ask(line, caption);
    running = 0;
    if (!yes || abort.load()) {
        abort = 0;
        return 0;
    }
    // 6. The installer and its signature.
    std::string name = settings.installer.c_str();
    // The name becomes part of a local path and of a URL. Refusing '/' and a leading '.' keeps the
    // file inside the directory and rules out "..".
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') {
        ui.message("Could not download the installer: its name is not set or not a plain file name", caption);
        return -1;
    }
    std::string directory = settings.directory.c_str();
    std::string target = directory + "/" + name;
    size_t dot = name.rfind('.');
    // "setup.tar.gz" is kept as "setup.tar-save.gz" and "setup" as "setup-save".
    std::string saved = directory + "/" +
                        (dot == std::string::npos ? name + "-save" : name.substr(0, dot) + "-save" + name.substr(dot));
    // The calls below move the previous installer aside, replacing an older copy, and delete its
    // signature so that it cannot be paired with the new download. On a first run they find
    // nothing, and their results are not needed.
    std::string signature = target + ".sig";
    ::unlink(saved.c_str());
    ::rename(target.c_str(), saved.c_str());
    ::unlink(signature.c_str());
    running = 1;
    int r = 0;
    refstring failure;
    {
        updatewindow w(&ui, true, abort, hostpart(settings.host).c_str());
        r = w.fetchtofile((url("/updates/") + name.c_str() + settings.query).c_str(), target.c_str(), 0);
        // The signature is requested only after the installer has arrived, so r and the window's
        // error fields describe the first failure.
        if (r == 1)
            r = w.fetchtofile((url("/updates/") + name.c_str() + ".sig" + settings.query).c_str(), signature.c_str(),
                              0);
        if (r < 0)
            failure = w.errortext;
        else if (r == 0)
            failure = refstring("the site answered ") + std::to_string(w.status).c_str();
    }
    running = 0;
    // 7. Cancelled, failed or short: nothing half-downloaded stays.
    if (abort.load() || r != 1) {
        ::unlink(target.c_str());
        ::unlink(signature.c_str());
        // A cancel also makes the fetch fail, so it is told apart here and ends with 0 and no
        // message.
        if (abort.load()) {
            abort = 0;
            return 0;
        }
        ui.message(refstring(("Could not download " + target + ": ").c_str()) + failure, caption);
        return -1;
    }
    // 8. The second question.
    std::snprintf(line, sizeof line, "Latest release downloaded to %s - Install it now?\r\n", target.c_str());
    running = 1;
    yes = ui.ask(line, caption);
    running = 0;
    // Declining at this point leaves the downloaded installer and its signature on disk.
    if (!yes || abort.load()) {
        abort = 0;
        return 0;
    }
    // 9. Only an installer whose signature verifies is run.
    std::string why;
    if (!verifysignature(target.c_str(), signature.c_str(), settings.keyfile.c_str(), why)) {
        ::unlink(target.c_str());
        ::unlink(signature.c_str());
        ui.message(refstring(("The download " + target + " could not be verified (" + why + ") and was deleted.")
                                 .c_str()),
                   caption);
        return -1;
    }
    // The path may be relative, as with the default "..", so it is made absolute before the start.
    // The mode gives the owner the execute permission needed to run the file.
    char full[PATH_MAX];
    if (!::realpath(target.c_str(), full) || ::chmod(full, 0700) != 0)
        return -1;
    spawnoptions o;
    if (spawndetached({full}, o) < 0)
        return -1;
    // Reached only once the installer has been started; a failed start leaves the program running.
    ui.quit();
    return 1;
}
