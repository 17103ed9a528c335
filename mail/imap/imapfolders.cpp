// The commands on whole folders: CREATE, DELETE, RENAME, SUBSCRIBE,
// UNSUBSCRIBE, LIST and LSUB.
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "core/configfile.h"
#include "core/wildcard.h"
#include "mail/imap/imapsession.h"
#include "mail/imap/imaptext.h"
#include "store/mailstore.h"

namespace {

// A name shorter than the prefix ends at its terminator and does not match.
bool startsnocase(const refstring& s, const char* prefix)
{
    return strncasecmp(s.c_str(), prefix, std::strlen(prefix)) == 0;
}

bool isinbox(const refstring& name)
{
    return name.equals("inbox");
}

// A LIST or LSUB reply line for a name in store form.
std::string listline(const char* kind, const refstring& name)
{
    refstring client;
    imapmailboxout(client, name);
    std::string line = std::string("* ") + kind + " () \"/\" ";
    imapstring(line, client);
    return line + "\r\n";
}

// The newsgroup of a "#news/..." name: '/' turned into '.', less "#news/".
refstring newsgroupof(const refstring& name)
{
    // "#news/comp/lang" turns into "#news.comp.lang", and skipping 6 characters leaves
    // "comp.lang". The skip needs a name at least that long, so callers test for the "#news/"
    // prefix first.
    refstring dotted = name.replacechar('/', '.');
    return refstring(dotted.c_str() + 6);
}

} // namespace

bool imapsession::cmdcreate()
{
    if (admincreate())
        return true;
    std::string args;
    if (!argumenttext(args)) {
        tagged("BAD argument too long");
        return true;
    }
    // RFC 3501: a trailing hierarchy delimiter only says more names will follow.
    while (args.size() > 1 && args.back() == '/')
        args.pop_back();
    // In a quoted name the slash sits before the closing quote, out of the loop's reach; erasing
    // that one character keeps both quotes in place for the parser.
    if (args.size() > 2 && args.back() == '"' && args[args.size() - 2] == '/')
        args.erase(args.size() - 2, 1);
    refstring name;
    const char* p = args.c_str();
    if (refusedargument(takemailbox(name, p), "CREATE"))
        return true;
    if (readonlyname(name)) {
        tagged("NO CREATE read-only directory");
        return true;
    }
    refstring root = mailboxroot(name), path;
    struct stat st;
    // INBOX counts as existing without a look at the disk. For other names folderpath fills path,
    // and a successful stat on it means the folder is there.
    if (isinbox(name) || (store->folderpath(path, root, user, name, 0) && ::stat(path.c_str(), &st) == 0)) {
        tagged("NO CREATE mailbox exists");
        return true;
    }
    if (!store->createfolder(root, user, name)) {
        tagged("NO CREATE failed");
        return true;
    }
    tagged("OK CREATE completed");
    // Results cached for this name and the LIST and LSUB texts, which are filed under
    // listownerkey, are dropped so that later commands see the new folder.
    clearcache(ownerkey(name));
    clearcache(listownerkey());
    return true;
}

bool imapsession::cmddelete()
{
    if (admindelete())
        return true;
    std::string args;
    refstring name;
    const char* p = nullptr;
    // The assignment yields p itself, so takemailbox can advance it. An overlong argument becomes
    // -1, the code for which refusedargument sends its "too long" reply.
    int got = argumenttext(args) ? takemailbox(name, p = args.c_str()) : -1;
    if (refusedargument(got, "DELETE"))
        return true;
    if (readonlyname(name)) {
        tagged("NO DELETE read-only directory");
        return true;
    }
    if (isinbox(name)) {
        tagged("NO DELETE INBOX cannot be deleted");
        return true;
    }
    if (!store->deletefolder(mailboxroot(name), user, name)) {
        tagged("NO DELETE has inferiors");
        return true;
    }
    tagged("OK DELETE completed");
    clearcache(listownerkey());
    return true;
}

bool imapsession::cmdrename()
{
    std::string args;
    if (!argumenttext(args)) {
        tagged("BAD argument too long");
        return true;
    }
    refstring from, to;
    const char* p = args.c_str();
    // Both names are taken in order from the same p. When the first is refused, || skips the
    // second, so the client gets one tagged reply, not two.
    if (refusedargument(takemailbox(from, p), "RENAME") || refusedargument(takemailbox(to, p), "RENAME"))
        return true;
    if (readonlyname(from) || readonlyname(to)) {
        tagged("NO RENAME read-only directory");
        return true;
    }
    refstring root = mailboxroot(from);
    // Both names must lead to the same root, and both or neither must begin with '#': "Work" to
    // "#shared/Work" is refused.
    if (!(root == mailboxroot(to)) || (from.c_str()[0] == '#') != (to.c_str()[0] == '#')) {
        tagged("NO RENAME across namespaces");
        return true;
    }
    bool done = false;
    if (isinbox(from)) {
        // RFC 3501: the messages move to the new folder and INBOX stays,
        // empty, with its usage and quota. Each copy is committed before
        // its source goes.
        refstring path;
        struct stat st;
        // An existing target leaves done false and ends in "RENAME failed" before a message is
        // touched.
        if (!(store->folderpath(path, root, user, to, 0) && ::stat(path.c_str(), &st) == 0) &&
            store->createfolder(root, user, to)) {
            pairlist listed;
            store->listexistingmessages(listed, root, user, from, 0, 0);
            pairlistiter it(listed);
            refstring message;
            uint32_t when = 0;
            done = true;
            // The first failed copy ends the loop: its source stays in INBOX, while messages moved
            // earlier remain in the new folder.
            for (int ok = it.first(message, when); ok && done; ok = it.next(message, when)) {
                if (store->copytofolder(message, root, user, to, 1))
                    store->remove(message);
                else
                    done = false;
            }
        }
    } else {
        done = store->renamefolder(root, user, from, to) != 0;
    }
    if (!done) {
        tagged("NO RENAME failed");
        return true;
    }
    tagged("OK RENAME completed");
    clearcache(ownerkey(from));
    clearcache(ownerkey(to));
    clearcache(listownerkey());
    return true;
}

bool imapsession::cmdsubscribe()
{
    std::string args;
    refstring name;
    const char* p = nullptr;
    int got = argumenttext(args) ? takemailbox(name, p = args.c_str()) : -1;
    if (refusedargument(got, "SUBSCRIBE"))
        return true;
    // The full name goes into the list under mailboxdir, which LSUB reads. A newsgroup is also
    // entered under NEWSBOX by its dotted name, "#news/comp/lang" as "comp.lang".
    store->subscribe(mailboxdir, user, name);
    if (startsnocase(name, "#news/"))
        store->subscribe(config->setting(&configsettings::NEWSBOX), "#news", newsgroupof(name));
    tagged("OK SUBSCRIBE done");
    clearcache(listownerkey());
    return true;
}

bool imapsession::cmdunsubscribe()
{
    std::string args;
    refstring token, name;
    const char* p = nullptr;
    int got = argumenttext(args) ? imapnextarg(token, p = args.c_str()) : -1;
    if (got <= 0) {
        tagged(got == 0 ? "BAD missing arguments" : "BAD argument too long");
        return true;
    }
    // A name that no longer passes the check may still be in the list.
    imapmailboxin(name, token);
    // Takes back both entries cmdsubscribe can make, so the two must keep using the same roots and
    // name forms.
    store->unsubscribe(mailboxdir, user, name);
    if (startsnocase(name, "#news/"))
        store->unsubscribe(config->setting(&configsettings::NEWSBOX), "#news", newsgroupof(name));
    tagged("OK UNSUBSCRIBE done");
    clearcache(listownerkey());
    return true;
}

// Parses the two arguments LIST and LSUB share, then tries the cache. False means the command has
// already been answered, by an error or from the cache, and the caller just returns; true leaves
// pattern and key set, and the caller builds the reply and stores it under key.
bool imapsession::listarguments(const char* word, refstring& pattern, refstring& key)
{
    std::string args;
    refstring reference, token;
    const char* p = nullptr;
    int got = argumenttext(args) ? imapnextarg(reference, p = args.c_str()) : -1;
    if (got > 0)
        got = imapnextarg(token, p);
    if (got <= 0) {
        tagged(got == 0 ? "BAD missing arguments" : "BAD argument too long");
        return false;
    }
    imapmailboxin(pattern, token);
    key = cachekey(pattern, command.c_str());
    refstring cached;
    if (getcache(key, cached)) {
        // The cached text holds just the untagged lines; the closing line is built anew because
        // the tag belongs to this command.
        reply(std::string(cached.c_str(), cached.length()) + tag + " OK " + word + " [CACHED] completed\r\n");
        return false;
    }
    return true;
}

bool imapsession::cmdlist()
{
    refstring pattern, key;
    if (!listarguments("LIST", pattern, key))
        return true;
    if (forbiddenname(pattern)) {
        // Outside the namespaces there is nothing to list.
        tagged("OK LIST completed");
        return true;
    }
    std::string text;
    stringlist folders;
    refstring root = mailboxroot(pattern);
    if (!pattern.isempty() && !store->listfolders(folders, root, user, pattern)) {
        tagged("NO LIST invalid mailbox name");
        return true;
    }
    refstring folder;
    // An empty pattern asks for the hierarchy delimiter, so the folder listing above is skipped
    // and this fixed line gives "/".
    if (pattern.isempty())
        text += "* LIST (\\Noselect) \"/\" \"\"\r\n";
    while (folders.popfront(folder))
        text += listline("LIST", folder);
    char first = pattern.c_str()[0];
    refstring sharedbox = config->setting(&configsettings::SHAREDBOX);
    if ((first == '*' || first == '%') && !sharedbox.isempty()) {
        text += "* LIST () \"/\" \"#shared\"\r\n";
        // "%" alone yields just the "#shared" line. "*" goes on to the folders inside it, and so
        // does "%/%", whose third character is '%'. The replace turns "%/%" into "%" because these
        // folders are listed relative to the shared root and get their "#shared/" prefix
        // afterwards.
        if (first == '*' || (pattern.length() > 2 && pattern.c_str()[2] == '%')) {
            stringlist shared;
            refstring sharedpattern = pattern.replace("%/%", "%");
            store->listfolders(shared, sharedbox, "#shared", sharedpattern);
            while (shared.popfront(folder))
                text += listline("LIST", refstring("#shared/") + folder);
        }
    }
    stringlist subscriptions;
    store->listsubscriptions(subscriptions, mailboxroot(pattern), user);
    while (subscriptions.popfront(folder))
        if (startsnocase(folder, "#news"))
            text += listline("LIST", folder);
    reply(text + tag + " OK LIST completed\r\n");
    // Stored without the tagged line, and under listownerkey, so that a successful CREATE, DELETE
    // or RENAME and both subscription commands discard it.
    addcache(key, listownerkey(), refstring(text.data(), static_cast<unsigned>(text.size())));
    return true;
}

bool imapsession::cmdlsub()
{
    refstring pattern, key;
    if (!listarguments("LSUB", pattern, key))
        return true;
    std::string text;
    stringlist subscriptions;
    store->listsubscriptions(subscriptions, mailboxdir, user);
    refstring folder;
    while (subscriptions.popfront(folder)) {
        // An empty pattern skips the match and lets each subscription through.
        if (!pattern.isempty() && !wildcardmatch(folder.c_str(), pattern.c_str(), 1, 1))
            continue;
        text += listline("LSUB", folder);
    }
    reply(text + tag + " OK LSUB completed\r\n");
    addcache(key, listownerkey(), refstring(text.data(), static_cast<unsigned>(text.size())));
    return true;
}
