// refstring: the one string type of the system. A handle to a shared,
// reference-counted character buffer; copies share it, changes build a new one.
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

    refstring replacechar(char from, char to) const;
    refstring replace(const char* from, const char* to) const;

    refstring& padto(unsigned n, char fill);
    refstring& trimright(char c);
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

std::ostream& operator<<(std::ostream& os, const refstring& s);
std::istream& operator>>(std::istream& is, refstring& s);
