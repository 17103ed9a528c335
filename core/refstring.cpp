/*
 * Builds strings as counted representations: makerep makes one with a single reference, adopt
 * swaps it in and drops the old one, and release frees it with the last reference. Operations that
 * change text mostly build the new representation first and adopt it last, so an argument may
 * point into the string's own buffer. The stream reader collects a word apart and assigns it at
 * the end.
 */
#include "core/refstring.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <ostream>
#include <string>

// The caller owns the single reference. Capacity must be at least len; a caller that asks for more
// fills the rest itself, then sets the length and the closing zero.
refstring::representation* refstring::makerep(const char* text, unsigned len, unsigned capacity)
{
    auto* r = new representation;
    r->count.store(1, std::memory_order_relaxed);
    r->length = len;
    r->chars = new char[capacity + 1];
    if (len && text)
        std::memcpy(r->chars, text, len);
    r->chars[len] = 0;
    return r;
}

void refstring::release(representation* r)
{
    // fetch_sub answers the count before the drop, so 1 means this was the last holder.
    // Acquire-release order makes the other holders' earlier use of the buffer complete before it
    // is deleted.
    if (r && r->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete[] r->chars;
        delete r;
    }
}

// Takes over the caller's reference without raising the count, so a shared representation must be
// counted up before the call.
void refstring::adopt(representation* r)
{
    representation* old = rep;
    rep = r;
    release(old);
}

refstring::refstring(const char* s)
{
    if (!s)
        s = "";
    unsigned len = static_cast<unsigned>(std::strlen(s));
    rep = makerep(s, len, len);
}

refstring::refstring(const char* buf, unsigned len)
{
    if (!buf)
        len = 0;
    rep = makerep(buf, len, len);
}

refstring::refstring(char c)
{
    rep = makerep(&c, 1, 1);
}

refstring::refstring(const refstring& other) : rep(other.rep)
{
    // Relaxed is enough here, since `other` already keeps the representation alive.
    if (rep)
        rep->count.fetch_add(1, std::memory_order_relaxed);
}

refstring::~refstring()
{
    release(rep);
    rep = nullptr;
}

refstring& refstring::operator=(char c)
{
    adopt(makerep(&c, 1, 1));
    return *this;
}

refstring& refstring::operator=(const char* s)
{
    if (!s)
        s = "";
    unsigned len = static_cast<unsigned>(std::strlen(s));
    // The text is copied before adopt releases the old buffer, so s may point into this very
    // string.
    adopt(makerep(s, len, len));
    return *this;
}

refstring& refstring::operator=(const refstring& other)
{
    if (rep == other.rep)
        return *this;
    if (other.rep)
        other.rep->count.fetch_add(1, std::memory_order_relaxed);
    adopt(other.rep);
    return *this;
}

refstring& refstring::operator=(refstring&& other) noexcept
{
    if (this != &other) {
        // The reference moves over with the pointer, so no count changes; `other` is left in the
        // null form.
        release(rep);
        rep = other.rep;
        other.rep = nullptr;
    }
    return *this;
}

refstring& refstring::operator+=(const refstring& other)
{
    unsigned oldlen = length();
    unsigned addlen = other.length();
    // For "ab" += "cde" the buffer has room for 5: "ab" is copied here, "cde" goes in at offset 2,
    // and the closing zero at 5.
    representation* r = makerep(c_str(), oldlen, oldlen + addlen);
    // Copy the added text before letting go of the old one: `other` may be *this.
    if (addlen)
        std::memcpy(r->chars + oldlen, other.c_str(), addlen);
    r->length = oldlen + addlen;
    r->chars[r->length] = 0;
    adopt(r);
    return *this;
}

refstring& refstring::operator+=(char c)
{
    return *this += refstring(c);
}

refstring& refstring::operator+=(const char* s)
{
    return *this += refstring(s);
}

refstring refstring::replacechar(char from, char to) const
{
    const char* s = c_str();
    unsigned len = static_cast<unsigned>(std::strlen(s));
    refstring out(s, len);
    // The fresh copy has one holder, so changing it in place shows in no other string.
    for (unsigned i = 0; i < len; i++)
        if (out.rep->chars[i] == from)
            out.rep->chars[i] = to;
    return out;
}

refstring refstring::replace(const char* from, const char* to) const
{
    // An empty `from` would match at every position without moving on, and the loop below would
    // never end.
    if (isempty() || !from || !to || !*from)
        return *this;
    std::string out;
    const char* s = c_str();
    size_t fromlen = std::strlen(from);
    const char* hit;
    // The search goes on behind each match in the source, so inserted text is never searched:
    // "aaa" with "aa" turned into "b" gives "ba".
    while ((hit = std::strstr(s, from)) != nullptr) {
        out.append(s, hit - s);
        out.append(to);
        s = hit + fromlen;
    }
    out.append(s);
    return refstring(out.data(), static_cast<unsigned>(out.size()));
}

refstring& refstring::padto(unsigned n, char fill)
{
    unsigned len = length();
    if (len >= n)
        return *this;
    // Padding "ab" to 5 with '.' allocates for 5, copies 2 and fills 3, giving "ab...".
    representation* r = makerep(c_str(), len, n);
    std::memset(r->chars + len, fill, n - len);
    r->length = n;
    r->chars[n] = 0;
    adopt(r);
    return *this;
}

refstring& refstring::trimright(char c)
{
    unsigned len = length();
    const char* s = c_str();
    while (len > 0 && s[len - 1] == c)
        len--;
    // s still points into the old buffer, which adopt releases only after the copy is made.
    adopt(makerep(s, len, len));
    return *this;
}

static void mapcase(char* p, int (*fn)(int))
{
    // The cast to unsigned char matters: the C case functions are undefined for negative values
    // other than EOF, which bytes above 127 could give.
    for (; *p; p++)
        *p = static_cast<char>(fn(static_cast<unsigned char>(*p)));
}

refstring& refstring::upper()
{
    if (isempty())
        return *this;
    // A count above 1 means other strings share this buffer; they must keep their text, so this
    // one moves to its own copy first.
    if (rep->count.load(std::memory_order_acquire) > 1)
        adopt(makerep(rep->chars, rep->length, rep->length));
    mapcase(rep->chars, ::toupper);
    return *this;
}

refstring& refstring::lower()
{
    if (isempty())
        return *this;
    if (rep->count.load(std::memory_order_acquire) > 1)
        adopt(makerep(rep->chars, rep->length, rep->length));
    mapcase(rep->chars, ::tolower);
    return *this;
}

bool refstring::equals(const char* s) const
{
    return rep != nullptr && std::strcmp(rep->chars, s ? s : "") == 0;
}

bool operator==(const refstring& a, const refstring& b)
{
    // Covers two null forms as well as copies that share one buffer.
    if (a.rep == b.rep)
        return true;
    if (!a.rep || !b.rep)
        return false;
    return a.rep->length == b.rep->length && std::strcmp(a.rep->chars, b.rep->chars) == 0;
}

substring::substring(const refstring& src, unsigned pos, unsigned count)
{
    unsigned len = src.length();
    if (pos > len)
        pos = len;
    // Compared by subtraction, so a huge count cannot wrap around. Position 3 and count 10 of
    // "hello" leave 2 bytes, "lo".
    if (count > len - pos)
        count = len - pos;
    rep = makerep(src.c_str() + pos, count, count);
}

refstring operator+(const refstring& a, char b)
{
    // The copy only shares a's buffer; += then builds a new one, so `a` keeps its text.
    refstring r(a);
    r += b;
    return r;
}

refstring operator+(const refstring& a, const char* b)
{
    refstring r(a);
    r += b;
    return r;
}

refstring operator+(const refstring& a, const refstring& b)
{
    refstring r(a);
    r += b;
    return r;
}

refstring operator+(char a, const refstring& b)
{
    refstring r(a);
    r += b;
    return r;
}

refstring operator+(const char* a, const refstring& b)
{
    refstring r(a);
    r += b;
    return r;
}

std::ostream& operator<<(std::ostream& os, const refstring& s)
{
    if (s.length())
        os.write(s.c_str(), s.length());
    return os;
}

std::istream& operator>>(std::istream& is, refstring& s)
{
    // The sentry skips leading blanks only when skipws is set; otherwise the loop below does it.
    std::istream::sentry prefix(is, (is.flags() & std::ios::skipws) == 0);
    if (!prefix) {
        is.setstate(std::ios::failbit);
        return is;
    }
    if (!(is.flags() & std::ios::skipws)) {
        std::streambuf* sb = is.rdbuf();
        int c;
        // Peeks before it consumes, so the first character of the word stays in the buffer for the
        // reading loop.
        while ((c = sb->sgetc()) != EOF && std::isspace(c))
            sb->sbumpc();
        if (!is.good() && (is.rdstate() & (std::ios::failbit | std::ios::badbit))) {
            is.setstate(std::ios::failbit);
            return is;
        }
    }
    std::string word;
    word.reserve(256);
    std::streambuf* sb = is.rdbuf();
    bool ateof = false;
    for (;;) {
        int c = sb->sbumpc();
        if (c == EOF) {
            ateof = true;
            break;
        }
        if (std::isspace(c))
            break; // the ending blank is consumed
        word.push_back(static_cast<char>(c));
    }
    std::ios::iostate st = std::ios::goodbit;
    if (word.empty())
        st |= std::ios::failbit;
    // A word ended by the end of input sets only the end bit, so that last read still counts as a
    // success.
    if (ateof)
        st |= std::ios::eofbit;
    // If the stream is set to throw on these bits, this call throws and the target keeps its old
    // text.
    if (st)
        is.setstate(st);
    s = refstring(word.data(), static_cast<unsigned>(word.size()));
    return is;
}
