// Folder actions: the user's local folders (or, while a remote mailbox is
// connected, the IMAP account's), filing the current message into a folder,
// rewriting it and reloading it with its header text.
#include <strings.h>
#include <string>
#include <vector>

#include "core/configbase.h"
#include "core/lists.h"
#include "platform/durablefile.h"
#include "platform/nativepath.h"
#include "script/argpattern.h"
#include "script/imapclient.h"
#include "script/scriptactions.h"
#include "script/scriptengine.h"
#include "store/mailstore.h"

namespace {

bool connected(scriptengine& e)
{
    return e.mailbox && e.mailbox->isconnected();
}

// The user's mailbox directory and store name (the lower-cased account, as
// delivery names it); false when the script may not act for the user.
bool userbox(scriptengine& e, refstring& root, refstring& name)
{
    if (!e.store || !e.config || e.user.isempty() || !userverified(e))
        return false;
    e.config->getmailboxdir(root, e.user);
    name = e.user;
    name.lower();
    return !root.isempty();
}

refstring onevalue(scriptengine& e, const char* text, const char* pattern)
{
    std::vector<refstring> f;
    argpattern(text, pattern, f);
    return e.prepared(f[0]);
}

// copy( and move(: remote by UID on the IMAP client, else a new copy in the
// local folder; a move removes the message only once the copy is stored.
int filemessage(scriptengine& e, const char* text, bool move)
{
    refstring folder = onevalue(e, text, move ? "move(%1023[^)])" : "copy(%1023[^)])");
    if (connected(e)) {
        e.imap->copybyuid(e.currentuid, folder, move ? 1 : 0);
        return 0;
    }
    refstring root, name;
    if (e.messagepath.isempty() || !userbox(e, root, name))
        return 0;
    refstring stored;
    int moved = 0;
    e.store->deliver(stored, e.messagepath, root, name, folder, 1, e.getheader("Message-ID"), &moved);
    if (stored.isempty()) {
        e.debuglog("Script '" + e.runningscript + "': message not filed into '" + folder + "'");
        return 0;
    }
    if (move)
        e.store->remove(e.messagepath);
    return 0;
}

} // namespace

int listaction(scriptengine& e, const char* text)
{
    std::vector<refstring> f;
    argpattern(text, "list($%255[^,], %1023[^)]", f);
    refstring pattern = e.prepared(f[1]);
    refstring root, name, joined;
    if (userbox(e, root, name)) {
        if (strncasecmp(pattern.c_str(), "#news", 5) == 0)
            root = e.config->setting(&configsettings::NEWSBOX);
        else if (strncasecmp(pattern.c_str(), "#shared", 7) == 0)
            root = e.config->setting(&configsettings::SHAREDBOX);
        stringlist folders;
        if (!root.isempty())
            e.store->listfolders(folders, root, name, pattern);
        refstring folder;
        while (folders.popfront(folder)) {
            if (!joined.isempty())
                joined += "\r\n";
            joined += folder;
        }
    }
    e.setvar(f[0], joined);
    return 0;
}

int createaction(scriptengine& e, const char* text)
{
    refstring folder = onevalue(e, text, "create(%1023[^)])");
    refstring root, name;
    if (connected(e))
        e.imap->createfolder(folder);
    else if (userbox(e, root, name))
        e.store->createfolder(root, name, folder);
    return 0;
}

// The store refuses the empty name: no expansion that came out empty can
// take the whole mailbox with it.
int deleteaction(scriptengine& e, const char* text)
{
    refstring folder = onevalue(e, text, "delete(%1023[^)])");
    refstring root, name;
    if (connected(e))
        e.imap->deletefolder(folder);
    else if (userbox(e, root, name))
        e.store->deletefolder(root, name, folder);
    return 0;
}

int moveaction(scriptengine& e, const char* text)
{
    return filemessage(e, text, true);
}

int copyaction(scriptengine& e, const char* text)
{
    return filemessage(e, text, false);
}

// The stored message becomes the header text, CR LF and the body, replaced
// whole: a crash leaves the old message or the new one, never a part.
int saveaction(scriptengine& e, const char* text)
{
    std::vector<refstring> f;
    argpattern(text, "save(%255[^,], %1023[^)])", f);
    refstring head = e.prepared(f[0]), body = e.prepared(f[1]);
    std::string data(head.c_str(), head.length());
    data += "\r\n";
    data.append(body.c_str(), body.length());
    if (!writefiledurably(nativepath(e.messagepath.c_str()), data, 0600))
        e.debuglog("Script '" + e.runningscript + "': message '" + e.messagepath + "' not rewritten");
    return 0;
}

int rawaction(scriptengine& e, const char*)
{
    refstring path = e.messagepath, user = e.user, domain = e.domain;
    e.loadmessage(path, user, domain, 2, 0);
    return 0;
}
