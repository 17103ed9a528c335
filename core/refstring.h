// refstring: the one string type of the system. A handle to a shared,
// reference-counted character buffer; copies share it, changes build a new one
// (copy on write), except upper and lower, which un-share and then change in
// place. Buffers are sized exactly: every growth allocates anew.
//
// The empty string has two forms: the null representation (default
// constructor, and after destruction) and a representation of length 0 (from
// "", a null C string, or any operation whose result is empty). Every reader
// treats both alike; == and equals do not: the null form equals nothing but
// itself. A null C-string argument always stands for "". Text is bytes; case
// and white space follow the C library in the "C" locale.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>

class refstring {
public:
    refstring() : rep(nullptr) {}
    refstring(const char* s);
    refstring(const char* buf, unsigned len);
    refstring(char c);
    refstring(const refstring& other);
    refstring(refstring&& other) noexcept : rep(other.rep) { other.rep = nullptr; }
    ~refstring();

    refstring& operator=(char c);
    refstring& operator=(const char* s);
    refstring& operator=(const refstring& other);
    refstring& operator=(refstring&& other) noexcept;
    refstring& operator+=(const refstring& other);
    refstring& operator+=(char c);
    refstring& operator+=(const char* s);

    // A new string: the text up to its first zero byte with every `from` turned into `to`.
    refstring replacechar(char from, char to) const;
    // A new string with every occurrence of `from` replaced by `to`, left to
    // right without overlaps. Shares the receiver when it is empty, `from` or
    // `to` is null, or `from` is "".
    refstring replace(const char* from, const char* to) const;

    // Pads with `fill` up to length n; unchanged (and still shared) when already that long.
    refstring& padto(unsigned n, char fill);
    // Drops every trailing c; always builds a new representation.
    refstring& trimright(char c);
    // Un-share, then map every byte up to the first zero through toupper/tolower.
    refstring& upper();
    refstring& lower();

    unsigned length() const { return rep ? rep->length : 0; }
    bool isempty() const { return rep == nullptr || rep->length == 0; }
    const char* c_str() const { return rep ? rep->chars : ""; }
    // The caller keeps i within the length; never called on the null form.
    char* at(unsigned i) const { return rep->chars + i; }
    bool equals(const char* s) const;
    bool isnull() const { return rep == nullptr; }

    friend bool operator==(const refstring& a, const refstring& b);

protected:
    // Counted atomically: a missed lock around a shared table must not corrupt the heap.
    struct representation {
        std::atomic<uint32_t> count;
        uint32_t length;
        char* chars;
    };
    static representation* makerep(const char* text, unsigned len, unsigned capacity);
    static void release(representation* r);
    void adopt(representation* r);

    representation* rep;

    friend class substring;
};

// Constructor form: `count` bytes of `src` from `pos`, both clamped.
class substring : public refstring {
public:
    substring(const refstring& src, unsigned pos, unsigned count);
};

refstring operator+(const refstring& a, char b);
refstring operator+(const refstring& a, const char* b);
refstring operator+(const refstring& a, const refstring& b);
refstring operator+(char a, const refstring& b);
refstring operator+(const char* a, const refstring& b);

// Writes exactly length() bytes, zero bytes included.
std::ostream& operator<<(std::ostream& os, const refstring& s);
// Reads one word: skips leading white space, then takes characters up to the
// end of input or a white-space character, which is consumed and dropped.
// Sets the fail bit when no character was collected and the end-of-file bit
// when the input ended the word. When the stream's input prefix fails (it was
// already failed or at its end, or only white space was left) the fail bit is
// set and the target is left unchanged; otherwise the target receives the
// collected word (length 0 when none).
std::istream& operator>>(std::istream& is, refstring& s);
