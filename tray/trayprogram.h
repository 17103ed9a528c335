// trayprogram: the wdmailtray program. Start-up builds the store, the five
// configuration objects, the queue runners and the listeners and starts them;
// the main thread then runs the tray: it waits on the control socket (the
// menu commands of `wdmailtray --menu`), on SIGINT/SIGTERM (Exit) and on
// SIGHUP (the configuration read again at once), and carries out the
// commands. Exit stops the listeners, their sessions and the queue ticker,
// waits for their threads with a deadline and ends the process.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/configreloader.h"
#include "store/folderchecker.h"
#include "core/refstring.h"
#include "core/serverkeypair.h"
#include "core/update.h"
#include "platform/controlsocket.h"
#include "platform/instancelock.h"
#include "tray/queueticker.h"

class configfile;
class listener;
class mailstore;
class queuerunner;
class queuerunner;

// The tray menu's command identifiers.
enum {
    CMD_EXIT = 133,
    CMD_CONFIGMAIL = 134,
    CMD_ADDUSER = 135,
    CMD_REMOVEUSER = 136,
    CMD_ALIASES = 137,
    CMD_HELP = 138,
    CMD_VIRTUALUSERS = 139,
    CMD_CONFIGWEB = 140,
    CMD_ABOUT = 141,
    CMD_UPDATE = 142,
    CMD_CONFIGFTP = 143,
    CMD_LISTUSERS = 144,
    CMD_ADMINISTRATION = 145,
    CMD_MODIFYUSER = 146,
    CMD_CONFIGNEWS = 148,
    CMD_WEBMAIL = 149,
};

// The command identifier of a menu item given by name ("configure-mail") or
// number ("134"); 0 when there is none.
int menucommandof(const std::string& item);

class trayprogram : public updateui {
public:
    static constexpr const char* lockpath = "../data/wdmailtray.lock";
    static constexpr const char* socketpath = "../data/wdmailtray.sock";
    static constexpr const char* appname = "Wendrake";

    trayprogram();
    ~trayprogram() override;

    // The program, in the installation's server folder: answers the exit code.
    int winmain();

    // --- program-wide objects ---
    instancelock instance;
    controlserver control;
    int signalfd = -1;
    mailstore* store = nullptr;
    configfile* config[5] = {};
    // Port texts: the defaults, replaced by configured values that are not empty.
    refstring smtpport = "25", pop3port = "110", imapport = "143", httpport = "80", ftpport = "21",
              nntpport = "119", qmtpport = "209", tftpport = "69";
    refstring updatequery;

    // Listeners in the order they are started; each with the configuration
    // whose MAXSERVERS limits it.
    enum { SMTP, POP3, IMAP4, WEB, FTP, NNTP, ADMINWEB, TFTP, QMTP, LISTENERS };
    static constexpr const char* listenernames[LISTENERS] = {"SMTP", "POP3", "IMAP",           "HTTP", "FTP",
                                                             "NNTP", "administration", "TFTP", "QMTP"};
    struct listenerslot {
        listener* server = nullptr;
        configfile* limits = nullptr;
    };
    listenerslot listeners[LISTENERS];
    // Forwarding listeners (started as they are made).
    std::vector<listener*> forwarders;
    queueticker ticker;
    // Reloads the five configuration objects once a second.
    configreloader reloader;
    // Keeps the index of the folders in use checked against their files.
    folderchecker checker;
    // The key pair of every TLS connection, chosen at start.
    serverkeypair keypair;
    // The queue runners that exist (SMTP delivery, news posting, printing); the ticker's
    // slots hold them too.
    std::vector<std::shared_ptr<queuerunner>> queuerunners;

    // --- the tray ---
    std::atomic<int> updaterunning{0};
    std::atomic<int> abortflag{0};
    int quitflag = 0;

    // updateui
    void message(const refstring& text, const refstring& caption) override;
    int ask(const refstring& text, const refstring& caption) override;
    int edit(const refstring& path) override;
    void pump(int milliseconds) override;
    void showprogress(const refstring& text) override;
    void quit() override;

private:
    void startup();
    void shutdown();
    void createlisteners();
    // The services whose listeners accept TLS, in service order, for the
    // key pair: from the configuration, before the listeners are made.
    std::vector<serverkeypair::service> tlsservices() const;
    // Tells the configuration objects what the program runs on of each line
    // that waits for a restart, so that a reload says which lines wait.
    void holdforrestart();
    // False, saying so in the log, when `port` is no port: the listener of
    // `slot` (LISTENERS: a forwarding port) is then not made.
    bool portusable(int slot, const refstring& bind, const refstring& port, configfile& owner);
    // Every listener made, with its name.
    std::vector<std::pair<const char*, listener*>> alllisteners() const;
    // Names each listener that could not bind or was not made for a port that
    // is no port on standard error; answers how many are listening and (in
    // `tried`) how many were asked for.
    int reportlisteners(int& tried);
    // What the program listens on, from the sockets, on standard output.
    void printlisteners();
    // Listeners not made: name and "ADDRESS:PORT: why".
    std::vector<std::pair<const char*, std::string>> refused;
    void dnswarning();
    // Carries out one control connection's menu command.
    void serve(int fd);
    // Answers the command's exit status for the client: 0 done, 1 not done
    // (an ERR line has said why).
    int command(int id);
    void exitcommand();
    // SIGHUP: every configuration file read again at once.
    void reloadcommand();
    // Opens the first of `paths` that exists; 1 with the reason when none does.
    int openpage(std::initializer_list<const char*> paths, const char* missing);
    void texteditor(const char* path);
    int accounttool(const char* option);
    // Tells the client (or standard error) why a command did nothing.
    void refuse(const std::string& why);
    void about();
    // The software update: softwareupdate::run's answer.
    int update();
    // Waits for the reply line of the current client, handling other events
    // meanwhile; "" when it is gone, the program ends or the update aborts.
    std::string awaitreply();
    // An absolute form of a path relative to the server folder.
    static std::string absolutepath(const char* path);
    refstring pageurl(const char* path);

    controlchannel* current = nullptr;     // the client whose command runs
    std::vector<int> exitwaiters;          // clients of Exit, answered by the process's end
    int nesting = 0;
    int inupdate = 0;                      // the update flow runs (also between its steps)
};
