#include "webnews/http/sitepermit.h"

#include "core/configfile.h"
#include "core/session.h"

int sitepermits(session& s, const std::string* forms, int count)
{
    if (!s.config)
        return 0;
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
