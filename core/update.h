// The software update: compares the version of the installation with the one
// the update site offers, shows the change list, downloads the installer and
// its detached signature over HTTPS (certificate verified), checks the
// signature against the configured public key and starts the installer only
// when it verifies. Everything runs on the caller's (the tray's) thread; the
// user interface is the caller's `updateui`, whose `pump` keeps the tray
// responsive while a download runs.
#pragma once

#include <atomic>
#include <string>

#include "core/httpclient.h"
#include "core/refstring.h"

// The version in a version line "<text>- VERSION <a> r<b> c<c>": the third
// word <c> (at most 9 characters); "" when the line does not match that far.
refstring versionofline(const char* line);
// The version of the first line of a file (at most 1023 characters); "" when
// the file cannot be read.
refstring readversionfile(const char* path);

// Checks a detached signature (raw bytes, as `openssl dgst -sha256 -sign` or
// `openssl pkeyutl -sign -rawin` for Ed25519 keys write it) over `datafile`
// with the PEM public key in `keyfile`: SHA-256 for RSA and EC keys, the pure
// scheme for Ed25519 and Ed448. 1 when it verifies; 0 otherwise, with the
// reason in `why`.
int verifysignature(const char* datafile, const char* signaturefile, const char* keyfile, std::string& why);

// What the update needs of the tray.
class updateui {
public:
    virtual ~updateui() = default;
    // A message box (information or warning).
    virtual void message(const refstring& text, const refstring& caption) = 0;
    // A Yes/No question: 1 for yes.
    virtual int ask(const refstring& text, const refstring& caption) = 0;
    // Opens a file in the text editor: 1 when the editor could be started.
    virtual int edit(const refstring& path) = 0;
    // Handles the events waiting (at most `milliseconds` of waiting); the
    // tray's Exit and the user's Cancel set the abort flag from here.
    virtual void pump(int milliseconds) = 0;
    // The progress text of a download changed.
    virtual void showprogress(const refstring& text) = 0;
    // The program is to end (the installer replaces it).
    virtual void quit() = 0;
};

struct updatesettings {
    refstring host;        // update site, "name" or "name:port"; https
    refstring installer;   // the installer's file name on the site
    refstring keyfile;     // PEM public key of the signatures
    refstring query;       // "?d=" and the default domain
    refstring versionfile = "../version.txt";
    refstring changesfile = "../latest.txt";
    refstring directory = "..";   // where the installer is downloaded to
};

// An HTTPS client whose progress hook feeds the tray: it answers 0 (cancel)
// once the abort flag is set, and otherwise reports the progress text and
// lets the tray handle its events.
class updatewindow : public httpsclient {
public:
    // With `window` the progress text goes to the owner; the owner's events
    // are handled during every download. `target` is the site's host name,
    // for the user's no_proxy list.
    updatewindow(updateui* owner, bool window, std::atomic<int>& abortflag, const char* target);
    ~updatewindow() override;
    int progress(int percent, long secondsleft) override;
    // Only https: a redirect of the site to a plain http URL is refused
    // before anything is sent.
    int onconnect(const refstring& scheme) override;

    // The progress text for a percentage and the seconds left.
    static refstring progresstext(int percent, long secondsleft, bool viaproxy);

    updateui* ui;               // may be null
    bool showwindow;
    std::atomic<int>& abort;
    int lastpercent = 0;
    refstring lasttext;
};

// The update flow. `running` is set while a fetch or a question of the
// update is under way (the tray grays its menu item meanwhile); `abort` is
// the flag that Cancel and Exit set.
class softwareupdate {
public:
    softwareupdate(const updatesettings& s, updateui& u, std::atomic<int>& runningflag, std::atomic<int>& abortflag)
        : settings(s), ui(u), running(runningflag), abort(abortflag)
    {
    }
    // Runs the whole flow; answers 1 when the installer was started, 0 when
    // there was nothing to install or the user declined or cancelled, -1
    // when a step failed (a message has said which).
    int run();

    static constexpr const char* caption = "Wendrake - Software update?";

private:
    refstring url(const char* path) const;
    void removefile(const refstring& path);

    updatesettings settings;
    updateui& ui;
    std::atomic<int>& running;
    std::atomic<int>& abort;
};
