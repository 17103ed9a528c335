// The news pull's daily expiry over the "#news" folders.
#include <gtest/gtest.h>

#include <ctime>
#include <dirent.h>
#include <string>
#include <vector>

#include "core/configfile.h"
#include "store/mailstore.h"
#include "testsupport/scratchdir.h"
#include "webnews/news/newsgroups.h"
#include "webnews/news/newspullsession.h"

namespace {

using testsupport::readfile;
using testsupport::writefile;

// Joins the text of the files in dir whose names begin with "news" and do not contain "debug", so
// a log name with something added to it is still found. A directory that cannot be opened gives an
// empty string, and the search of the log then fails.
std::string newslogtext(const std::string& dir)
{
    std::string text;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("news", 0) == 0 && n.find("debug") == std::string::npos)
                text += readfile(dir + "/" + n);
        }
        closedir(d);
    }
    return text;
}

TEST(NewsPull, ExpiryRemovesOldArticlesUpToTheFirstYoungOne)
{
    testsupport::scratchdir dir;
    std::string news = dir.sub("news"), queue = dir.sub("queue");
    writefile(dir.sub("wdnews.txt"), "QUICK\r\nNEWSBOX " + news + "\r\nQUEUE " + queue + "\r\nLOGN " +
                                         dir.sub("news.log") + "\r\nNEWSEXPIRYDAYS 2\r\n");
    configfile config(dir.sub("wdnews.txt").c_str());
    config.load(SERVICE_NEWS, 1);
    mailstore store;
    ASSERT_EQ(store.createfolder(news.c_str(), "#news", "#news/up/old"), 1);

    // Arrivals 5, 3 and 1 days ago, and 4 days ago after a young one.
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    // With NEWSEXPIRYDAYS 2, the ages 5 and 3 are past the limit and 1 is not. The last article, 4
    // days old, is past it too but stands behind the young one, where expiry has already stopped,
    // so it must survive.
    uint32_t ages[] = {5, 3, 1, 4};
    std::vector<std::string> paths;
    for (uint32_t age : ages) {
        std::string source = dir.sub("article");
        writefile(source, "Newsgroups: up.old\r\n\r\nbody\r\n");
        refstring path;
        int moved = 1;
        store.deliver(path, source.c_str(), news.c_str(), "#news", "#news/up/old", 6, "id", &moved);
        ASSERT_FALSE(path.isempty());
        storefile* status = store.createstatus(path);
        // The arrival time goes into the status header. The extra 60 seconds put each article
        // clearly past its full day: age 3 becomes 259260 seconds ago.
        store.writestatusheader(status, 6, now - age * 86400 - 60, 20, store.uidofpath(path), "id");
        ASSERT_EQ(store.close(status), 1);
        paths.push_back(path.c_str());
    }
    // The table is static and outlives a test, so it is emptied before and after.
    newsgrouptable::clear();
    newsgroupinfo info;
    info.name = "up.old";
    newsgrouptable::insert("up.old", info);

    {
        // The inner block destroys the session before files and log are examined.
        newspullsession pull(&store, &config, 0, '\n');
        pull.expire();
    }
    EXPECT_FALSE(testsupport::exists(paths[0]));
    EXPECT_FALSE(testsupport::exists(paths[1]));
    EXPECT_TRUE(testsupport::exists(paths[2]));
    EXPECT_TRUE(testsupport::exists(paths[3]));
    EXPECT_NE(newslogtext(dir.path).find("==> Newsgroup=up.old, Expired=2/4"), std::string::npos)
        << newslogtext(dir.path);
    newsgrouptable::clear();
}

} // namespace
