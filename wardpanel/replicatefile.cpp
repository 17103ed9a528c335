/*
 * Reads and rewrites the grabber list as text. changegrablist takes the side lock, reads the old
 * list, saves it as the backup and then writes what rewritegrablist makes of it. rewritegrablist
 * goes line by line, using parsegrabentry to find the entries concerned and formatgrabentry to
 * build their replacements. Fields are separated by white space alone, so values must pass
 * grabvalueok before they are put into a line.
 */
#include "wardpanel/replicatefile.h"

#include <algorithm>
#include <cctype>

#include "core/accountsfile.h"
#include "platform/durablefile.h"
#include "platform/sidelock.h"
#include "wardpanel/panelfiles.h"

namespace {

bool isspacechar(char c)
{
    // The cast matters: isspace is undefined for the negative values a plain char can have.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Calls fn for every line of the text without its line end (CR LF or LF).
template <typename F> void eachline(const std::string& text, F&& fn)
{
    // A last line without a line end is still passed on, and a text ending in LF yields no extra
    // empty line after it.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        size_t next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos)
            end = text.size();
        if (end > start && text[end - 1] == '\r')
            end--;
        fn(std::string_view(text).substr(start, end - start));
        start = next;
    }
}

} // namespace

bool isgrabentry(std::string_view line)
{
    return !line.empty() && line[0] != '#' && !isspacechar(line[0]);
}

grabentry parsegrabentry(std::string_view line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    grabentry e;
    // A word over 255 characters is stored cut, but the scan runs to its real end, so the fields
    // behind it do not shift.
    std::string* words[] = {&e.host, &e.user, &e.password, &e.recipient};
    size_t at = 0;
    for (std::string* w : words) {
        while (at < line.size() && isspacechar(line[at]))
            at++;
        size_t start = at;
        while (at < line.size() && !isspacechar(line[at]))
            at++;
        *w = std::string(line.substr(start, at - start).substr(0, 255));
    }
    while (at < line.size() && isspacechar(line[at]))
        at++;
    e.options = std::string(line.substr(at, 255));
    return e;
}

std::string grabfromdomain(const std::string& options)
{
    size_t at = options.find("-domain:");
    if (at == std::string::npos)
        return "";
    // Skips the 8 characters of "-domain:".
    at += 8;
    size_t end = at;
    while (end < options.size() && !isspacechar(options[end]))
        end++;
    return options.substr(at, end - at);
}

std::string keptgraboptions(const std::string& options)
{
    std::string kept;
    if (options.find("-imap") != std::string::npos)
        kept += " -imap";
    if (options.find("-norm") != std::string::npos)
        kept += " -norm";
    // The mailbox options take the rest of the text, so they go last.
    size_t box = std::string::npos;
    // npos is the largest size_t, so the minimum is the earliest option present, or npos without
    // one. From "-pop -domain:a.org -imap -rmbox:In box" the result is " -imap -rmbox:In box".
    for (const char* o : {"-mbox:", "-rmbox:", "-lmbox:"})
        box = std::min(box, options.find(o));
    if (box != std::string::npos)
        kept += " " + options.substr(box);
    return kept;
}

std::string formatgrabentry(const grabentry& e, const std::string& domain, const std::string& kept)
{
    return e.host + " " + e.user + " " + e.password + " " + e.recipient + " -pop -domain:" + domain + kept;
}

bool grabvalueok(const std::string& value)
{
    if (value.size() > 255)
        return false;
    for (char c : value)
        if (isspacechar(c))
            return false;
    return true;
}

std::string rewritegrablist(const std::string& old, grabchange kind, const grabentry& request, const std::string& domain)
{
    std::string out;
    eachline(old, [&](std::string_view line) {
        if (!isgrabentry(line))
            return;
        grabentry e = parsegrabentry(line);
        // Every entry with this host and user is affected, duplicates included. When a modify
        // finds no match, the entries stay and only comments are lost.
        if (e.host != request.host || e.user != request.user) {
            out.append(line);
            out += "\r\n";
            return;
        }
        if (kind != grab_modify)
            return;
        grabentry changed = request;
        if (changed.password.empty())
            changed.password = e.password;
        out += formatgrabentry(changed, domain, keptgraboptions(e.options)) + "\r\n";
    });
    // The loop has already dropped an entry with the same host and user, so adding it again
    // replaces it and moves it to the end.
    if (kind == grab_add)
        out += formatgrabentry(request, domain) + "\r\n";
    return out;
}

int changegrablist(const std::string& path, const std::string& backup, grabchange kind, const grabentry& request,
                   const std::string& domain)
{
    sidelock lock;
    if (!lock.acquire(path, 30000))
        return 0;
    std::string old;
    // A list that exists but cannot be read stops the change; taking it as empty would overwrite
    // its entries.
    if (!readaccountsfile(path, old) && fileexists(path))
        return 0;
    // The backup first: the list is replaced only once the old text is safe.
    if (!writefiledurably(backup, old, 0600))
        return 0;
    return writefiledurably(path, rewritegrablist(old, kind, request, domain), 0600) ? 1 : 0;
}
