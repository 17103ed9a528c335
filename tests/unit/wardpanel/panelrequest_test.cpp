#include <gtest/gtest.h>

#include "core/urlcodec.h"
#include "wardpanel/panelrequest.h"

namespace {

panelrequest parsed(const char* body, const char* query)
{
    panelrequest r;
    parserequest(r, body, query != nullptr, query ? query : "");
    return r;
}

TEST(panelrequest, pageselection)
{
    struct row {
        const char* body;
        const char* query;
        pagetype page;
        bool selected;
        bool home;
    } rows[] = {
        {"type=ListUser", nullptr, page_listuser, true, false},      // body: any letter case
        {"", "type=ListUser", page_listuser, false, false},          // query: exactly
        {"", "type=listqueue&refresh=30", page_listqueue, true, false},
        {"type=listqueue", nullptr, page_listqueue, false, false},   // the queue only by query
        {"", "type=listgrab&type=listuser", page_listuser, true, false},
        {"", "xtype=listuser", page_listuser, false, false},         // whole names only
        {"type=nosuchpage", nullptr, page_listuser, false, false},
        {"", nullptr, page_none, false, true},                        // nothing asked: the home page
        {"type=none", nullptr, page_none, true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.body) + " ? " + (r.query ? r.query : "(none)"));
        panelrequest p = parsed(r.body, r.query);
        EXPECT_EQ(p.has(r.page), r.selected);
        EXPECT_EQ(p.home, r.home);
    }
}

TEST(panelrequest, fieldsofbodyandquery)
{
    // Body values are decoded, query values are used as they come.
    panelrequest r = parsed("name=a%2Bb+c&services=POP&services=IMAP&enabled=-3&level=x", nullptr);
    EXPECT_EQ(r.name, "a+b c");
    EXPECT_EQ(r.services, "POPIMAP");
    EXPECT_EQ(r.enabled, -3);
    EXPECT_EQ(r.level, 0);
    r = parsed("", "name=a%2Bb+c");
    EXPECT_EQ(r.name, "a%2Bb+c");

    // username and name never mix, in either order.
    for (const char* q : {"username=b&name=a", "name=a&username=b"}) {
        r = parsed("", q);
        EXPECT_EQ(r.name, "a") << q;
        EXPECT_EQ(r.fullname, "b") << q;
    }
    // "account" wins over "userid" in the query; the query wins over the body.
    r = parsed("userid=body", "account=acc&userid=uid");
    EXPECT_EQ(r.account, "acc");
    r = parsed("userid=body&account=second", nullptr);
    EXPECT_EQ(r.account, "second");

    // Refresh: the leading number, or the bare word.
    EXPECT_EQ(parsed("", "type=listqueue&refresh=30").refresh, 30);
    EXPECT_EQ(parsed("", "refresh=yes").refresh, 0);
    EXPECT_EQ(parsed("", "type=listqueue&refresh").refresh, 1);
    EXPECT_EQ(parsed("refresh=whatever", nullptr).refresh, 1);

    // A query value is cut to 255 characters.
    EXPECT_EQ(parsed("", ("search=" + std::string(300, 's')).c_str()).search.size(), 255u);
    // A value ends at white space; a body value may be long.
    EXPECT_EQ(parsed("value=a b", nullptr).value, "a");
    EXPECT_EQ(parsed(("value=" + std::string(5000, 'v')).c_str(), nullptr).value.size(), 5000u);
    // A type far into a long body still counts.
    EXPECT_TRUE(parsed(("x=" + std::string(3000, 'x') + "&type=listuser").c_str(), nullptr).has(page_listuser));
}

TEST(panelrequest, urldecode)
{
    struct row {
        const char* in;
        const char* out;
    } rows[] = {
        {"a%2Bb+c", "a+b c"}, {"%41%42", "AB"}, {"%4", "%4"}, {"%", "%"}, {"%zz", "%zz"}, {"100%", "100%"},
        {"%0D%0A", "\r\n"},
    };
    for (const row& r : rows)
        EXPECT_EQ(urldecode(std::string_view(r.in)), r.out) << r.in;
}

} // namespace
