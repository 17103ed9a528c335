// Start-up and shutdown of the program.
#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <sys/signalfd.h>
#include <utility>
#include <unistd.h>

#include "core/configfile.h"
#include "core/listener.h"
#include "core/lists.h"
#include "core/locks.h"
#include "core/netsocket.h"
#include "core/ownlisteners.h"
#include "core/servicelog.h"
#include "mail/imap/imapserver.h"
#include "mail/pop3/pop3server.h"
#include "mail/queue/newsqueue.h"
#include "mail/queue/printqueue.h"
#include "mail/qmtp/qmtpserver.h"
#include "mail/queue/smtpqueue.h"
#include "mail/smtp/smtpserver.h"
#include "store/mailstore.h"
#include "webnews/ftp/ftpserver.h"
#include "webnews/tftp/tftpserver.h"
#include "webnews/http/httpserver.h"
#include "webnews/proxy/proxyserver.h"
#include "platform/spawn.h"
#include "tray/trayprogram.h"
#include "webnews/news/newshistory.h"
#include "webnews/news/nntpserver.h"

namespace {

const char* const configfiles[5] = {"../data/wdmail.txt", "../data/wdmail.txt", "../data/wdweb.txt",
                                    "../data/wdftp.txt", "../data/wdnews.txt"};

// The name a configuration file goes by in what the program says: "wdmail.txt".
std::string filename(int service)
{
    std::string path = configfiles[service];
    return path.substr(path.rfind('/') + 1);
}

// Socket flags of every listener: options applied on the session's thread.
constexpr uint32_t deferredoptions = 8;
// How long Exit waits for the servers' threads in all.
constexpr auto shutdowndeadline = std::chrono::seconds(20);

void setport(refstring& port, const refstring& configured)
{
    if (!configured.isempty())
        port = configured;
}

} // namespace

trayprogram::trayprogram() = default;

trayprogram::~trayprogram()
{
    if (signalfd >= 0)
        ::close(signalfd);
}

int trayprogram::winmain()
{
    // 1. One instance per installation: a second one ends at once, saying
    // which tree is taken.
    int held = instance.acquire(lockpath);
    if (held == 0) {
        char tree[PATH_MAX];
        std::fprintf(stderr, "wdmailtray: %s already runs in %s\n", appname,
                     ::realpath("..", tree) ? tree : "..");
        return 1;
    }
    if (held < 0) {
        std::fprintf(stderr, "wdmailtray: cannot open %s: %s\n", lockpath, std::strerror(errno));
        return 1;
    }

    // SIGINT and SIGTERM are Exit and SIGHUP reads the configuration again,
    // read by the main thread only: blocked here, before any thread starts,
    // so that every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signalfd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    std::signal(SIGPIPE, SIG_IGN);

    // 3. The stand-in of the hidden window.
    if (!control.open(socketpath))
        std::fprintf(stderr, "wdmailtray: cannot open the control socket %s: %s\n", socketpath,
                     std::strerror(errno));

    // Whatever a visitor makes the web server run would run with every right.
    if (::geteuid() == 0)
        std::fprintf(stderr, "wdmailtray: running as root: CGI programs, script pages and the commands of "
                             "scripts will run as root; start it as an ordinary user\n");

    int status = 0;
    try {
        startup();
        int tried = 0;
        if (reportlisteners(tried) == 0 && tried > 0) {
            std::fprintf(stderr, "wdmailtray: no service could listen; ending\n");
            status = 1;
            quitflag = 1;
        } else
            printlisteners();
    } catch (...) {
        leavealllocks();
        std::cerr << "Mainline exception handled" << std::endl;
    }
    // 14. The tray.
    while (!quitflag) {
        try {
            pump(1000);
            reapdetached();
            keypair.check();
        } catch (...) {
            leavealllocks();
            std::cerr << "Mainline exception handled" << std::endl;
        }
    }
    shutdown();
    return status;
}

void trayprogram::startup()
{
    // 4., 5. The store and the configuration objects.
    store = new mailstore();
    configfile::reportproblems(true);
    for (int i = 0; i < 5; ++i)
        config[i] = new configfile(configfiles[i]);
    for (int i = 0; i < 5; ++i) {
        config[i]->load(i, 0);
        reloader.add(config[i], i);
    }
    configfile& mail = *config[SERVICE_MAIL];
    configfile& queue = *config[SERVICE_QUEUE];

    // 6.
    updatequery = refstring("?d=") + httpclient::urlencodeform(mail.setting(&configsettings::DEFAULT));
    // 7.
    dnswarning();
    // 9. Port texts.
    setport(tftpport, config[SERVICE_FTP]->setting(&configsettings::TFTP_PORT));
    setport(ftpport, config[SERVICE_FTP]->setting(&configsettings::FTP_PORT));
    setport(httpport, config[SERVICE_WEB]->setting(&configsettings::HTTP_PORT));
    setport(pop3port, queue.setting(&configsettings::POP3_PORT));
    setport(imapport, queue.setting(&configsettings::IMAP_PORT));
    setport(smtpport, queue.setting(&configsettings::SMTP_PORT));
    setport(qmtpport, queue.setting(&configsettings::QMTP_PORT));
    setport(nntpport, config[SERVICE_NEWS]->setting(&configsettings::NNTP_PORT));
    setownlistenerports(smtpport, nntpport);

    // 10. Queue runners; one that is switched off leaves its ticker slot empty.
    if (!queue.NOSMTP) {
        // Remote hosts take mail on port 25 whatever port this server listens
        // on; its own reports find SMTP_PORT through the configuration.
        std::shared_ptr<queuerunner> smtp(new (std::nothrow) smtpqueue("25", store, &queue));
        if (smtp) {
            queuerunners.push_back(smtp);
            ticker.slot[queueticker::smtpqueue] = [smtp, &queue] { smtp->run(1, queue.MAXDEQUEUE, 1); };
        }
    }
    configfile& news = *config[SERVICE_NEWS];
    if (!news.NONEWS) {
        std::shared_ptr<queuerunner> posting(new (std::nothrow) newsqueue(nntpport, store, &news));
        if (posting) {
            queuerunners.push_back(posting);
            ticker.slot[queueticker::newsqueue] = [posting, &news] { posting->run(1, news.MAXDEQUEUE, 1); };
        }
        // The Message-ID history checked (or rebuilt) at the start, compacted when due.
        mailstore* own = store;
        ticker.upkeep = [own, &news] { newshistory::maintain(own, news.setting(&configsettings::NEWSBOX)); };
    }
    if (!queue.NOSMTP && !queue.NOPRINT) {
        std::shared_ptr<queuerunner> print(new (std::nothrow) printqueue(smtpport, store, &queue));
        if (print) {
            queuerunners.push_back(print);
            ticker.slot[queueticker::printqueue] = [print, &queue] { print->run(1, queue.MAXDEQUEUE, 1); };
        }
    }

    // What a crash left in the queue and the mailboxes, before any session
    // can add files of its own.
    queuerunner::recoverleftovers(store, &queue, static_cast<uint32_t>(std::time(nullptr)) + 1, &news);

    // Before any listener exists: the first handshake of the process is the
    // program's own, so the pair in use follows from the files alone.
    keypair.choose(tlsservices());

    // 11. Listeners.
    createlisteners();
    holdforrestart();

    // 12., 13.
    ticker.start();
    reloader.start();
    checker.start();
    for (listenerslot& l : listeners)
        if (l.server)
            l.server->start(l.limits->MAXSERVERS);
}

bool trayprogram::portusable(int slot, const refstring& bind, const refstring& port, configfile& owner)
{
    if (resolveport(port.c_str()) >= 0)
        return true;
    // Port 0 would be any free port: a service nobody can find. Said like a
    // taken port, and the service stays off.
    std::string where = std::string(bind.isempty() ? "0.0.0.0" : bind.c_str()) + ":" + port.c_str();
    refused.emplace_back(slot < LISTENERS ? listenernames[slot] : "forwarding",
                         where + ": " + listensocket::notaport);
    owner.log(0) << "Could not listen on " << where << ": " << listensocket::notaport << "\n";
    return false;
}

void trayprogram::createlisteners()
{
    configfile& mail = *config[SERVICE_MAIL];
    configfile& queue = *config[SERVICE_QUEUE];
    refstring bind = queue.setting(&configsettings::BIND);
    if (!queue.NOSMTP && portusable(SMTP, bind, smtpport, queue))
        listeners[SMTP] = {new (std::nothrow) smtpserver(bind.c_str(), smtpport.c_str(), deferredoptions, store, &mail),
                           &queue};
    if (!queue.NOPOP && portusable(POP3, bind, pop3port, queue))
        listeners[POP3] = {new (std::nothrow) pop3server(bind.c_str(), pop3port.c_str(), deferredoptions, store, &mail),
                           &queue};
    if (!queue.NOIMAP && portusable(IMAP4, bind, imapport, queue))
        listeners[IMAP4] = {new (std::nothrow) imapserver(bind.c_str(), imapport.c_str(), deferredoptions, store, &mail),
                            &queue};
    configfile& web = *config[SERVICE_WEB];
    refstring webbind = web.setting(&configsettings::BIND);
    refstring adminport = web.setting(&configsettings::ADMIN_PORT);
    if (!adminport.isempty() && !(adminport == httpport) && portusable(ADMINWEB, webbind, adminport, web))
        listeners[ADMINWEB] = {
            new (std::nothrow) httpserver(webbind.c_str(), adminport.c_str(), deferredoptions, store, &web), &web};
    if (!web.NOHTTP && portusable(WEB, webbind, httpport, web))
        listeners[WEB] = {new (std::nothrow) httpserver(webbind.c_str(), httpport.c_str(), deferredoptions, store, &web),
                          &web};
    configfile& ftp = *config[SERVICE_FTP];
    refstring ftpbind = ftp.setting(&configsettings::BIND);
    if (!ftp.NOTFTP && portusable(TFTP, ftpbind, tftpport, ftp))
        listeners[TFTP] = {new (std::nothrow) tftpserver(ftpbind.c_str(), tftpport.c_str(), deferredoptions, store, &ftp),
                           &ftp};
    if (!ftp.NOFTP && portusable(FTP, ftpbind, ftpport, ftp))
        listeners[FTP] = {new (std::nothrow) ftpserver(ftpbind.c_str(), ftpport.c_str(), deferredoptions, store, &ftp),
                          &ftp};
    configfile& news = *config[SERVICE_NEWS];
    refstring newsbind = news.setting(&configsettings::BIND);
    if (!news.NONEWS && portusable(NNTP, newsbind, nntpport, news))
        listeners[NNTP] = {new (std::nothrow) nntpserver(newsbind.c_str(), nntpport.c_str(), deferredoptions, store, &news),
                           &news};
    if (!queue.NOQMTP && portusable(QMTP, bind, qmtpport, queue))
        listeners[QMTP] = {new (std::nothrow) qmtpserver(bind.c_str(), qmtpport.c_str(), deferredoptions, store, &mail),
                           &queue};

    // Forwarding ports, one per PROXY line, start as they are made.
    stringlist ports;
    web.getsymbols(ports, "_proxy");
    refstring port;
    while (ports.popfront(port)) {
        if (!portusable(LISTENERS, webbind, port, web))
            continue;
        proxyserver* forwarder = new (std::nothrow) proxyserver(webbind.c_str(), port.c_str(), deferredoptions, store, &web);
        if (!forwarder)
            continue;
        forwarders.push_back(forwarder);
        forwarder->start(web.MAXSERVERS);
    }
}

std::vector<serverkeypair::service> trayprogram::tlsservices() const
{
    // As createlisteners decides which listeners to make.
    auto on = [](int off, const refstring& port) { return !off && resolveport(port.c_str()) >= 0; };
    const configfile& queue = *config[SERVICE_QUEUE];
    const configfile& web = *config[SERVICE_WEB];
    refstring adminport = web.setting(&configsettings::ADMIN_PORT);
    std::vector<serverkeypair::service> out;
    if (on(queue.NOSMTP, smtpport) || on(queue.NOPOP, pop3port) || on(queue.NOIMAP, imapport))
        out.push_back({config[SERVICE_MAIL], filename(SERVICE_MAIL)});
    if (on(web.NOHTTP, httpport) || (!(adminport == httpport) && on(0, adminport)))
        out.push_back({config[SERVICE_WEB], filename(SERVICE_WEB)});
    if (on(config[SERVICE_FTP]->NOFTP, ftpport))
        out.push_back({config[SERVICE_FTP], filename(SERVICE_FTP)});
    if (on(config[SERVICE_NEWS]->NONEWS, nntpport))
        out.push_back({config[SERVICE_NEWS], filename(SERVICE_NEWS)});
    return out;
}

void trayprogram::holdforrestart()
{
    using held = std::vector<std::pair<std::string, std::string>>;
    auto port = [this](int slot, bool off) {
        std::string name = slot == ADMINWEB ? "the administration port" : listenernames[slot];
        listener* l = listeners[slot].server;
        if (off)
            return name + " is off";
        if (!l || !l->listening())
            return name + " does not listen";
        return name + " listens on " + l->localip().c_str() + ":" + std::to_string(l->localport());
    };
    auto onoff = [](const std::string& what, bool off) { return what + (off ? " is off" : " runs"); };
    auto bind = [](const char* services, configfile& c) {
        refstring address = c.setting(&configsettings::BIND);
        return std::string("the ") + services + " services " +
               (address.isempty() ? std::string("listen on every address") : "bind to " + std::string(address.c_str()));
    };
    auto limit = [](const char* services, configfile& c) {
        return std::string("each ") + services + " listener takes at most " + std::to_string(c.MAXSERVERS) +
               " connections";
    };

    configfile& queue = *config[SERVICE_QUEUE];
    held mail = {
        {"SMTP_PORT", port(SMTP, queue.NOSMTP)},  {"POP3_PORT", port(POP3, queue.NOPOP)},
        {"IMAP_PORT", port(IMAP4, queue.NOIMAP)}, {"QMTP_PORT", port(QMTP, queue.NOQMTP)},
        {"NOSMTP", onoff("SMTP", queue.NOSMTP)},  {"NOPOP", onoff("POP3", queue.NOPOP)},
        {"NOIMAP", onoff("IMAP", queue.NOIMAP)},  {"NOQMTP", onoff("QMTP", queue.NOQMTP)},
        {"NOPRINT", onoff("the print queue", queue.NOSMTP || queue.NOPRINT)},
        {"BIND", bind("mail", queue)},            {"MAXSERVERS", limit("mail", queue)},
    };
    config[SERVICE_MAIL]->holdforrestart(mail);
    queue.holdforrestart(mail);

    configfile& web = *config[SERVICE_WEB];
    refstring adminport = web.setting(&configsettings::ADMIN_PORT);
    web.holdforrestart({
        {"HTTP_PORT", port(WEB, web.NOHTTP)},
        {"ADMIN_PORT", !adminport.isempty() && !(adminport == httpport)
                           ? port(ADMINWEB, false)
                           : std::string("the web server has no administration port of its own")},
        {"NOHTTP", onoff("HTTP", web.NOHTTP)},
        {"BIND", bind("web", web)},
        {"MAXSERVERS", limit("web", web)},
        {"PROXY", ""},
    });

    configfile& ftp = *config[SERVICE_FTP];
    ftp.holdforrestart({
        {"FTP_PORT", port(FTP, ftp.NOFTP)},
        {"TFTP_PORT", port(TFTP, ftp.NOTFTP)},
        {"NOFTP", onoff("FTP", ftp.NOFTP)},
        {"NOTFTP", onoff("TFTP", ftp.NOTFTP)},
        {"BIND", bind("FTP", ftp)},
        {"MAXSERVERS", limit("FTP", ftp)},
    });

    configfile& news = *config[SERVICE_NEWS];
    held newsheld = {
        {"NNTP_PORT", port(NNTP, news.NONEWS)},
        {"NONEWS", onoff("NNTP", news.NONEWS)},
        {"BIND", bind("news", news)},
        {"MAXSERVERS", limit("news", news)},
    };
    // A server named later needs the news pull that only a start makes.
    if (news.NONEWS || news.setting(&configsettings::NEWSHOST).isempty())
        newsheld.emplace_back("NEWSHOST", "no news pull runs");
    news.holdforrestart(newsheld);
}

std::vector<std::pair<const char*, listener*>> trayprogram::alllisteners() const
{
    std::vector<std::pair<const char*, listener*>> all;
    for (int i = 0; i < LISTENERS; ++i)
        if (listeners[i].server)
            all.emplace_back(listenernames[i], listeners[i].server);
    for (listener* f : forwarders)
        all.emplace_back("forwarding", f);
    return all;
}

int trayprogram::reportlisteners(int& tried)
{
    std::vector<std::pair<const char*, listener*>> all = alllisteners();
    // The log has the same lines; a terminal should not need it.
    for (auto& [name, why] : refused)
        std::fprintf(stderr, "wdmailtray: %s cannot listen on %s\n", name, why.c_str());
    int up = 0;
    for (auto& [name, l] : all) {
        if (l->listening()) {
            ++up;
            continue;
        }
        std::fprintf(stderr, "wdmailtray: %s cannot listen on %s:%u: %s\n", name,
                     l->bindaddress.isempty() ? "0.0.0.0" : l->bindaddress.c_str(), static_cast<unsigned>(l->port),
                     l->bindreason());
    }
    tried = static_cast<int>(all.size() + refused.size());
    return up;
}

void trayprogram::printlisteners()
{
    // The sockets themselves, not the files: what a client can reach.
    std::printf("Wendrake listens on:\n");
    for (auto& [name, l] : alllisteners()) {
        if (!l->listening())
            continue;
        bool udp = l->flags & netsocket::datagramflag;
        std::printf("  %-15s %s:%d%s\n", name, l->localip().c_str(), l->localport(), udp ? " (UDP)" : "");
    }
    // The administration pages answer on both web ports; the address shown is
    // the administration port's when it listens.
    listener* admin = listeners[ADMINWEB].server;
    if (!admin || !admin->listening())
        admin = listeners[WEB].server;
    if (admin && admin->listening()) {
        refstring address = admin->localip();
        if (address.equals("0.0.0.0"))
            address = "127.0.0.1";
        int port = admin->localport();
        int secure = resolveport(config[SERVICE_WEB]->setting(&configsettings::HTTPS_PORT).c_str());
        std::printf("Administration: %s://%s:%d/wardpanel/wardpanel.cgi\n", port == secure ? "https" : "http",
                    address.c_str(), port);
    }
    std::fflush(stdout);
}

void trayprogram::dnswarning()
{
    configfile& queue = *config[SERVICE_QUEUE];
    if (queue.NOSMTP || !queue.setting(&configsettings::DNS).isempty())
        return;
    message("No DNS server configured? Please run web-administration and configure mail...",
            "Wendrake Startup Warning");
    openpage({"../inetpub/wardpanel/local.html", "../inetpub/wardpanel/wardpanel.cgi"},
             "the administration pages are not installed");
}

void trayprogram::shutdown()
{
    // Exit asked the listeners already; a signal or a failed start-up may not have.
    listener::requestshutdown();
    ticker.stop();
    reloader.stop();
    checker.stop();
    // A run of the ticker may be waiting for a free worker: it ends now.
    for (auto& r : queuerunners)
        r->requeststop();
    auto deadline = std::chrono::steady_clock::now() + shutdowndeadline;
    auto left = [&deadline]() -> unsigned {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return ms.count() > 0 ? static_cast<unsigned>(ms.count()) : 0;
    };
    bool ended = true;
    std::vector<listener*> all = forwarders;
    for (listenerslot& l : listeners)
        if (l.server)
            all.push_back(l.server);
    for (listener* l : all)
        if (!l->joinwithin(left()))
            ended = false;
    // A listener gives up on a session that does not stop and leaves it
    // running; that session still uses the store and the configuration.
    if (session::activethreads() > 0)
        ended = false;
    if (!ticker.joinwithin(left()))
        ended = false;
    // Queue workers finish the entry in hand; a runner goes only after them.
    for (auto& r : queuerunners) {
        if (!r->joinwithin(left()))
            ended = false;
    }
    control.close();

    if (!ended) {
        // A thread that did not stop keeps using the objects: end the process
        // without running any destructor under it.
        if (config[SERVICE_QUEUE])
            config[SERVICE_QUEUE]->log(1) << "Threads still running at exit\n";
        std::fflush(nullptr);
        std::_Exit(0);
    }
    for (listener* l : all)
        delete l;
    forwarders.clear();
    // Every session is gone: the history's stop is a clean one.
    newshistory::closeall();
    for (listenerslot& l : listeners)
        l.server = nullptr;
    for (auto& slot : ticker.slot)
        slot = nullptr;
    ticker.upkeep = nullptr;
    queuerunners.clear();
    delete store;
    store = nullptr;
    for (configfile*& c : config) {
        delete c;
        c = nullptr;
    }
    for (int i = 0; i < servicelog::services; ++i)
        servicelog::of(i).reset();
    // Clients of Exit learn of the end when their connections close.
    for (int fd : exitwaiters)
        ::close(fd);
    exitwaiters.clear();
}
