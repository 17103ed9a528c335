/*
 * Runs one CGI request from start to end: it reads the body, checks the login, loads the
 * configurations that the page types need, calls the page functions and sends the collected text
 * in one piece. The page functions share one panelrun, whose out gathers the response and whose
 * req tells each of them whether it has work to do. A change may add a page type to req, which is
 * why grabberchanges comes before grabberlist. Failures before the pages begin are answered with a
 * status page and an early return.
 */
#include "wardpanel/panelmain.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>

#include "core/accountsfile.h"
#include "platform/durablefile.h"
#include "platform/nativepath.h"
#include "store/storedebug.h"
#include "wardpanel/panelauth.h"
#include "wardpanel/panelpages.h"

namespace {

const char* const mailconfig = "../data/wdmail.txt";
const char* const webconfig = "../data/wdweb.txt";
const char* const ftpconfig = "../data/wdftp.txt";
const char* const newsconfig = "../data/wdnews.txt";
const char* const secretfile = "../data/wardpanel.secret";

// Points to the object that run.mail owns; it is null until the mail configuration has been
// loaded, and storefailure then drops its lines.
configfile* debugconfig = nullptr;

// The store's failures go to the mail service's debug log.
void storefailure(const char* line)
{
    if (debugconfig)
        debugconfig->log(1) << line << "\n";
}

void respond(const std::string& text)
{
    writeall(1, text.data(), text.size());
}

// A response that is only a status and a short page.
void statuspage(const char* status, const std::string& extraheaders, const std::string& body)
{
    respond(std::string("Status: ") + status + "\r\n" + extraheaders + "Content-Type: text/html\r\n" +
            "X-Frame-Options: DENY\r\n\r\n" + body);
}

bool anyof(const panelrequest& r, std::initializer_list<pagetype> pages)
{
    for (pagetype p : pages)
        if (r.has(p))
            return true;
    return false;
}

// CONTENT_LENGTH as an unsigned decimal number; 0 when absent or not a
// number, and more than the limit when it is larger.
size_t contentlength()
{
    // Leaving the loop as soon as the limit is passed keeps n from overflowing, however many
    // digits arrive. Reading stops at the first other character, so "-5" gives 0.
    const char* text = std::getenv("CONTENT_LENGTH");
    size_t n = 0;
    for (; text && *text >= '0' && *text <= '9'; text++) {
        n = n * 10 + static_cast<size_t>(*text - '0');
        if (n > maxbodybytes)
            return maxbodybytes + 1;
    }
    return n;
}

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

int runwardpanel(int argc, char** argv)
{
    if (!std::getenv("GATEWAY_INTERFACE")) {
        respond("Must be run in CGI mode!!!\n");
        return 1;
    }
    // The web server puts standard error into the page: nothing may go there.
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) {
        ::dup2(devnull, 2);
        ::close(devnull);
    }

    size_t length = contentlength();
    // Tested before the body is allocated, so the announced length cannot make the program reserve
    // more than the limit.
    if (length > maxbodybytes) {
        statuspage("413 Request Entity Too Large", "", "<b><i>The request body is too large.</i></b><br>\n");
        return 1;
    }
    std::string body(length, '\0');
    size_t got = 0;
    // One read may deliver only part of the body, so the loop goes on until all of it is there. An
    // early end of input gives 0 without setting errno, and EIO is reported for it.
    while (got < length) {
        ssize_t n = ::read(0, body.data() + got, length - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int error = n < 0 ? errno : EIO;
            statuspage("400 Bad Request", "",
                       "<b><i>Error reading stdin: " + std::to_string(error) + " - " + std::strerror(error) +
                           ",</b></i><br>\n");
            return 1;
        }
        got += static_cast<size_t>(n);
    }

    panelrun run;
    bool hasquery = argc > 1 && argv[1] && argv[1][0];
    parserequest(run.req, body, hasquery, hasquery ? argv[1] : "");

    // The paths at the top of the file count from the server directory, so no configuration can be
    // loaded before this.
    if (::chdir(nativepath("../../server").c_str()) != 0) {
        statuspage("500 Server Error", "", "<b><i>The server directory ../../server is missing.</i></b><br>\n");
        return 1;
    }

    // The mail configuration comes before the login check because checklogin looks up the account
    // and the ROOT setting in it.
    run.mail = std::make_unique<configfile>(mailconfig);
    run.mail->load(SERVICE_MAIL, 0);
    debugconfig = run.mail.get();
    setstoredebughook(storefailure);

    // Only the administrator account, with its password, gets further.
    switch (checklogin(*run.mail, environment("HTTP_AUTHORIZATION"))) {
    case login_ok:
        break;
    case login_required:
        statuspage("401 Unauthorized", "WWW-Authenticate: Basic realm=\"System Administration\"\r\n",
                   "<html><head><title>401 AUTHORIZATION REQUIRED</title></head><body><b>401 AUTHORIZATION "
                   "REQUIRED</b></body></html>");
        return 0;
    case login_forbidden:
        statuspage("403 Forbidden", "",
                   "<html><head><title>403 FORBIDDEN</title></head><body><b>403 FORBIDDEN</b></body></html>");
        return 0;
    }
    run.actinguser = run.mail->setting(&configsettings::ROOT);
    // The string goes in as the name of a symbol; when getsymbol fails, "mail." takes its place.
    // writeframe puts the prefix in front of domain names.
    run.prefix = "/=PREFIX";
    if (!run.mail->getsymbol(run.prefix))
        run.prefix = "mail.";

    std::string secret = panelsecret(nativepath(secretfile));
    refstring user = run.actinguser;
    // Lower case makes the token independent of how ROOT is spelled. Only the copy is changed; the
    // password is looked up under actinguser.
    user.lower();
    // Reads the stored password at every call, so the second call, after accountchanges, can give
    // a different token from the first.
    auto currenttoken = [&] {
        refstring stored;
        run.mail->getpassword(stored, run.actinguser);
        return formtoken(secret, user, stored);
    };
    run.token = currenttoken();
    // Settled once, with the password as it was before any change. A request that is not a POST,
    // or whose token differs, leaves canchange false.
    run.canchange = environment("REQUEST_METHOD") == "POST" && tokenmatches(run.token, run.req.token);

    // An account change reads the accounts afresh under the writers' lock
    // and keeps it to its save, so that no other run's change comes between.
    std::optional<accountslock> accounts;
    if (run.canchange && anyof(run.req, {page_adduser, page_moduser, page_deluser}) &&
        !run.mail->accountspath.isempty()) {
        // The lock lasts until this function returns, so it covers accountchanges further down.
        // The second load is needed because the accounts read for the login may have changed
        // before the lock was taken.
        accounts.emplace(nativepath(run.mail->accountspath.c_str()));
        run.mail->load(SERVICE_MAIL, 0);
    }

    bool exporting = run.req.has(page_exportuser);
    // The headers go into the same buffer as the page, so they must be complete, with the empty
    // line, before writeframe or a page function writes.
    run.out << "Pragma: no-cache\r\n";
    if (exporting)
        run.out << "Content-Disposition: attachment; filename=\"address-list.txt\"\r\n"
                   "Content-Type: text/plain; name=\"address-list.txt\"\r\n";
    else
        run.out << "Content-Type: text/html\r\n";
    run.out << "X-Frame-Options: DENY\r\n\r\n";

    run.web = std::make_unique<configfile>(webconfig);
    run.web->load(SERVICE_WEB, 1);
    // Only these page types load the FTP configuration; code that runs for another type must not
    // count on run.ftp. The same holds for run.news and page_editnews.
    if (anyof(run.req, {page_editftp, page_adduser, page_deluser})) {
        run.ftp = std::make_unique<configfile>(ftpconfig);
        run.ftp->load(SERVICE_FTP, 1);
    }
    if (run.req.has(page_editnews)) {
        run.news = std::make_unique<configfile>(newsconfig);
        run.news->load(SERVICE_NEWS, 1);
    }
    run.serverprotocol = environment("SERVER_PROTOCOL");
    run.serverport = environment("SERVER_PORT");

    if (!exporting)
        writeframe(run);
    grabberchanges(run);
    grabberlist(run);
    accountchanges(run);
    // A new password of the administrator makes the forms that follow carry the new token.
    run.token = currenttoken();
    accountexport(run);
    accountlist(run);
    aliaspages(run);
    virtuserpages(run);
    configwriteback(run);
    dnstestpage(run);
    webtestpage(run);
    domainpage(run);
    mailpage(run);
    servicepages(run);
    certpages(run);
    queuepage(run);
    if (run.req.home)
        writehome(run);
    if (!exporting)
        run.out << "</body>\n</html>";

    // Nothing of the page is sent before this point, so page functions can still set exitstatus
    // and add text in any order of work.
    respond(run.out.str());
    // The hook and the pointer are cleared before run goes out of scope, because storefailure
    // would otherwise write through a destroyed configuration.
    setstoredebughook(nullptr);
    debugconfig = nullptr;
    return run.exitstatus;
}
