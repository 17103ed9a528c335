/*
 * Checks how the updater picks a version out of a line of text, words its download progress, and
 * verifies a file's signature against a public key. The first two tests only compare returned
 * strings. The signature tests write files into a directory that is made and removed around each
 * test, let the openssl command line program generate keys and sign, and hand the resulting paths
 * to verifysignature. They need a runnable openssl and a writable /tmp.
 */
#include "core/update.h"
#include "testsupport/processes.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

TEST(UpdateVersion, VersionLine)
{
    struct row {
        const char* line;
        const char* version;
    } rows[] = {
        {"Wendrake - VERSION 1.0 r1 c1.0.0\r\n", "1.0.0"},
        {"Some text- VERSION 4.2 r77 c4.2.1 trailing", "4.2.1"},
        {"x - VERSION a rb c123456789012", "123456789"}, // words are cut at 9 characters
        {"Wendrake VERSION 1.0 r1 c1.0.0", ""},          // no "- VERSION"
        {"Wendrake - VERSION 1.0 r1", ""},               // stops before the third word
        {"- VERSION 1.0 r1 c1.0.0", ""},                 // nothing before the '-'
        {"", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_STREQ(versionofline(r.line).c_str(), r.version);
    }
    // A file that cannot be read gives the same empty string as a line without a version, so the
    // result alone does not tell the two apart.
    EXPECT_STREQ(readversionfile("/nonexistent/version.txt").c_str(), "");
}

TEST(UpdateVersion, ProgressText)
{
    // The first argument decides between connecting and downloading: 0 and -5 both mean
    // connecting, whatever the second one says. The third selects the proxy wording.
    EXPECT_STREQ(updatewindow::progresstext(0, -1, false).c_str(), "Connecting to server...");
    EXPECT_STREQ(updatewindow::progresstext(-5, 10, true).c_str(), "Connecting to proxy server...");
    refstring t = updatewindow::progresstext(40, 125, false);
    // rfind with position 0 can only match at the start, so this tests the prefix and leaves the
    // rest of the text open. 125 seconds are 2 * 60 + 5.
    EXPECT_EQ(std::string(t.c_str()).rfind("Downloading (2 minutes, 5 seconds remaining)", 0), 0u);
    EXPECT_LE(t.length(), 55u);
    // An unknown remaining time of -1 is shown as zero, not as a negative number.
    EXPECT_EQ(std::string(updatewindow::progresstext(40, -1, false).c_str())
                  .rfind("Downloading (0 minutes, 0 seconds remaining)", 0),
              0u);
}

class UpdateSignature : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so the template must be a writable array.
        // dir takes a copy before the array goes out of scope.
        char t[] = "/tmp/wdsigXXXXXX";
        dir = mkdtemp(t);
    }
    void TearDown() override
    {
        // With an error_code, remove_all reports a failure there instead of throwing out of the
        // teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string file(const std::string& name, const std::string& content)
    {
        std::string p = dir + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before openssl or verifysignature opens it.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    bool openssl(const std::string& args) { return testsupport::runquietly("openssl", args); }
    std::string dir;
};

TEST_F(UpdateSignature, KeysOfEachKind)
{
    std::string data = file("installer", std::string("#!/bin/sh\n") + std::string(100000, 'x'));
    std::string other = file("other", "not the installer");
    struct kind {
        const char* name;
        const char* genpkey;
        const char* sign; // %k key, %s signature, %d data
    } kinds[] = {
        {"ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "dgst -sha256 -sign %k -out %s %d"},
        {"rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "dgst -sha256 -sign %k -out %s %d"},
        {"ed25519", "-algorithm ED25519", "pkeyutl -sign -rawin -inkey %k -out %s -in %d"},
    };
    for (const kind& k : kinds) {
        SCOPED_TRACE(k.name);
        std::string key = dir + "/" + k.name + ".key", pub = dir + "/" + k.name + ".pub";
        std::string sig = dir + "/" + k.name + ".sig";
        ASSERT_TRUE(openssl(std::string("genpkey ") + k.genpkey + " -out " + key));
        ASSERT_TRUE(openssl("pkey -in " + key + " -pubout -out " + pub));
        // Each placeholder must stand in the template exactly once: find returns npos for a
        // missing one, and replace would then throw.
        std::string cmd = k.sign;
        cmd.replace(cmd.find("%k"), 2, key);
        cmd.replace(cmd.find("%s"), 2, sig);
        cmd.replace(cmd.find("%d"), 2, data);
        ASSERT_TRUE(openssl(cmd));
        std::string why;
        EXPECT_EQ(verifysignature(data.c_str(), sig.c_str(), pub.c_str(), why), 1) << why;
        // The signature and key are still valid here, only the signed content differs. That must
        // give 0 and a reason in why.
        EXPECT_EQ(verifysignature(other.c_str(), sig.c_str(), pub.c_str(), why), 0);
        EXPECT_FALSE(why.empty());
    }
}

TEST_F(UpdateSignature, MissingOrBrokenInputsFail)
{
    std::string data = file("installer", "payload");
    std::string key = dir + "/k.key", pub = dir + "/k.pub", sig = dir + "/k.sig";
    ASSERT_TRUE(openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key));
    ASSERT_TRUE(openssl("pkey -in " + key + " -pubout -out " + pub));
    ASSERT_TRUE(openssl("dgst -sha256 -sign " + key + " -out " + sig + " " + data));
    std::string empty = file("empty.sig", "");
    std::string garbage = file("garbage.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
    std::string why;
    // The intact set must verify first. Otherwise the zeros below would prove nothing, since each
    // of those calls spoils just one of the three inputs.
    EXPECT_EQ(verifysignature(data.c_str(), sig.c_str(), pub.c_str(), why), 1) << why;
    EXPECT_EQ(verifysignature(data.c_str(), empty.c_str(), pub.c_str(), why), 0);
    EXPECT_EQ(verifysignature(data.c_str(), (dir + "/none.sig").c_str(), pub.c_str(), why), 0);
    EXPECT_EQ(verifysignature(data.c_str(), sig.c_str(), (dir + "/none.pem").c_str(), why), 0);
    EXPECT_EQ(verifysignature(data.c_str(), sig.c_str(), garbage.c_str(), why), 0);
    EXPECT_EQ(verifysignature(data.c_str(), sig.c_str(), key.c_str(), why), 0); // a private key file is no public key
    EXPECT_EQ(verifysignature((dir + "/none").c_str(), sig.c_str(), pub.c_str(), why), 0);
}
