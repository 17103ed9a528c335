#include "core/dnsresolver.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "platform/resolvconf.h"

namespace {

// Shared by every resolver of the process; equal ids on different
// connections do no harm, so it needs no lock beyond being atomic.
std::atomic<uint16_t> querycounter{0};

constexpr int querybuffersize = 512;
// Pointer hops allowed while reading one name: a chain longer than any real
// name could need is a loop.
constexpr int maxpointerhops = 64;

// The wire form of `domain` (length-prefixed labels and a zero byte). A
// single final dot is allowed. False for an empty domain, an empty label or
// one above 63 bytes, or a name above 255 bytes.
bool encodename(const refstring& domain, unsigned char* out, size_t& length)
{
    std::string name(domain.c_str(), domain.length());
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    if (name.empty())
        return false;
    length = 0;
    size_t start = 0;
    for (;;) {
        size_t dot = name.find('.', start);
        size_t end = dot == std::string::npos ? name.size() : dot;
        size_t labellength = end - start;
        if (labellength == 0 || labellength > 63 || length + 1 + labellength + 1 > 255)
            return false;
        out[length++] = static_cast<unsigned char>(labellength);
        memcpy(out + length, name.data() + start, labellength);
        length += labellength;
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    out[length++] = 0;
    return true;
}

uint16_t get16(const std::vector<unsigned char>& m, size_t at)
{
    return static_cast<uint16_t>((m[at] << 8) | m[at + 1]);
}

uint32_t get32(const std::vector<unsigned char>& m, size_t at)
{
    return (static_cast<uint32_t>(m[at]) << 24) | (static_cast<uint32_t>(m[at + 1]) << 16) |
           (static_cast<uint32_t>(m[at + 2]) << 8) | m[at + 3];
}

// Steps over a name at `pos`: labels up to a zero byte, or up to a
// compression pointer (two bytes), which ends it. False when it runs off the
// message or uses a reserved label type.
bool skipname(const std::vector<unsigned char>& m, size_t& pos)
{
    for (;;) {
        if (pos >= m.size())
            return false;
        unsigned char len = m[pos];
        if (len == 0) {
            pos++;
            return true;
        }
        if (len >= 192) {
            if (pos + 2 > m.size())
                return false;
            pos += 2;
            return true;
        }
        if (len > 63 || pos + 1 + len > m.size())
            return false;
        pos += 1 + len;
    }
}

// Appends the labels of the name at `pos`, each with a '.', to `text`
// (at most `capacity` - 1 characters and a 0 byte), following compression
// pointers. `end` gets the offset after the name where it was first met.
// Calls `onlabel` after each label appended. False when the name leaves the
// message, loops, or does not fit.
template <typename F>
bool readname(const std::vector<unsigned char>& m, size_t pos, char* text, size_t capacity, size_t& end,
              F onlabel)
{
    size_t used = strlen(text);
    bool jumped = false;
    int hops = 0;
    for (;;) {
        if (pos >= m.size())
            return false;
        unsigned char len = m[pos];
        if (len == 0) {
            if (!jumped)
                end = pos + 1;
            return true;
        }
        if (len >= 192) {
            if (pos + 2 > m.size() || ++hops > maxpointerhops)
                return false;
            if (!jumped)
                end = pos + 2;
            jumped = true;
            pos = static_cast<size_t>(((len & 63) << 8) | m[pos + 1]);
            continue;
        }
        if (len > 63 || pos + 1 + len > m.size() || used + len + 1 >= capacity)
            return false;
        memcpy(text + used, &m[pos + 1], len);
        used += len;
        text[used++] = '.';
        text[used] = 0;
        onlabel();
        pos += 1 + len;
    }
}

// Reads exactly `count` bytes; false when the connection ends or times out first.
bool readfully(netsocket& s, unsigned char* buffer, size_t count)
{
    size_t got = 0;
    while (got < count) {
        int r = s.read(reinterpret_cast<char*>(buffer) + got, static_cast<int>(count - got));
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

} // namespace

dnsresolver::dnsresolver() : clientsocket(0, '\n')
{
    namebuffer[0] = 0;
    result[0] = 0;
    // A name server that stops answering must not hold a delivery or a
    // session for ever.
    timeout = 30;
}

dnsresolver::~dnsresolver()
{
    if (connected)
        dnsresolver::disconnect();
}

int dnsresolver::disconnect()
{
    if (connected || handle != -1)
        close();
    return 1;
}

namespace {

// The question's name in wire form, and the name a reply must echo (without
// its final dot). False when it cannot be asked.
bool preparequestion(const refstring& domain, unsigned char (&qname)[256], size_t& qnamelength, std::string& wanted)
{
    if (!encodename(domain, qname, qnamelength) || 2 + 12 + qnamelength + 4 > querybuffersize)
        return false;
    wanted.assign(domain.c_str(), domain.length());
    if (!wanted.empty() && wanted.back() == '.')
        wanted.pop_back();
    return true;
}

// Sends one question of `type` and reads its reply into `m`. The reply must
// answer this very question: same id, a response, one question with our
// name, type and class. `answersat` gets the offset of the answer section.
// False, with the connection closed, when that fails.
bool askquestion(dnsresolver& r, const unsigned char* qname, size_t qnamelength, const std::string& wanted,
                 uint16_t type, std::vector<unsigned char>& m, size_t& answersat)
{
    uint16_t id = ++querycounter;
    unsigned char q[querybuffersize];
    size_t messagelength = 12 + qnamelength + 4;
    unsigned char header[14] = {
        static_cast<unsigned char>(messagelength >> 8), static_cast<unsigned char>(messagelength),
        static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    memcpy(q, header, sizeof header);
    memcpy(q + 14, qname, qnamelength);
    size_t at = 14 + qnamelength;
    q[at++] = static_cast<unsigned char>(type >> 8);
    q[at++] = static_cast<unsigned char>(type);
    q[at++] = 0;
    q[at++] = 1;
    unsigned char prefix[2];
    bool ok = r.write(reinterpret_cast<const char*>(q), static_cast<int>(at)) == static_cast<int>(at) &&
              readfully(r, prefix, 2);
    if (ok) {
        m.assign(static_cast<size_t>((prefix[0] << 8) | prefix[1]), 0);
        ok = m.size() >= 12 && readfully(r, m.data(), m.size());
    }
    char questionname[256] = "";
    ok = ok && get16(m, 0) == id && (get16(m, 2) & 0x8000) && get16(m, 4) == 1 &&
         readname(m, 12, questionname, sizeof questionname, answersat, [] {}) && answersat + 4 <= m.size();
    if (ok) {
        size_t n = strlen(questionname);
        if (n > 0)
            questionname[n - 1] = 0;
        ok = strcasecmp(questionname, wanted.c_str()) == 0 && get16(m, answersat) == type &&
             get16(m, answersat + 2) == 1;
        answersat += 4;
    }
    if (!ok)
        r.disconnect();
    return ok;
}

} // namespace

namespace {

// A reply code other than "no error" and "no such name".
bool serverfailed(uint16_t replyflags)
{
    int code = replyflags & 15;
    return code != 0 && code != 3;
}

// The shared start of queryallmx and queryrecords: 1 with the answer in `m`
// (`pos` after the question), 0 for a name that cannot be asked or an error
// reply (servfail set for a failing server), -1 when not connected or the
// exchange failed.
int askrecords(dnsresolver& r, const refstring& name, uint16_t type, std::vector<unsigned char>& m, size_t& pos)
{
    r.servfail = 0;
    if (!r.connected)
        return -1;
    unsigned char qname[256];
    size_t qnamelength = 0;
    std::string wanted;
    if (!preparequestion(name, qname, qnamelength, wanted))
        return 0;
    if (!askquestion(r, qname, qnamelength, wanted, type, m, pos))
        return -1;
    if ((get16(m, 2) & 15) != 0) {
        r.servfail = serverfailed(get16(m, 2)) ? 1 : 0;
        return 0;
    }
    return 1;
}

} // namespace

const char* dnsresolver::query(const refstring& domain, int32_t& floor, uint32_t& ttl)
{
    namebuffer[0] = 0;
    result[0] = 0;
    servfail = 0;
    if (!connected)
        return nullptr;

    unsigned char qname[256];
    size_t qnamelength = 0;
    std::string wanted;
    if (!preparequestion(domain, qname, qnamelength, wanted))
        return nullptr;

    static const uint16_t types[] = {typemx, typeaaaa, typea, typeany};
    for (uint16_t type : types) {
        std::vector<unsigned char> m;
        size_t pos = 0;
        if (!askquestion(*this, qname, qnamelength, wanted, type, m, pos))
            return nullptr;
        uint16_t replyflags = get16(m, 2);
        int answers = get16(m, 6);
        if (serverfailed(replyflags))
            servfail = 1;
        if ((replyflags & 15) != 0 || answers == 0) {
            if (type == typeany)
                return nullptr;
            continue;
        }

        int32_t best = 65535;
        bool mxseen = false;
        bool address = false;
        for (int i = 0; i < answers; i++) {
            if (!skipname(m, pos) || pos + 10 > m.size()) {
                disconnect();
                return nullptr;
            }
            uint16_t rtype = get16(m, pos);
            ttl = get32(m, pos + 4);
            size_t datalength = get16(m, pos + 8);
            size_t data = pos + 10;
            if (data + datalength > m.size()) {
                disconnect();
                return nullptr;
            }
            if (rtype == typemx) {
                if (datalength < 3) {
                    disconnect();
                    return nullptr;
                }
                int32_t preference = get16(m, data);
                bool qualifies = floor < preference && preference < best;
                namebuffer[0] = 0;
                size_t end = 0;
                bool ok = readname(m, data + 2, namebuffer, sizeof namebuffer, end, [&] {
                    if (qualifies) {
                        memcpy(result, namebuffer, sizeof result);
                        result[sizeof result - 1] = 0;
                    }
                });
                if (!ok) {
                    disconnect();
                    return nullptr;
                }
                if (qualifies)
                    best = preference;
                namebuffer[0] = 0;
                mxseen = true;
            } else if (rtype == typea && !mxseen) {
                if (datalength != 4) {
                    disconnect();
                    return nullptr;
                }
                snprintf(result, sizeof result, "%u.%u.%u.%u", m[data], m[data + 1], m[data + 2], m[data + 3]);
                address = true;
            }
            pos = data + datalength;
        }

        if (mxseen || address || type == typeany) {
            floor = best;
            size_t n = strlen(result);
            if (mxseen && n > 0 && result[n - 1] == '.')
                result[n - 1] = 0;
            return result[0] ? result : nullptr;
        }
    }
    return nullptr;
}

int dnsresolver::queryallmx(const refstring& domain, std::vector<std::pair<uint16_t, refstring>>& out,
                            uint32_t& ttl)
{
    out.clear();
    std::vector<unsigned char> m;
    size_t pos = 0;
    if (int asked = askrecords(*this, domain, typemx, m, pos); asked < 1)
        return asked;
    int answers = get16(m, 6);
    uint32_t smallest = UINT32_MAX;
    for (int i = 0; i < answers; i++) {
        if (!skipname(m, pos) || pos + 10 > m.size()) {
            disconnect();
            out.clear();
            return -1;
        }
        uint16_t rtype = get16(m, pos);
        uint32_t recordttl = get32(m, pos + 4);
        size_t datalength = get16(m, pos + 8);
        size_t data = pos + 10;
        if (data + datalength > m.size() || (rtype == typemx && datalength < 3)) {
            disconnect();
            out.clear();
            return -1;
        }
        if (rtype == typemx) {
            char name[256] = "";
            size_t end = 0;
            if (!readname(m, data + 2, name, sizeof name, end, [] {})) {
                disconnect();
                out.clear();
                return -1;
            }
            size_t n = strlen(name);
            if (n > 0)
                name[n - 1] = 0;
            out.emplace_back(get16(m, data), refstring(name));
            smallest = std::min(smallest, recordttl);
        }
        pos = data + datalength;
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (!out.empty())
        ttl = smallest;
    return static_cast<int>(out.size());
}

int dnsresolver::queryrecords(const refstring& name, uint16_t type, std::vector<refstring>& out)
{
    out.clear();
    std::vector<unsigned char> m;
    size_t pos = 0;
    if (int asked = askrecords(*this, name, type, m, pos); asked < 1)
        return asked;
    int answers = get16(m, 6);
    for (int i = 0; i < answers; i++) {
        bool ok = skipname(m, pos) && pos + 10 <= m.size();
        uint16_t rtype = ok ? get16(m, pos) : 0;
        size_t datalength = ok ? get16(m, pos + 8) : 0;
        size_t data = pos + 10;
        ok = ok && data + datalength <= m.size() && (rtype != typea || datalength == 4);
        char text[256] = "";
        size_t end = 0;
        if (ok && rtype == type && type == typea)
            snprintf(text, sizeof text, "%u.%u.%u.%u", m[data], m[data + 1], m[data + 2], m[data + 3]);
        else if (ok && rtype == type && type == typeptr) {
            ok = readname(m, data, text, sizeof text, end, [] {});
            size_t n = strlen(text);
            if (n > 0)
                text[n - 1] = 0;
        }
        if (!ok) {
            disconnect();
            out.clear();
            return -1;
        }
        if (text[0])
            out.emplace_back(text);
        pos = data + datalength;
    }
    return static_cast<int>(out.size());
}

void getsystemnameservers(refstring& primary, refstring& alternate)
{
    std::string first, second;
    if (!systemnameservers(first, second))
        return;
    primary = refstring(first.c_str());
    alternate = refstring(second.c_str());
}
