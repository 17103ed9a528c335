// ftpsession: the FTP server side of one control connection. The FTP
// listener makes one per accepted connection and runs it on its own thread:
// onstart (TLS at once on FTPS_PORT, greeting and welcome text), oninput
// once per command line.
//
// Files: ftpsession.cpp (greeting, command table, login, TLS, the small
// commands), ftppaths.cpp (virtual paths to local ones, rights),
// ftpdata.cpp (data connections), ftptransfer.cpp (listings, downloads,
// uploads and the files commands).
//
// Every name a command gives is opened beneath its mapped root
// (platform/beneath.h): no "..", absolute path or symbolic link leads out.
//
// States: 0 waiting for USER, 1 waiting for PASS, 2 logged in, 3 quitting.
#pragma once

#include <cstdint>
#include <string>

#include "core/refstring.h"
#include "core/session.h"

class configfile;
class mailstore;
class tlsconnection;
class listensocket;

// The result of resolving a command's path argument.
struct ftptarget {
    std::string virtualpath;  // canonical: "/" or "/a/b"
    std::string root;         // mapped root directory; "" when nothing is mapped
    std::string relative;     // beneath root, no leading '/'; "" is the root itself
    std::string local;        // root and relative joined, for replies and logs
    int readonly = 1;
    int denied = 0;
    int home = 0;             // a "/~account" path
    bool mapped() const { return !root.empty(); }
};

class ftpsession : public session {
public:
    enum { statelogin = 0, statepassword = 1, stateloggedin = 2, statequit = 3 };

    ftpsession(mailstore* liststore, configfile* configuration, uint32_t socketflags, char terminatorbyte);
    // Closes the data connection and the passive listener.
    ~ftpsession() override;

    // 1, or 0 when the TLS handshake on FTPS_PORT failed (connection closed).
    int onstart() override;
    // One command: 1 to go on, 0 when a TLS handshake failed, -1 when no
    // line could be read.
    int oninput() override;

    // One transfer line (common log format) in the FTP service's main log.
    void logaccess(const refstring& request, uint64_t bytes);

    // --- paths and rights (ftppaths.cpp) ---
    // The path argument of a command line: the text after the command word,
    // leading blanks and one '"' dropped, trailing blanks and '"' removed,
    // trailing '/' removed unless it is "/" itself.
    static std::string argumentof(const char* line);
    // The virtual path of an argument against the current directory, with
    // every empty, "." and ".." segment dropped.
    std::string virtualpathof(const std::string& argument) const;
    // Maps a virtual path to its root and relative path and decides the
    // read-only and denied flags for the logged-in user. A path that maps
    // nothing (empty root, bad account name) is denied and read-only.
    ftptarget resolvepath(const std::string& virtualpath);
    // True when an access-list entry "name@" names `user` on the site.
    static bool matchdomainuser(configfile& config, const refstring& entry, const refstring& site,
                                const refstring& user);

    // --- data connections (ftpdata.cpp) ---
    // The data connection for a transfer: accepted on the passive port (only
    // from the control peer's address, within a bounded wait) or connected to
    // the address of PORT/EPRT/LPRT. 1, or 0 when there is none (the caller
    // answers 425). Runs before the 150 reply.
    int opendata();
    // After the 150 reply: the TLS handshake of a protected data connection,
    // this side always the server. 1, or 0 (data connection closed).
    int securedata();
    void closedata();
    void closepassive();

    // Members.
    int state = statelogin;
    refstring user;             // account name once logged in ("anonymous" for anonymous)
    refstring currentdir;       // virtual path
    std::string renamefrom;     // virtual path of RNFR
    refstring sitehost;         // virtual site (HOST)
    uint32_t filesdown = 0, filesup = 0;
    uint64_t bytesdown = 0, bytesup = 0;
    int binary = 0;
    uint64_t restartoffset = 0;
    int appendflag = 0;
    int streammode = 1;
    int secureport = 0;         // the connection came in on FTPS_PORT
    int controltls = 0;         // the control connection runs TLS

    // Data connection settings.
    refstring dataaddress;      // client data address (dotted) of PORT/EPRT/LPRT
    int dataport = 0;           // 0: no address command since login
    int passive = 0;
    int protecteddata = 0;
    int datatlsv1 = 0;
    tlsconnection* data = nullptr;
    listensocket* pasvlistener = nullptr;

protected:
    void reply(const char* text);
    void reply(const std::string& text) { reply(text.c_str()); }
    // The reply texts of welcome.msg / goodbye.msg ("" when none).
    std::string messagefile(const char* symbol, const char* defaultname, const char* code);
    // Reads and discards a command line sent during a transfer: true when
    // the client sent one (or the control connection ended).
    bool controlinterrupt();
    // TLS on the control connection; false when the handshake failed (the
    // session is then closed).
    bool starttls(int tlsv1);
    void loggedin(const refstring& account, const char* replytext, const refstring& home);

    // Command handlers; the text after the command word is in `linebuffer`.
    bool cmdquit();
    bool cmdnoop();
    bool cmdhelp();
    bool cmdfeat();
    bool cmdhost();
    bool cmdpbsz();
    bool cmdprot();
    bool cmdstls();
    bool cmdauth();
    bool cmduser();
    bool cmdpass();
    bool cmdrest();
    bool cmdsize();
    bool cmdmdtm();
    bool cmdrein();
    bool cmdtype();
    bool cmdmode();
    bool cmdpwd();
    bool cmdsyst();
    bool cmdport();
    bool cmdlprt();
    bool cmdeprt();
    bool cmdpasv();
    bool cmdlpsv();
    bool cmdepsv();
    bool cmdabor();
    bool cmdappe();
    bool cmdcdup();
    bool cmdcwd();
    bool cmdlist();
    bool cmdnlst();
    bool cmdretr();
    bool cmdstor();
    bool cmddele();
    bool cmdrmd();
    bool cmdmkd();
    // DELE, RMD and MKD: `op` on the target's parent directory and leaf
    // (refused for a read-only or denied target); replies done or failed.
    bool changeentry(bool (*op)(int dir, const char* leaf), const char* done, const char* failed);
    bool cmdrnfr();
    bool cmdrnto();

    // Shared by the address and passive commands (ftpdata.cpp).
    bool setdataaddress(const std::string& address, unsigned port);
    // Opens the passive listener on the control connection's local address:
    // its port, or 0 when none could be opened.
    int openpassive();
    // Listings and transfers (ftptransfer.cpp).
    void listing(const ftptarget& t, int longform, const std::string& pattern, const std::string& argtext);
    void upload(const ftptarget& t, int unique, int append);

    // The resolved target of the current command's argument.
    ftptarget target();
    // The request text for the transfer log.
    std::string requesttext() const;

    int tlsfailed = 0;
    refstring commandline;      // the current line, without its line end

    friend struct ftpcommandtable;
};
