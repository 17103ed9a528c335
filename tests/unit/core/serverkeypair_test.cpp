// The key pair of the process: built from the first TLS service's files at
// start, and said aloud when another service names other files, when the
// first one's lines change, and when a file in use is renewed. One test:
// the server context is built once per process.
#include <chrono>
#include <fstream>
#include <thread>

#include "core/configtesthelp.h"
#include "core/serverkeypair.h"

using namespace configtest;

namespace {

using strings = std::vector<std::string>;

class keypair : public scratch {};

TEST_F(keypair, FirstServiceServesAndTheRestIsSaid)
{
    for (const char* name : {"mail.key", "mail.crt", "web.key", "web.crt"})
        write(name, "not a real key\n");
    std::string mailfile = write("wdmail.txt", "KEYFILE mail.key\nCERTFILE mail.crt\n");
    std::string webfile = write("wdweb.txt", "KEYFILE web.key\nCERTFILE web.crt\nCAFILE ca.pem\n");
    std::string ftpfile = write("wdftp.txt", "KEYFILE mail.key\nCERTFILE mail.crt\n");
    configfile mail(refstring(mailfile.c_str())), web(refstring(webfile.c_str())), ftp(refstring(ftpfile.c_str()));
    mail.load(0, 1);
    web.load(2, 1);
    ftp.load(3, 1);

    serverkeypair pair;
    // The web service comes second however its connections come first.
    EXPECT_EQ(pair.choose({{&mail, "wdmail.txt"}, {&web, "wdweb.txt"}, {&ftp, "wdftp.txt"}}),
              (strings{"wdweb.txt: KEYFILE web.key, CERTFILE web.crt: not used; every TLS connection uses KEYFILE "
                       "mail.key, CERTFILE mail.crt (named first by wdmail.txt)",
                       "wdweb.txt: CAFILE ca.pem, CAPATH certs: not used; client certificates are checked against "
                       "CAFILE none, CAPATH certs (named first by wdmail.txt)"}));
    EXPECT_EQ(pair.inuse().certfile, "mail.crt");
    // Said once.
    EXPECT_EQ(pair.check(), strings{});

    // The pair renewed on disk, and the first file naming another pair.
    std::ofstream("mail.crt", std::ios::trunc) << "renewed\n";
    write("wdmail.txt", "KEYFILE new.key\nCERTFILE mail.crt\n");
    mail.load(0, 1);
    EXPECT_EQ(pair.check(),
              (strings{"wdmail.txt: KEYFILE new.key, CERTFILE mail.crt: takes effect at the next start; until then "
                       "every TLS connection uses KEYFILE mail.key, CERTFILE mail.crt",
                       "mail.crt changed: takes effect at the next start; until then every TLS connection uses the "
                       "certificate read at start"}));
    EXPECT_EQ(pair.check(), strings{});

    // Back to the pair in use: nothing more to say, until it changes again.
    write("wdmail.txt", "KEYFILE mail.key\nCERTFILE mail.crt\n");
    write("wdweb.txt", "KEYFILE mail.key\nCERTFILE mail.crt\n");
    mail.load(0, 1);
    web.load(2, 1);
    EXPECT_EQ(pair.check(), strings{});

    // SIGHUP: what still differs is said again.
    pair.saythemagain();
    EXPECT_EQ(pair.check(), strings{"mail.crt changed: takes effect at the next start; until then every TLS "
                                    "connection uses the certificate read at start"});
}

TEST_F(keypair, AServiceWhosePairCannotBeReadIsPassedOver)
{
    for (const char* name : {"news.key", "news.crt"})
        write(name, "not a real key\n");
    std::string mailfile = write("wdmail.txt", "KEYFILE missing.key\nCERTFILE news.crt\n");
    std::string webfile = write("wdweb.txt", "KEYFILE news.key\nCERTFILE missing.crt\n");
    std::string newsfile = write("wdnews.txt", "KEYFILE news.key\nCERTFILE news.crt\n");
    configfile mail(refstring(mailfile.c_str())), web(refstring(webfile.c_str())), news(refstring(newsfile.c_str()));
    mail.load(0, 1);
    web.load(2, 1);
    news.load(4, 1);
    // Not choose: the context is built once per process.
    EXPECT_EQ(serverkeypair::servingindex({{&mail, "wdmail.txt"}, {&web, "wdweb.txt"}, {&news, "wdnews.txt"}}), 2u);
    EXPECT_EQ(serverkeypair::servingindex({{&mail, "wdmail.txt"}, {&web, "wdweb.txt"}}), 0u);
}

} // namespace
