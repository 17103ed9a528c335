// Remote message actions: the current remote message's flags, a message
// fetched by number or UID into the message variables, server-side sorting,
// and a message stored into a folder of the connected IMAP mailbox.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/urlcodec.h"
#include "script/argpattern.h"
#include "script/imapclient.h"
#include "script/imapsender.h"
#include "script/remotemailbox.h"
#include "script/scriptactions.h"
#include "script/scriptengine.h"

namespace {

bool connected(scriptengine& e)
{
    return e.mailbox && e.mailbox->isconnected();
}

// getmsgbyseq( and getmsgbyuid(: a failed fetch leaves every variable as it was.
int getmessage(scriptengine& e, const char* text, bool byuid)
{
    std::vector<refstring> f;
    argpattern(text, byuid ? "getmsgbyuid(%1023[^)]" : "getmsgbyseq(%1023[^)]", f);
    unsigned long n = strtoul(e.prepared(f[0]).c_str(), nullptr, 10);
    if (byuid)
        e.currentuid = (uint32_t)n;
    if (!connected(e))
        return 0;
    remotemailbox* m = e.mailbox;
    m->setraw(0);
    m->setheadersonly(0);
    m->setextract(1);
    m->setdecodewords(1);
    int r = byuid ? e.imap->fetchbyuid((uint32_t)n) : m->fetch(n > 0x7fffffff ? -1 : (int)n);
    if (r > 0)
        setremotevars(e);
    return 0;
}

} // namespace

void setremotevars(scriptengine& e)
{
    remotemailbox* m = e.mailbox;
    refstring replyto = m->replyto();
    e.setvar("f", m->from());
    e.setvar("r", replyto);
    e.setvar("t", m->to());
    e.setvar("c", m->cc());
    e.setvar("d", m->date());
    e.setvar("y", m->header("Content-Type"));
    e.setvar("s", urldecode(m->subject()));
    e.messagetext = refstring(m->body(), (unsigned)m->bodylength());
    e.setvar("b", e.messagetext);
    e.setaddressvars(replyto);
}

int flagsaction(scriptengine& e, const char* text)
{
    std::vector<refstring> f;
    argpattern(text, "flags($%255[^)]", f);
    refstring flags;
    if (e.mailbox)
        e.mailbox->flags(flags);
    e.setvar(f[0], flags);
    return 0;
}

int getmsgbyuidaction(scriptengine& e, const char* text)
{
    return getmessage(e, text, true);
}

int getmsgbyseqaction(scriptengine& e, const char* text)
{
    return getmessage(e, text, false);
}

int sortaction(scriptengine& e, const char* text)
{
    std::vector<refstring> f;
    argpattern(text, "sort(%255[^)]", f);
    if (connected(e))
        e.imap->sort(e.prepared(f[0]), "");
    return 0;
}

int sortexaction(scriptengine& e, const char* text)
{
    std::vector<refstring> f;
    argpattern(text, "sortex(%255[^,], %1023[^)]", f);
    if (!connected(e))
        return 0;
    e.imap->sort(e.prepared(f[0]), e.prepared(f[1]));
    char count[32];
    snprintf(count, sizeof count, "%ld", (long)e.mailbox->count());
    e.setvar("#", count);
    return 0;
}

// A sender of its own, on the server and with the account of the open
// mailbox; the message is made of the variables.
int savetoaction(scriptengine& e, const char* text)
{
    std::vector<refstring> f;
    argpattern(text, "saveto(%1023[^)])", f);
    if (!connected(e))
        return 0;
    imapsender folder;
    folder.tracesink = [&e](const refstring& line) { e.debuglog(line); };
    if (folder.open(e.mailbox->hostname(), e.mailbox->port(), "", 0) < 1) {
        e.exitstatus = 1;
        return 0;
    }
    if (folder.login(e.imap->username, e.imap->password) > 0) {
        folder.setfolder(e.prepared(f[0]));
        refstring body = e.expandvars("$b");
        folder.send(e.getvar("f"), e.getvar("r"), e.getvar("t"), e.getvar("s"), body.c_str(), body.length(), "",
                    e.getvar("c"), "", "");
    }
    folder.disconnect();
    return 0;
}
