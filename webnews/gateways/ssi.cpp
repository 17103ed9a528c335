// Server-side includes: directives in a page (exec, config, echo, include)
// carried out as the page is sent. Included files and programs stay under
// the document root (programs named from the CGI root under it); programs
// run only where the page could run a gateway; includes nest boundedly.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "core/configfile.h"
#include "core/htmlescape.h"
#include "core/pathcheck.h"
#include "platform/nativepath.h"
#include "platform/spawn.h"
#include "webnews/http/httpsession.h"

namespace {

// Where `word` first occurs in `text`, case ignored; npos when it does not.
size_t findnocase(const std::string& text, const char* word, size_t from = 0)
{
    size_t n = std::strlen(word);
    // The bound keeps the compare inside the text; a `from` past the end runs no step and gives
    // npos.
    for (size_t i = from; i + n <= text.size(); i++)
        if (strncasecmp(text.c_str() + i, word, n) == 0)
            return i;
    return std::string::npos;
}

// The attribute's quoted value in the directive; false when missing.
bool quotedvalue(const std::string& directive, const char* attribute, std::string& value)
{
    size_t at = findnocase(directive, attribute);
    if (at == std::string::npos)
        return false;
    // In an exec directive with cmd="a.sh" the attribute " cmd=" is found at 9, so the value
    // starts at 9 + 5 + 1 = 15 and stops before the quote at 19.
    at += std::strlen(attribute) + 1; // past '=' and the opening quote
    // A directive cut off right after '=' puts `at` one past its size, where substr would throw.
    if (at > directive.size())
        return false;
    size_t end = directive.find('"', at);
    value = directive.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (value.size() > 255)
        value.resize(255);
    // An empty value counts as missing, so callers need no separate test for it.
    return !value.empty();
}

// `name` below `root` when it names a file that is really there (symlinks
// followed) and stays under the root; "" otherwise.
std::string beneath(const std::string& root, const std::string& name)
{
    std::string joined = joinunder(root, name);
    return joined.empty() ? "" : realbeneath(root, joined);
}

std::string formattime(const char* format, const struct tm& t)
{
    char buf[256];
    // strftime returns 0 when the text does not fit, and the buffer is then undefined; taking n
    // bytes gives an empty string instead.
    size_t n = std::strftime(buf, sizeof buf, format, &t);
    return std::string(buf, n);
}

} // namespace

// The page is expanded in memory before a byte goes out, so its Content-Length is known and a page
// over the size limit can still be answered with 500.
void httpsession::servessi()
{
    // A config directive changes this session member, so each page has to start from the default
    // again.
    timeformat = "%c";
    std::string out;
    bool ok = ssifile(out, filepath, 0);
    if (!ok) {
        sendfixed(500);
        return;
    }
    status = 200;
    std::string head = headstart(200);
    if (!tlson)
        head += "Upgrade: TLS/1.0, HTTP/1.1\r\n";
    head += "Content-Type: text/html\r\nContent-Length: " + std::to_string(out.size()) + "\r\n\r\n";
    sendall(head, !ishead);
    if (!ishead)
        sendall(out);
}

// Appends the expanded file to `out`, which the page and its includes share; ssi calls back here
// for an include, one level deeper. False means a size limit was passed and travels up through the
// levels to servessi. A file that is too deep or cannot be opened gives true, so the text around
// it is still sent.
bool httpsession::ssifile(std::string& out, const std::string& path, int depth)
{
    // The page itself is depth 0. Without this test a file that includes itself would recurse
    // until the size limit or the stack ended it.
    if (depth > maxincludedepth)
        return true; // nothing more is included
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_CLOEXEC keeps the
    // descriptor out of programs the page starts.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return true;
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > maxssipage) {
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    // The file is closed before its directives run, so nested includes do not pile up open
    // descriptors.
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // The line feed stays with its line, so plain text is copied unchanged. A last line
        // without one runs to the end of the text.
        end = end == std::string::npos ? text.size() : end + 1;
        if (!ssi(out, text.substr(at, end - at), depth))
            return false;
        at = end;
    }
    return true;
}

// Copies the line to `out` with its directives replaced by their results. Lines arrive one at a
// time, so a directive cannot continue on the next one. False means `out` has passed maxssipage.
bool httpsession::ssi(std::string& out, const std::string& line, int depth)
{
    // The rest of the line after each directive is taken in turn, and each
    // kind's next place is searched again only once passed: a line may hold
    // very many directives.
    static const char* const kinds[] = {"<!--#exec ", "<!--#config ", "<!--#echo ", "<!--#include "};
    size_t next[4];
    bool known[4] = {false, false, false, false};
    size_t pos = 0;
    for (;;) {
        if (pos >= line.size())
            return true;
        size_t start = std::string::npos;
        int which = -1;
        for (int k = 0; k < 4 && which < 0; k++) {
            // A cached place is searched again only once `pos` has passed it. With echo directives
            // at 0 and 30 and `pos` at 25, the cached 0 is stale and the new search finds 30; a
            // kind cached as npos is not searched again.
            if (!known[k] || (next[k] != std::string::npos && next[k] < pos)) {
                next[k] = findnocase(line, kinds[k], pos);
                known[k] = true;
            }
            if (next[k] != std::string::npos) {
                start = next[k];
                which = k;
            }
        }
        if (which < 0) {
            out.append(line, pos, std::string::npos);
            return out.size() <= maxssipage;
        }
        out.append(line, pos, start - pos);
        size_t close = line.find("-->", start);
        std::string directive =
            line.substr(start, close == std::string::npos ? std::string::npos : close - start);
        // This is the directory of the requested page, not of the file being expanded: relative
        // names inside an include resolve against the outer page.
        std::string pagedir = filepath.substr(0, filepath.rfind('/'));
        std::string value;

        if (which == 0) {
            // Programs run only where the page could run a gateway itself.
            if (gatewayallowed) {
                // Output of cmd is shown as text and therefore escaped; output of cgi is taken as
                // HTML, after ssiexec has dropped its head.
                if (quotedvalue(directive, " cmd=", value)) {
                    std::string program = beneath(pagedir, nativepath(value));
                    if (!program.empty())
                        out += htmlescape(ssiexec(program, 0));
                } else if (quotedvalue(directive, " cgi=", value)) {
                    value = nativepath(value);
                    std::string program;
                    // A leading '/' means below the CGI root, anything else below the page's
                    // directory. A program left empty runs nothing and prints nothing.
                    if (value[0] == '/') {
                        std::string root = nativepath(ssicgiroot);
                        if (!root.empty())
                            program = beneath(root + languagesuffix(root), value.substr(1));
                    } else {
                        program = beneath(pagedir, value);
                    }
                    if (!program.empty())
                        out += ssiexec(program, 1);
                }
            }
        } else if (which == 1) {
            if (quotedvalue(directive, " timefmt=", value))
                timeformat = value;
        } else if (which == 2) {
            size_t at = findnocase(directive, " var=");
            if (at != std::string::npos) {
                // Parsed by hand so that quotes are optional: "DATE_LOCAL" followed by a space is
                // cut at the space and then loses its quotes. The cut at '-' means header names
                // must be written with underscores.
                std::string name = directive.substr(at + 5);
                size_t end = name.find_first_of(" -");
                name = name.substr(0, end);
                std::string unquoted;
                for (char c : name)
                    if (c != '"')
                        unquoted += c;
                name = unquoted.substr(0, 255);
                time_t now = time(nullptr);
                struct tm t;
                if (strcasecmp(name.c_str(), "DATE_LOCAL") == 0) {
                    localtime_r(&now, &t);
                    out += formattime(timeformat.c_str(), t);
                } else if (strcasecmp(name.c_str(), "DATE_GMT") == 0) {
                    gmtime_r(&now, &t);
                    out += formattime(timeformat.c_str(), t) + " GMT";
                } else if (strcasecmp(name.c_str(), "LAST_MODIFIED") == 0) {
                    // ssifile does not change filetime, so an include prints the same moment as
                    // the page around it.
                    localtime_r(&filetime, &t);
                    out += formattime(timeformat.c_str(), t);
                } else if (strncasecmp(name.c_str(), "HTTP_", 5) == 0) {
                    std::string key;
                    for (char c : name)
                        key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                    // The keys are upper case, hence the conversion above. The value is the
                    // client's own text and is escaped before it enters the page; an absent header
                    // prints nothing.
                    auto found = headermap.find(key);
                    if (found != headermap.end())
                        out += htmlescape(found->second);
                }
            }
        } else {
            // The URL the included file answers to: its access rules hold
            // for an include as for a request.
            std::string path, urlpath;
            // With docroot /srv/www and pagedir /srv/www/news this is docrooturl followed by
            // /news; for a page directly in the root it is docrooturl alone.
            std::string pageurl = docrooturl + (pagedir.size() > docroot.size() ? pagedir.substr(docroot.size()) : "");
            if (quotedvalue(directive, " file=", value)) {
                value = nativepath(value);
                path = beneath(pagedir, value);
                urlpath = pageurl + "/" + value;
            } else if (quotedvalue(directive, " virtual=", value)) {
                value = nativepath(value);
                path = value[0] == '/' ? beneath(docroot, value.substr(1)) : beneath(pagedir, value);
                urlpath = value[0] == '/' ? docrooturl + value : pageurl + "/" + value;
            }
            if (!path.empty() && !openwithoutcredentials(urlpath)) {
                if (config->VERBOSE > 1)
                    debuglog(refstring(("SSI include refused: " + urlpath).c_str()));
                // Clearing the path drops only this include; the rest of the line is still
                // processed.
                path.clear();
            }
            if (!path.empty() && !ssifile(out, path, depth + 1))
                return false;
        }
        if (out.size() > maxssipage)
            return false;
        // An unclosed directive has taken the rest of the line, so nothing is left to copy.
        if (close == std::string::npos)
            return true;
        pos = close + 3;
    }
}

// Runs a program and returns its output as a string. With cgimode 0 that is the output from its
// first byte; otherwise the head lines are thrown away and only what follows the blank line is
// kept.
std::string httpsession::ssiexec(const std::string& path, int cgimode)
{
    std::string program, directory;
    std::vector<std::string> argv;
    if (!cgicommand(path, program, directory, argv))
        return "Can't execute, no extension!";
    std::vector<std::string> env = cgienvironment(program);
    spawnoptions options;
    options.directory = directory;
    options.environment = &env;
    std::string collected;
    bool inhead = cgimode != 0;
    // Lives outside the callback because a head line may be split between two chunks.
    std::string headline;
    auto output = [&](const char* data, size_t length) -> bool {
        activitytime = now();
        for (size_t i = 0; i < length && inhead; i++) {
            char c = data[i];
            if (c == '\r')
                continue;
            if (c != '\n') {
                headline += c;
                continue;
            }
            // For a 23-character head line, CR LF, CR LF and "Hi", the second line feed is at 26
            // with `headline` empty; data moves on by 27 and "Hi" remains.
            if (headline.size() <= 1) {
                inhead = false;
                data += i + 1;
                length -= i + 1;
                i = 0;
                break;
            }
            headline.clear();
        }
        if (!inhead)
            collected.append(data, length);
        // The second limit bounds a head line that goes on without a line feed, which `collected`
        // would not notice.
        return collected.size() <= maxssipage && headline.size() <= 65536;
    };
    // Cleared before the run is marked: in the other order a cancel meant for this run could be
    // wiped out.
    gatewaycancel.store(0);
    gatewayrunning.store(1);
    activitytime = now();
    runresult r = runstream(
        argv, options, [this](char* buffer, size_t count) { return cgibody(buffer, count); }, output,
        &gatewaycancel, true);
    gatewayrunning.store(0);
    if (!r.started) {
        std::string command;
        for (const std::string& a : argv)
            command += (command.empty() ? "" : " ") + a;
        debuglog(refstring(("CreateProcess(\"" + command + "\") failed: " + std::to_string(errno)).c_str()));
        return "";
    }
    // Output cut short by the limit is already longer than maxssipage, so the size check in ssi
    // then fails the whole page.
    return collected;
}
