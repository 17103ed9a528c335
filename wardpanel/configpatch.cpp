/*
 * Changes one key of a configuration file by editing its text. patchconfig builds the replacement,
 * takes the lock, reads the live file and passes its text to patchconfigtext, which copies it line
 * by line and calls itself for each INCLUDE it follows. The occurrence count is shared by
 * reference through that recursion, so only the first match in reading order gets the new text,
 * whichever file holds it. Include files are written during the walk, the backup and the live file
 * only after it.
 */
#include "wardpanel/configpatch.h"

#include <cctype>
#include <strings.h>
#include <sys/stat.h>

#include "core/accountsfile.h"
#include "core/configfile.h"
#include "platform/durablefile.h"
#include "platform/nativepath.h"
#include "platform/sidelock.h"

namespace {

constexpr int maxincludedepth = 8;

bool startsnocase(const std::string& line, const char* prefix)
{
    return strncasecmp(line.c_str(), prefix, std::char_traits<char>::length(prefix)) == 0;
}

// Lines that older versions wrote, and what stands for them now ("" drops it).
const char* legacyline(const std::string& line, bool& matched)
{
    // Rows match by prefix and the first hit wins, so #NOHTTPS has to stand before #NOHTTP, which
    // is a prefix of it.
    static const char* const table[][2] = {
        {"#NONEWS", "NONEWS 0"}, {"#NOSMTP", "NOSMTP 0"},   {"#NOPOP", "NOPOP 0"},
        {"#NOIMAP", "NOIMAP 0"}, {"#NOHTTPS", "NOHTTPS 0"}, {"#NOHTTP", "NOHTTP 0"},
        {"#NEWS", "NONEWS 0"},   {"#PRINT", "NOPRINT 0"},   {"POP_PORT", ""},
        {"POPS_PORT", ""},
    };
    for (const auto& row : table)
        if (startsnocase(line, row[0])) {
            matched = true;
            return row[1];
        }
    matched = false;
    return nullptr;
}

// The first word (after white space) and, for openssl.conf, the text after
// " = "; for the other files the rest after the blanks.
void keywordandrest(const std::string& line, bool opensslform, std::string& keyword, std::string& rest)
{
    size_t at = 0;
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at])))
        at++;
    size_t start = at;
    while (at < line.size() && !std::isspace(static_cast<unsigned char>(line[at])))
        at++;
    keyword = line.substr(start, at - start);
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at])))
        at++;
    // "localityName_default = Oslo" gives the keyword localityName_default and the rest Oslo; with
    // no '=' after the keyword the rest is empty.
    if (opensslform) {
        if (at < line.size() && line[at] == '=')
            at++;
        else
            at = line.size();
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at])))
            at++;
    }
    rest = line.substr(at);
}

std::string includebackup(const std::string& path)
{
    // Each ".txt" goes, not just a final one: "mail.txt" gives "mail.bak" and "a.txt.old" gives
    // "a.old.bak".
    std::string out;
    for (size_t at = 0; at < path.size();) {
        if (path.compare(at, 4, ".txt") == 0) {
            at += 4;
            continue;
        }
        out += path[at++];
    }
    return out + ".bak";
}

// Only the nine permission bits are carried over; `otherwise` serves when stat fails, as for a
// file that does not exist yet.
mode_t modeof(const std::string& path, mode_t otherwise)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : otherwise;
}

} // namespace

bool ismultilinekey(const std::string& name)
{
    for (const char* key : {"DOMAIN", "NEWSGROUPS", "LOCALGROUP", "MAPMIME", "MAPCGI", "ISAPI"})
        if (strcasecmp(name.c_str(), key) == 0)
            return true;
    return false;
}

std::string opensslescape(const std::string& value)
{
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '$' || c == '#' || c == '"' || c == '\'')
            out += '\\';
        out += c;
    }
    return out;
}

std::string opensslunescape(const std::string& text)
{
    std::string out;
    size_t kept = 0; // length up to the last escaped byte, which trimming keeps
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '#')
            break;
        // An escaped '#' is taken here and so does not end the value; a lone backslash at the very
        // end is kept as it is.
        if (text[i] == '\\' && i + 1 < text.size()) {
            out += text[++i];
            kept = out.size();
            continue;
        }
        out += text[i];
    }
    while (out.size() > kept && (out.back() == ' ' || out.back() == '\t'))
        out.pop_back();
    return out;
}

std::string configreplacement(const configpatchrequest& r)
{
    bool multiline = ismultilinekey(r.name);
    std::string value;
    for (size_t i = 0; i < r.value.size(); i++) {
        // Unsigned, so that bytes from 0x80 up do not turn negative and get refused as control
        // bytes.
        unsigned char c = static_cast<unsigned char>(r.value[i]);
        // For "a", CR LF, "b", the key DOMAIN gives the lines "DOMAIN a" and "DOMAIN b", while
        // GATEWAY gives "GATEWAY a,b".
        if (c == '\r' && i + 1 < r.value.size() && r.value[i + 1] == '\n') {
            value += multiline ? "\r\n" + r.name + " " : ",";
            i++;
        } else if (c < 0x20 || c == 0x7f)
            return "";
        else
            value += static_cast<char>(c);
    }
    // Escaping comes before the outer quotes are added, which must stay bare.
    if (r.opensslform)
        value = opensslescape(value);
    std::string line = r.name + " " + (r.opensslform ? "= " : "");
    if (r.quoted)
        return line + "\"" + value + "\"\r\n";
    return line + value + "\r\n";
}

int patchconfigtext(const std::string& text, const configpatchrequest& request, const std::string& replacement,
                    int& occurrences, std::string& out, bool& changed, std::string chain, int depth)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        size_t next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos)
            end = text.size();
        // Dropping the CR here lets LF and CR LF files compare alike; lines are written back with
        // CR LF either way.
        if (end > start && text[end - 1] == '\r')
            end--;
        std::string line = text.substr(start, end - start);
        start = next;

        std::string keyword, rest;
        keywordandrest(line, request.opensslform, keyword, rest);
        if (strcasecmp(keyword.c_str(), "INCLUDE") == 0) {
            // The INCLUDE line is kept even when its file is not followed or cannot be read.
            out += line + "\r\n";
            refstring unquoted;
            stripquotes(unquoted, refstring(rest.c_str()));
            std::string path = nativepath(unquoted.c_str());
            std::string included;
            // A file already open in the chain is not followed again.
            if (depth >= maxincludedepth || chain.find("\n" + path + "\n") != std::string::npos ||
                !readaccountsfile(path, included))
                continue;
            std::string patched;
            bool includechanged = false;
            if (!patchconfigtext(included, request, replacement, occurrences, patched, includechanged,
                                 chain + path + "\n", depth + 1))
                return 0;
            if (includechanged) {
                // The backup goes first, so if it fails the include file itself is left untouched.
                if (!writefiledurably(includebackup(path), patched, 0600) ||
                    !writefiledurably(path, patched, modeof(path, 0600)))
                    return 0;
            }
            continue;
        }
        if (strcasecmp(keyword.c_str(), request.name.c_str()) == 0) {
            changed = true;
            if (++occurrences == 1)
                out += replacement;
            continue;
        }
        bool legacy = false;
        const char* instead = legacyline(line, legacy);
        if (legacy) {
            changed = true;
            if (*instead)
                out += std::string(instead) + "\r\n";
            continue;
        }
        out += line + "\r\n";
    }
    return 1;
}

int patchconfig(const std::string& live, const std::string& backup, const configpatchrequest& request)
{
    std::string replacement = configreplacement(request);
    // Refusals come before the lock and before any file is touched.
    if (request.name.empty() || request.value.empty() || replacement.empty())
        return 0;
    // Taken before the read, so that two patches cannot start from the same text and one undo the
    // other.
    sidelock lock;
    if (!lock.acquire(live, 30000))
        return 0;
    std::string text;
    struct stat st;
    // A file that exists but cannot be read stops the patch; treating it as empty would replace
    // its contents with the new line alone.
    if (::stat(live.c_str(), &st) == 0 && !readaccountsfile(live, text))
        return 0;
    int occurrences = 0;
    std::string out;
    bool changed = false;
    // The chain has a newline on both sides of each path, so a path is found only whole and never
    // as part of a longer one.
    if (!patchconfigtext(text, request, replacement, occurrences, out, changed, "\n" + live + "\n", 0))
        return 0;
    if (occurrences == 0)
        out += replacement;
    return writefiledurably(backup, out, 0600) && writefiledurably(live, out, modeof(live, 0600)) ? 1 : 0;
}
