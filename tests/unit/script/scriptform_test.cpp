// Form input of script pages: query strings and URL-encoded bodies become
// fields decoded once; multipart bodies give text fields and stored files
// whose names never come from the client's path.
#include <gtest/gtest.h>

#include <string>

#include "script/scriptengine.h"
#include "testsupport/scratchdir.h"

namespace {

// Each row gets a fresh engine, so a field left by one query cannot answer for the next.
TEST(scriptform, querystrings)
{
    // The rows fix how pairs are cut. "a=1=2" gives a the text after its last '=', a name without
    // '=' has an empty value, and "Name" is found as "name".
    struct row {
        const char* query;
        const char* name;
        const char* value;
    } rows[] = {
        {"a=1&b=x+y%21", "b", "x y!"},
        {"a=1&b=x+y%21", "a", "1"},
        {"a=1=2", "a", "2"},
        {"flag", "flag", ""},
        {"Name=Ann", "name", "Ann"},
        {"x=%2541", "x", "%41"}, // decoded once only
        {"a=1&", "", ""},
    };
    for (const row& r : rows) {
        scriptengine engine(nullptr, nullptr);
        engine.getform("sentinel"); // an unknown name answers ""
        // An unknown name also answers "", so the row "a=1&" would pass by accident. Giving the
        // empty name a value first means the row passes only if nothing of "unset" is left after
        // parsing.
        engine.setform("", "unset");
        engine.parseform(0, 0, 0, r.query, "", "", "");
        EXPECT_EQ(std::string(engine.getform(r.name).c_str()), r.value) << r.query << " " << r.name;
    }
}

TEST(scriptform, urlencodedbodyandnoload)
{
    scriptengine engine(nullptr, nullptr);
    // The body comes to 4 + 3000 + 9 = 3013 bytes; its length is passed separately as the first
    // argument of parseform.
    std::string body = "big=" + std::string(3000, 'x') + "&second=2";
    engine.parseform(static_cast<uint32_t>(body.size()), 1, 0, "q=1", "application/x-www-form-urlencoded", body, "");
    EXPECT_EQ(engine.noload, 1u);
    // The fields are read only after this call, so the test fixes the state after parseform and
    // readrequest together, not which of them parses the body. The query's q has to survive beside
    // the body's fields.
    engine.readrequest("ann", "pw", "example.test");
    EXPECT_EQ(engine.getform("big").length(), 3000u);
    EXPECT_EQ(std::string(engine.getform("second").c_str()), "2");
    EXPECT_EQ(std::string(engine.getform("q").c_str()), "1");
    EXPECT_EQ(std::string(engine.realm.c_str()), "example.test");
}

TEST(scriptform, multipart)
{
    std::string root = testsupport::makescratchdir("wdform");
    ASSERT_FALSE(root.empty());
    scriptengine engine(nullptr, nullptr);
    engine.setscript(root.c_str(), 0);
    std::string body = "--XyZ\r\n"
                       "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
                       "hello there\r\n"
                       "--XyZ\r\n"
                       "Content-Disposition: form-data; name=\"att\"; filename=\"../../etc/pass wd\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n";
    // The explicit length 7 keeps the two zero bytes; from a plain literal the string would end
    // after "a\r\nb". The inner line break checks that file content is cut at the boundary and not
    // at a line end.
    body += std::string("a\r\nb\0\0c", 7);
    body += "\r\n--XyZ--\r\n";
    engine.parseform(static_cast<uint32_t>(body.size()), 1, 0, "q=2", "multipart/form-data", body, "XyZ");
    engine.readrequest("", "", "");
    EXPECT_EQ(std::string(engine.getform("note").c_str()), "hello there");
    EXPECT_EQ(std::string(engine.getform("q").c_str()), "2");
    std::string stored = engine.getform("filename").c_str();
    EXPECT_EQ(stored, std::string(engine.getform("att").c_str()));
    // The later checks rely on this prefix. It is 13 characters long, so the search for '/' from
    // position 13 looks only at the generated name.
    ASSERT_EQ(stored.rfind("form-uploads/", 0), 0u) << stored;
    EXPECT_EQ(stored.find(".."), std::string::npos);
    EXPECT_EQ(stored.find(' '), std::string::npos);
    EXPECT_EQ(stored.find('/', 13), std::string::npos);
    std::ifstream in(root + "/" + stored, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, std::string("a\r\nb\0\0c", 7));
    testsupport::removescratchdir(root);
}

} // namespace
