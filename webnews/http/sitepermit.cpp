#include "webnews/http/sitepermit.h"

#include <cstdio>
#include <string>
#include <unordered_map>

#include "core/configfile.h"
#include "core/session.h"

namespace {

// A connection asks the same question request after request; the answer
// depends only on the configuration, the peer and the keys.
struct permitmemo {
    static constexpr size_t maximum = 1024; // keys hold request text (the host)
    uint64_t version = ~uint64_t(0);
    std::unordered_map<std::string, int> answers;
};

int decide(session& s, const std::string* forms, int count);

} // namespace

int sitepermits(session& s, const std::string* forms, int count)
{
    if (!s.config)
        return 0;
    thread_local permitmemo memo;
    uint64_t version = configfile::lookupversion();
    if (memo.version != version || memo.answers.size() >= permitmemo::maximum) {
        memo.answers.clear();
        memo.version = version;
    }
    char configid[24];
    std::snprintf(configid, sizeof configid, "%p\n", static_cast<void*>(s.config));
    std::string key = configid;
    key += s.peeraddress.c_str();
    key += '\n';
    key += s.peerhostname.c_str();
    for (int i = 0; i < count; i++) {
        key += '\n';
        key += forms[i];
    }
    auto it = memo.answers.find(key);
    if (it != memo.answers.end())
        return it->second;
    int permit = decide(s, forms, count);
    memo.answers.emplace(std::move(key), permit);
    return permit;
}

namespace {

int decide(session& s, const std::string* forms, int count)
{
    std::string name = s.peerhostname.c_str();
    size_t dot = name.find('.');
    refstring tailname(dot == std::string::npos ? "" : name.substr(dot + 1).c_str());
    // The global EXCLUDEFIRST key decides only where the global lists are
    // the only ones (a site's request reads its own keys).
    bool excludefirst = false;
    for (int i = count - 1; i >= (count > 1 ? 1 : 0) && !excludefirst; i--) {
        refstring probe((forms[i] + "/=EXCLUDEFIRST").c_str());
        excludefirst = s.config->getsymbol(probe) != 0;
    }
    int permit = 0;
    for (int i = 0; i < count && !permit; i++)
        if (s.peerinlist(refstring((forms[i] + "/=PERMIT").c_str()), tailname))
            permit = 1;
    if (permit && !excludefirst)
        for (int i = 0; i < count && permit; i++)
            if (s.peerinlist(refstring((forms[i] + "/=EXCLUDE").c_str()), tailname))
                permit = 0;
    return permit;
}

} // namespace
