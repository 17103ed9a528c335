// Form input of a script page: query strings, URL-encoded bodies and
// multipart uploads become form fields ($f). Uploaded files go to new files
// of their own; a client's file name never becomes a path.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/urlcodec.h"
#include "script/scriptengine.h"

namespace {

// Hands over the length, so a zero byte inside form data does not end the value.
refstring rs(const std::string& s)
{
    return refstring(s.data(), static_cast<unsigned>(s.size()));
}

// The value of a parameter (name="value" or name=value) in a header line.
std::string parameter(const std::string& line, const char* name)
{
    std::string key = std::string(name) + "=";
    size_t at = 0;
    // A hit counts only at the start of the line or behind a blank, tab or ';'. Otherwise looking
    // for "name" would stop inside "filename=", where the character before the hit is an 'e'. The
    // comparison is case-sensitive.
    while ((at = line.find(key, at)) != std::string::npos) {
        if (at == 0 || line[at - 1] == ' ' || line[at - 1] == ';' || line[at - 1] == '\t')
            break;
        at += key.size();
    }
    if (at == std::string::npos)
        return "";
    at += key.size();
    // A quoted value runs to the next quote and may hold blanks and ';'. If the closing quote is
    // absent, the rest of the line is taken. A backslash has no special meaning here.
    if (at < line.size() && line[at] == '"') {
        size_t end = line.find('"', at + 1);
        return line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    }
    size_t end = line.find_first_of("; \t", at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Stores one uploaded file under root/form-uploads: answers its path
// relative to the root, "" when it could not be written whole.
std::string storeupload(const std::string& root, const std::string& clientname, const char* data, size_t length)
{
    // The result of mkdir is not checked because the directory usually exists already; a real
    // failure shows up when the file below cannot be opened.
    std::string dir = (root.empty() ? std::string(".") : root) + "/form-uploads";
    ::mkdir(dir.c_str(), 0700);
    // Only the last part of the client's name, in harmless characters.
    std::string base = clientname.substr(clientname.find_last_of("/\\") == std::string::npos
                                             ? 0
                                             : clientname.find_last_of("/\\") + 1);
    // Only letters, digits, '.', '-' and '_' survive, then leading dots go and the length is
    // capped at 64. "C:\tmp\..my file.txt" becomes "..my file.txt", "..myfile.txt" and at last
    // "myfile.txt". An empty result is allowed: the stored name then has only its two numbers.
    std::string safe;
    for (char c : base)
        if (isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')
            safe += c;
    while (!safe.empty() && safe[0] == '.')
        safe.erase(0, 1);
    if (safe.size() > 64)
        safe.resize(64);
    // The process id keeps processes apart and the counter, shared by all threads, keeps uploads
    // within one process apart. Files of an earlier process with the same id can still be there;
    // EEXIST then moves on to the next number, for at most 100 tries.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string name = std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) +
                           (safe.empty() ? "" : "-" + safe);
        std::string full = dir + "/" + name;
        // O_EXCL makes the open fail if the name exists, even as a symbolic link, so an earlier
        // upload is never overwritten.
        int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return "";
        }
        size_t done = 0;
        while (done < length) {
            ssize_t n = ::write(fd, data + done, length - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        bool ok = done == length && ::close(fd) == 0;
        // A partly written file is removed, so a path handed back stands for a complete upload.
        if (!ok) {
            ::unlink(full.c_str());
            return "";
        }
        // The form field gets this relative path, such as "form-uploads/4711-0-a.txt", not the
        // place on disk.
        return "form-uploads/" + name;
    }
    return "";
}

} // namespace

// Cuts at '=' and '&' first and decodes each piece afterwards, so an encoded %26 or %3D stays part
// of its value: "a=1&b=x%3Dy" sets a to "1" and b to "x=y". A piece without '=' becomes a name
// with an empty value.
void scriptengine::splitform(const char* text, size_t length)
{
    std::string name, value;
    std::string* target = &name;
    auto keep = [&]() {
        setform(urldecode(rs(name)), urldecode(rs(value)));
        name.clear();
        value.clear();
        target = &name;
    };
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        if (c == '=') {
            target = &value;
            value.clear();
        } else if (c == '&') {
            keep();
        } else {
            *target += c;
        }
    }
    // The last pair has no '&' behind it and is stored here. Empty text also gets here and passes
    // an empty name to setform.
    keep();
}

int scriptengine::parseform(uint32_t contentlength, int post, int, const refstring& query,
                            const refstring& mediatype, const std::string& body, const std::string& boundary)
{
    requesttext = mediatype;
    bodylength = contentlength;
    bodytext = body;
    noload = 1;
    // Only a posted multipart body is taken apart here. Any other body stays in bodytext for
    // readrequest, which must therefore be called after this method.
    if (post && strcasecmp(mediatype.c_str(), "multipart/form-data") == 0) {
        std::string delimiter = "--" + boundary;
        // An empty boundary would leave "--" as the delimiter, which could match anywhere in the
        // data, so no part is read then.
        size_t at = boundary.empty() ? std::string::npos : body.find(delimiter);
        while (at != std::string::npos) {
            at += delimiter.size();
            // A delimiter followed directly by "--" is the closing one.
            if (body.compare(at, 2, "--") == 0)
                break;
            size_t headstart = body.find("\r\n", at);
            if (headstart == std::string::npos)
                break;
            headstart += 2;
            size_t headend = body.find("\r\n\r\n", headstart);
            if (headend == std::string::npos)
                break;
            // The CR LF before a delimiter belongs to the delimiter and not to the data, so it is
            // part of the search. A part without a following delimiter is incomplete and dropped;
            // the parts before it stay set.
            size_t next = body.find("\r\n" + delimiter, headend + 4);
            if (next == std::string::npos)
                break;
            std::string head = body.substr(headstart, headend - headstart);
            std::string field, filename;
            bool isfile = false;
            size_t lineat = 0;
            while (lineat < head.size()) {
                size_t eol = head.find("\r\n", lineat);
                std::string line = head.substr(lineat, eol == std::string::npos ? std::string::npos : eol - lineat);
                if (strncasecmp(line.c_str(), "Content-Disposition:", 20) == 0) {
                    field = parameter(line, "name");
                    // The mere presence of the parameter marks a file part, even with an empty
                    // name.
                    isfile = line.find("filename=") != std::string::npos;
                    filename = parameter(line, "filename");
                }
                if (eol == std::string::npos)
                    break;
                lineat = eol + 2;
            }
            const char* data = body.data() + headend + 4;
            size_t length = next - (headend + 4);
            if (isfile) {
                // A form sent with no file chosen has an empty name and no data; nothing is stored
                // for it.
                if (!filename.empty() || length > 0) {
                    std::string stored = storeupload(rootdir.c_str(), filename, data, length);
                    if (!stored.empty()) {
                        setform("filename", rs(stored));
                        if (!field.empty())
                            setform(rs(field), rs(stored));
                    }
                }
            } else if (!field.empty()) {
                // Multipart values are not URL-encoded, so they are stored byte for byte, without
                // urldecode.
                setform(rs(field), refstring(data, static_cast<unsigned>(length)));
            }
            // Steps over the CR LF to the "--" of the delimiter, which the top of the loop then
            // skips.
            at = next + 2;
        }
        // The body is used up. Left in place, it would be split by readrequest as if it were
        // URL-encoded.
        bodylength = 0;
        bodytext.clear();
    }
    if (query.length() > 0)
        splitform(query.c_str(), query.length());
    return 1;
}

int scriptengine::readrequest(const refstring& username, const refstring& secret, const refstring& host)
{
    user = username;
    password = secret;
    realm = host;
    pagerequest = 1;
    // Nothing is left after a multipart request or one without a body; only the user data above is
    // then set.
    if (bodylength == 0 || bodytext.empty())
        return 1;
    splitform(bodytext.data(), bodytext.size());
    // Emptied so that a second call does not set the same fields again.
    bodylength = 0;
    bodytext.clear();
    return 1;
}
