// The tray: the control socket stands in for the icon's menu, SIGINT and
// SIGTERM for Exit; SIGHUP reads the configuration again. Message boxes go to standard error, the service log and
// the client that gave the command; questions, the text editor, the account
// tool and pages to open are handed to that client, which runs them in its
// own terminal and desktop.
//
// Lines to the client: "MSG caption<TAB>text", "ASK caption<TAB>text"
// (answered "YES" or "NO"), "EDIT path" and "TOOL path<TAB>option" (answered
// "STARTED" or "FAILED"), "OPEN path<TAB>url", "PROGRESS text", "ERR text",
// "END code". Fields are escaped with controlescape.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "core/configfile.h"
#include "core/listener.h"
#include "core/servicelog.h"
#include "platform/spawn.h"
#include "tray/trayprogram.h"

namespace {

// Runs the tray without a window: one poll loop takes signals and menu commands from the control
// socket and carries out each command for the client that sent it. serve reads the request,
// menucommandof turns it into a number and command dispatches it; the status goes back in the END
// line. A command that waits for an answer pumps the same loop, so commands nest on the stack, and
// current points to the client of the innermost one. Without a current client, output goes to
// standard error or is dropped. Exit sets abortflag and quitflag, which end the waits.
struct menuitem {
    int id;
    const char* name;
};

// Searched by name and by number, and printed in the answer to an unknown item. No id may be 0,
// because menucommandof returns 0 for "no such item".
const menuitem menuitems[] = {
    {CMD_EXIT, "exit"},
    {CMD_CONFIGMAIL, "configure-mail"},
    {CMD_CONFIGNEWS, "configure-news"},
    {CMD_CONFIGWEB, "configure-web"},
    {CMD_CONFIGFTP, "configure-ftp"},
    {CMD_VIRTUALUSERS, "virtual-users"},
    {CMD_ALIASES, "aliases"},
    {CMD_ADDUSER, "add-user"},
    {CMD_REMOVEUSER, "remove-user"},
    {CMD_LISTUSERS, "list-users"},
    {CMD_MODIFYUSER, "modify-user"},
    {CMD_ADMINISTRATION, "administration"},
    {CMD_HELP, "help"},
    {CMD_WEBMAIL, "webmail"},
    {CMD_ABOUT, "about"},
    {CMD_UPDATE, "update"},
};

// Commands given while another one waits for its client nest; this bounds it.
constexpr int maxnesting = 4;

// Flattens a message box text for the log: carriage returns go, line feeds become blanks and
// blanks at the end are cut, so "a\r\nb\n" gives "a b".
std::string oneline(const refstring& text)
{
    std::string s = text.c_str();
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r')
            continue;
        out += s[i] == '\n' ? ' ' : s[i];
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

bool hasdisplay()
{
    // A variable that is set but empty counts as no display, hence the test of the first character
    // as well as of the pointer.
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

// "exit (133), configure-mail (134), ...": every item by name and number.
std::string menuitemnames()
{
    std::string names;
    for (const menuitem& m : menuitems)
        names += (names.empty() ? "" : ", ") + std::string(m.name) + " (" + std::to_string(m.id) + ")";
    return names;
}

} // namespace

int menucommandof(const std::string& item)
{
    if (item.empty())
        return 0;
    // Digits alone are taken as a number, anything else as a name. Leading zeros do no harm:
    // "0134" is read as 134 and finds configure-mail.
    if (item.find_first_not_of("0123456789") == std::string::npos) {
        // The length is checked before atoi, whose result is undefined for a number that does not
        // fit an int; four digits end at 9999.
        if (item.size() > 4)
            return 0;
        int n = std::atoi(item.c_str());
        // The number has to be in the table, so command is not handed an id that the menu lacks.
        for (const menuitem& m : menuitems)
            if (m.id == n)
                return n;
        return 0;
    }
    for (const menuitem& m : menuitems)
        if (item == m.name)
            return m.id;
    return 0;
}

// One turn of the loop: waits up to the given time, then handles signals, new clients and the loss
// of the current client, in that order. It is re-entrant, since serve can run a command whose
// awaitreply calls pump again; the descriptor array and its indexes are therefore locals.
void trayprogram::pump(int milliseconds)
{
    pollfd fds[3];
    int n = 0;
    // Descriptors that are not open are left out of the array, so each one's place is remembered
    // here; -1 means it was not polled this time.
    int sigindex = -1, controlindex = -1, clientindex = -1;
    if (signalfd >= 0) {
        sigindex = n;
        fds[n++] = {signalfd, POLLIN, 0};
    }
    if (control.fd() >= 0) {
        controlindex = n;
        fds[n++] = {control.fd(), POLLIN, 0};
    }
    if (current && current->fd >= 0) {
        clientindex = n;
        fds[n++] = {current->fd, POLLIN, 0};
    }
    int r = ::poll(fds, n, milliseconds);
    // A timeout and a failed poll, such as one interrupted by a signal, both end the turn; the
    // caller decides whether to go round again.
    if (r <= 0)
        return;
    if (sigindex >= 0 && (fds[sigindex].revents & POLLIN)) {
        signalfd_siginfo info;
        // Several signals may be queued, so records are read until one does not come back whole.
        // SIGHUP reloads, and whatever else the descriptor delivers counts as Exit.
        while (::read(signalfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGHUP)
                reloadcommand();
            else
                exitcommand();
        }
    }
    if (controlindex >= 0 && (fds[controlindex].revents & POLLIN)) {
        int c;
        // Takes every connection that is waiting. serve returns when its command is done, so a
        // client accepted here may hold this loop while a nested pump accepts the ones after it.
        while ((c = control.accept()) >= 0)
            serve(c);
    }
    // The client of a running command went away: that is its Cancel.
    if (clientindex >= 0 && current && current->peerclosed())
        abortflag = 1;
}

void trayprogram::reloadcommand()
{
    std::fprintf(stderr, "wdmailtray: SIGHUP: reading the configuration files again\n");
    // The log belongs to the mail configuration, so without one the notice appears on standard
    // error alone.
    if (config[SERVICE_MAIL])
        config[SERVICE_MAIL]->log(0) << "SIGHUP: reading the configuration files again\n";
    // Every file is read whole, its mistakes said again, and the lines that
    // wait for the next start (ports, PROXY, the key pair) said to wait.
    configfile::saythemagain();
    keypair.saythemagain();
    reloader.reloadnow();
}

// Serves one connection from request line to END line. The channel lives on this stack frame, so
// current may point to it just as long as the command runs.
void trayprogram::serve(int fd)
{
    controlchannel channel(fd);
    std::string line;
    // The client has 5 seconds and 4096 characters for its request. Without a complete line it
    // gets no answer, because nothing is known to answer.
    if (channel.readline(line, 5000, 4096) != 1)
        return;
    // END 2 marks a request that was not understood; END 1, further down, one that was understood
    // but refused or that failed.
    if (line.compare(0, 5, "MENU ") != 0) {
        channel.writeline("ERR bad request");
        channel.writeline("END 2");
        return;
    }
    std::string item = line.substr(5);
    int id = menucommandof(item);
    if (!id) {
        channel.writeline("ERR unknown menu item: " + controlescape(item) + " (the items are " + menuitemnames() +
                          ")");
        channel.writeline("END 2");
        return;
    }
    // Exit passes this test and the nesting limit below, so the program can be ended again while
    // it is ending or when too many commands are waiting.
    if (quitflag && id != CMD_EXIT) {
        channel.writeline("ERR the program is ending");
        channel.writeline("END 1");
        return;
    }
    // The grayed item: one update at a time.
    if (id == CMD_UPDATE && (updaterunning.load() || inupdate)) {
        channel.writeline("ERR the software update is running");
        channel.writeline("END 1");
        return;
    }
    if (nesting >= maxnesting && id != CMD_EXIT) {
        channel.writeline("ERR busy");
        channel.writeline("END 1");
        return;
    }
    // The outer command's client is put back afterwards, so its later questions and messages do
    // not go to the nested one.
    controlchannel* saved = current;
    current = &channel;
    ++nesting;
    int status = command(id);
    --nesting;
    current = saved;
    if (id == CMD_EXIT) {
        // Answered by the end of the process, which closes the connection.
        exitwaiters.push_back(channel.fd);
        // The descriptor now belongs to exitwaiters. Clearing it here takes it from the channel,
        // which would otherwise still hold it when this function returns.
        channel.fd = -1;
        return;
    }
    channel.writeline("END " + std::to_string(status));
}

// Returns the status for the END line: 0 when the item was carried out or handed to the client, 1
// when it could not be.
int trayprogram::command(int id)
{
    switch (id) {
    case CMD_EXIT: exitcommand(); break;
    case CMD_CONFIGMAIL: texteditor("../data/wdmail.txt"); break;
    case CMD_CONFIGNEWS: texteditor("../data/wdnews.txt"); break;
    case CMD_CONFIGWEB: texteditor("../data/wdweb.txt"); break;
    case CMD_CONFIGFTP: texteditor("../data/wdftp.txt"); break;
    case CMD_VIRTUALUSERS: texteditor("../data/virtusertable.txt"); break;
    case CMD_ALIASES: texteditor("../data/aliases.txt"); break;
    case CMD_ADDUSER:
    case CMD_REMOVEUSER:
    case CMD_LISTUSERS:
    case CMD_MODIFYUSER: {
        // The four account items differ in nothing but the option passed to the tool, so they
        // share the test for its presence and the refusal.
        const char* option = id == CMD_ADDUSER ? "-a" : id == CMD_REMOVEUSER ? "-r" : id == CMD_LISTUSERS ? "-l" : "-m";
        if (accounttool(option) == 0)
            return 0;
        refuse("the account tool " + absolutepath("../utils/passwd") +
               " is not installed; manage accounts on the Accounts page of the administration pages "
               "(menu item administration) or in " + absolutepath("../data/accounts"));
        return 1;
    }
    case CMD_ADMINISTRATION:
        // The installed pages start at the program itself when the tree has no start page.
        return openpage({"../inetpub/wardpanel/local.html", "../inetpub/wardpanel/wardpanel.cgi"},
                        "the administration pages are not installed (run.sh copies wardpanel.cgi there)");
    case CMD_HELP:
        return openpage({"../inetpub/wardpanel/help/index.html"},
                        "the help pages are not installed; README.md describes the services and their settings");
    case CMD_WEBMAIL:
        return openpage({"../inetpub/webmail/local.html"},
                        "webmail is not installed; read mail with a POP3 or IMAP client");
    case CMD_ABOUT: about(); break;
    case CMD_UPDATE: return update() < 0 ? 1 : 0;
    default: break;
    }
    return 0;
}

void trayprogram::refuse(const std::string& why)
{
    if (current)
        current->writeline("ERR " + controlescape(why));
    else
        std::fprintf(stderr, "wdmailtray: %s\n", why.c_str());
}

// Ends the program in steps: abortflag stops a running update or question, the listeners are told
// to shut down, and quitflag makes awaitreply return and serve refuse new commands.
void trayprogram::exitcommand()
{
    abortflag = 1;
    listener::requestshutdown();
    quitflag = 1;
}

void trayprogram::quit()
{
    exitcommand();
}

// The client may have another working directory, so it needs full paths. From /opt/x/bin,
// "../data/aliases.txt" becomes /opt/x/data/aliases.txt. The ".." is folded in the text alone, so
// the file need not exist; on an error the path comes back as it was given.
std::string trayprogram::absolutepath(const char* path)
{
    std::error_code e;
    std::filesystem::path p = std::filesystem::absolute(path, e);
    if (e)
        return path;
    return p.lexically_normal().string();
}

refstring trayprogram::pageurl(const char* path)
{
    refstring port = "81";
    refstring host = "localhost";
    if (config[SERVICE_WEB]) {
        refstring p = config[SERVICE_WEB]->setting(&configsettings::ADMIN_PORT);
        if (!p.isempty())
            port = p;
        refstring b = config[SERVICE_WEB]->setting(&configsettings::BIND);
        if (!b.isempty() && !(b == refstring("0.0.0.0")))
            host = b;
    }
    const char* root = "../inetpub";
    const char* rest = std::strncmp(path, root, std::strlen(root)) == 0 ? path + std::strlen(root) : path;
    return refstring("http://") + host + ":" + port + rest;
}

// Opens the first of the paths that exists, so their order is the order of preference. The list
// must not be empty, as the refusal names its first entry.
int trayprogram::openpage(std::initializer_list<const char*> paths, const char* missing)
{
    const char* path = nullptr;
    for (const char* p : paths) {
        if (::access(p, F_OK) == 0) {
            path = p;
            break;
        }
    }
    if (!path) {
        refuse(std::string(missing) + " (" + absolutepath(*paths.begin()) + " is missing)");
        return 1;
    }
    std::string file = absolutepath(path);
    refstring url = pageurl(path);
    if (current) {
        current->writeline("OPEN " + controlescape(file) + "\t" + controlescape(url.c_str()));
        return 0;
    }
    std::fprintf(stderr, "%s\n%s\n", file.c_str(), url.c_str());
    if (hasdisplay()) {
        // With no client to open the page, the browser is started from here, found through PATH.
        // The lines on standard error remain of use where there is no display.
        spawnoptions o;
        o.searchpath = true;
        spawndetached({"xdg-open", url.c_str()}, o);
    }
    return 0;
}

// Sends the path and does not wait for the answer, unlike edit, which reports whether the editor
// started.
void trayprogram::texteditor(const char* path)
{
    if (current)
        current->writeline("EDIT " + controlescape(absolutepath(path)));
}

int trayprogram::accounttool(const char* option)
{
    // By its path in the installation: a search of PATH would find the
    // system's passwd. It is not ours and may well be absent.
    const char* tool = "../utils/passwd";
    // Returns 1 just for a missing or non-executable tool, which command turns into a refusal that
    // names the other ways to manage accounts.
    if (::access(tool, X_OK) != 0)
        return 1;
    if (current)
        current->writeline("TOOL " + controlescape(absolutepath(tool)) + "\t" + option);
    return 0;
}

void trayprogram::about()
{
    refstring version = readversionfile("../version.txt");
    message(refstring("Version ") + version, refstring(appname) + " - About");
}

int trayprogram::update()
{
    updatesettings s;
    // getsymbol takes the symbol's name in key and leaves its value there, so key is set anew
    // before each lookup. An empty file or key setting falls back to the default.
    refstring key = "/=UPDATEHOST";
    configfile* mail = config[SERVICE_MAIL];
    if (mail && mail->getsymbol(key))
        s.host = key;
    key = "/=UPDATEFILE";
    s.installer = mail && mail->getsymbol(key) && !key.isempty() ? key : refstring("wendrake-setup.run");
    key = "/=UPDATEKEY";
    s.keyfile = mail && mail->getsymbol(key) && !key.isempty() ? key : refstring("../data/update-key.pem");
    s.query = updatequery;
    // Questions of the update pump the loop, so another update command can arrive in the middle of
    // it; serve refuses that one while this flag is set.
    inupdate = 1;
    softwareupdate flow(s, *this, updaterunning, abortflag);
    int result = flow.run();
    inupdate = 0;
    return result;
}

void trayprogram::message(const refstring& text, const refstring& caption)
{
    // Standard error and the log get the text on one line; the client gets it with its line
    // breaks, escaped.
    std::string line = oneline(text);
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), line.c_str());
    if (config[SERVICE_MAIL])
        config[SERVICE_MAIL]->log(0) << caption << ": " << line << "\n";
    if (current)
        current->writeline("MSG " + controlescape(caption.c_str()) + "\t" + controlescape(text.c_str()));
}

std::string trayprogram::awaitreply()
{
    // Kept in a local, since current changes while pump serves nested commands. The channel
    // outlives this wait because the serve call that owns it is further up the stack.
    controlchannel* client = current;
    while (!quitflag && client && client->fd >= 0) {
        // An answer that has arrived is read before abortflag is looked at, so it still counts
        // when both come together.
        if (client->readable(0)) {
            std::string line;
            return client->readline(line, 1000, 4096) == 1 ? line : std::string();
        }
        if (abortflag.load())
            return std::string();
        // The client's descriptor is among those polled, so an answer wakes the loop at once; 200
        // ms limits how long a change of abortflag made elsewhere goes unseen.
        pump(200);
    }
    return std::string();
}

// Anything but a plain "YES" is a no: no client, a failed write, a lost connection, an abort or
// another word.
int trayprogram::ask(const refstring& text, const refstring& caption)
{
    if (!current || !current->writeline("ASK " + controlescape(caption.c_str()) + "\t" + controlescape(text.c_str())))
        return 0;
    return awaitreply() == "YES" ? 1 : 0;
}

int trayprogram::edit(const refstring& path)
{
    if (!current || !current->writeline("EDIT " + controlescape(absolutepath(path.c_str()))))
        return 0;
    return awaitreply() == "STARTED" ? 1 : 0;
}

void trayprogram::showprogress(const refstring& text)
{
    if (current)
        current->writeline("PROGRESS " + controlescape(text.c_str()));
}
