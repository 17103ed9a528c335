// Relay rules and limits of the SMTP session: the MAIL and RCPT decisions,
// blocking lists, the recipient expansion, and the sessions' MX cache.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ostream>
#include <string>

#include "core/configfile.h"
#include "core/lists.h"
#include "core/locks.h"
#include "core/roaming.h"
#include "core/skiplist.h"
#include "core/textcase.h"
#include "mail/smtp/domainsyntax.h"
#include "mail/smtp/smtpsession.h"
#include "store/mailstore.h"

namespace {

// An entry is fresh while fewer than lifetime seconds have passed since stored. An empty host
// means that nothing is known for the domain.
struct mxentry {
    refstring host;
    uint32_t stored = 0;
    uint32_t lifetime = 3600;
    uint32_t ttl = 0;
};

// The sessions' cache of mail hosts by domain; always used under lock 8.
skiplist<mxentry>& sessionmxcache()
{
    // Built on first use, which the language makes thread-safe; what happens to the content after
    // that needs lock 8.
    static skiplist<mxentry> cache(0);
    return cache;
}

// A recipient that keeps expanding (aliases, virtual users, forwarding)
// stops here rather than running on without end.
constexpr int maxtargets = 1000;

// Recipients of one transaction: past this the client is told to send the
// rest in another one (RFC 5321 asks for at least 100).
constexpr uint32_t maxrecipients = 1000;

} // namespace

void smtpsession::clearmxcache()
{
    lockguard g(8);
    sessionmxcache().clear();
}

// Turns the peer's host name into the domain that the relay rules compare: "mail.example.org"
// becomes "example.org", while "smtp.example.org" stays whole under the default prefix. Case is
// ignored, a name without a dot is left alone, and an empty configured prefix strips nothing.
refstring smtpsession::peerdomain(const refstring& name)
{
    if (!std::strchr(name.c_str(), '.'))
        return name;
    refstring prefix = "/=PREFIX";
    if (!config->getsymbol(prefix))
        prefix = "mail.";
    size_t n = prefix.length();
    if (n > 0 && name.length() >= n && strncasecmp(name.c_str(), prefix.c_str(), n) == 0)
        return name.c_str() + n;
    return name;
}

// Puts the parts in reverse order for the blocking list queries: "a.b.c" becomes "c.b.a". Each
// separator stays between the two parts it stood between, so "a:b.c" becomes "c.b:a".
refstring smtpsession::reverseaddress(const refstring& address)
{
    // Parts with the separator that followed each; written last part first,
    // each but the (original) last one with its separator in front.
    const char* a = address.c_str();
    std::string out;
    std::string part;
    std::string result;
    struct piece {
        std::string text;
        char sep;
    };
    piece pieces[64];
    int count = 0;
    // The closing zero is treated like a separator, so the last part is stored before the loop
    // ends.
    for (const char* p = a;; ++p) {
        if (*p == '.' || *p == ':' || *p == 0) {
            // Parts beyond the 64th are dropped rather than written past the array; an IP address
            // has far fewer.
            if (count < 64)
                pieces[count++] = {part, *p};
            part.clear();
            if (*p == 0)
                break;
        } else {
            part += *p;
        }
    }
    for (int i = count - 1; i >= 0; --i) {
        result += pieces[i].text;
        if (i > 0)
            result += pieces[i - 1].sep;
    }
    return result.c_str();
}

// Returns the mail host for a domain, or an empty string when none can be named. The cache is used
// under lock 8 and the resolver under lock 9, never both at once, so a slow query does not block
// sessions whose answer is cached. When no query is made, preference keeps the value the caller
// put there.
refstring smtpsession::mxlookup(const refstring& domain, int32_t& preference)
{
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    std::string k = domain.c_str();
    // Trailing blanks would otherwise give one domain several cache entries.
    while (!k.empty() && k.back() == ' ')
        k.pop_back();
    refstring key = k.c_str();

    // A dotted address or localhost needs no look-up.
    {
        int dots = 0;
        bool letters = false;
        for (char c : k) {
            if (c == '.')
                ++dots;
            else if (std::isalpha(static_cast<unsigned char>(c)))
                letters = true;
        }
        // Dots alone do not decide: "a.b.c.d" has three as well, but its letters make it a name
        // that must be looked up.
        if ((dots >= 3 && !letters) || equalsnocase(k.c_str(), "localhost"))
            return key;
    }

    mxentry entry;
    entry.stored = now;
    {
        lockguard g(8);
        // The entry is copied out, so it can be used after the lock is released.
        sessionmxcache().find(key, entry);
    }
    // Stored at 1000 with a lifetime of 3600, an entry serves until 4599 and is stale from 4600. A
    // stale host is not thrown away, as it is still the fallback when DNS gives no answer.
    if (!entry.host.isempty() && now - entry.stored < entry.lifetime)
        return entry.host;

    refstring dns = config->setting(&configsettings::DNS);
    refstring dnsalt = config->setting(&configsettings::DNSALT);
    if (dns.isempty())
        getsystemnameservers(dns, dnsalt);
    refstring fallback = config->setting(&configsettings::SMART_HOST);
    // Without a smart host the stale cached host is better than nothing; if there is none either,
    // the fallback is empty and the callers take the domain as unresolved.
    if (fallback.isempty())
        fallback = entry.host;
    if (dns.isempty()) {
        debuglog("No DNS entry");
        return fallback;
    }

    refstring found;
    uint32_t ttl = 0;
    {
        lockguard g(9);
        if (!resolver.connected) {
            if (resolver.connect(dns, refstring("53")) != 1) {
                if (dnsalt.isempty()) {
                    debuglog("No DNS connection (" + dns + ")");
                    return fallback;
                }
                if (resolver.connect(dnsalt, refstring("53")) != 1) {
                    debuglog("No DNSALT connection (" + dnsalt + ")");
                    return fallback;
                }
            }
        }
        const char* h = resolver.query(key, preference, ttl);
        // Copied while lock 9 is held, so the result does not depend on what the resolver does for
        // the next caller.
        if (h)
            found = h;
        if (found.isempty() && entry.host.isempty()) {
            debuglog("No MX/A for... '" + key + "'");
            return "";
        }
    }
    if (!found.isempty()) {
        entry.host = found;
        entry.lifetime = ttl;
        entry.ttl = ttl;
    }
    // Also reached when the query found nothing but an old host is known. That host is then kept
    // for another lifetime, so a failing name server is not asked again for every message.
    entry.stored = now;
    {
        lockguard g(8);
        sessionmxcache().insert(key, entry);
    }
    return entry.host;
}

// Sends exactly one reply on each path, and only the 250 moves the session to statesender. The
// blocking lists come first, then the size, then the sender check.
void smtpsession::maildecision(const refstring& address)
{
    refstring domain = maildomain(address);
    refstring localpart = localpartof(address);
    if (domain.isempty())
        domain = config->setting(&configsettings::DEFAULT);

    bool aliased = false;
    {
        stringlist scratch;
        // An alias has no mailbox of its own, so userexists would not find it; this flag keeps
        // such a sender from being refused below.
        if (config->expandalias(scratch, address, 0) > 0)
            aliased = true;
        refstring a = localpart;
        if (!aliased && config->getalias(a))
            aliased = true;
    }

    bool verified;
    // A local sender needs an account, a foreign one a mail host, and an address literal passes as
    // it is. The result counts only with VERIFYFROM set.
    if (config->islocaldomain(domain)) {
        verified = config->userexists(localpart) != 0;
    } else if (config->VERIFYFROM && !isaddressliteral(domain.c_str())) {
        // Reset first, because an answer from the cache leaves the value untouched and the
        // preference of an earlier domain would remain.
        mxpreference = -1;
        verified = !mxlookup(domain, mxpreference).isempty();
    } else {
        verified = true;
    }

    sender = address;

    char line[700];
    stringlist zones;
    if (config->getsymbols(zones, "/=ENABLEMAPS")) {
        // The first look-up serves only as a switch; its values must go, or the loop would query
        // them as zones.
        zones.clear();
        config->getsymbols(zones, "/=MAPS");
        refstring zone;
        refstring reversed = reverseaddress(peeraddress);
        while (zones.popfront(zone)) {
            refstring listed = resolvehost(reversed + "." + zone);
            // The all-zero answer stands for not listed; any other one refuses the sender, and the
            // remaining zones are not asked.
            if (!listed.equals("0.0.0.0")) {
                // The operator's look-up page: "/=MAPSPAGE", else one on the zone's own host.
                refstring page = "/=MAPSPAGE";
                if (!config->getsymbol(page))
                    page = "http://" + zone + "/lookup?ip=";
                config->log(1) << "MAPS refusal for " << peeraddress << " (" << listed << ") from source "
                               << zone << "\n" << std::flush;
                std::snprintf(line, sizeof line, "571 mail from %s refused, see %s%s\r\n", peeraddress.c_str(),
                              page.c_str(), peeraddress.c_str());
                reply(line);
                return;
            }
        }
    }

    if (sizetoobig) {
        std::snprintf(line, sizeof line, "552 <%s>... Size too big\r\n", address.c_str());
        reply(line);
        return;
    }
    if (config->VERIFYFROM && !verified && !aliased) {
        std::snprintf(line, sizeof line, "501 <%s>... Sender invalid\r\n", address.c_str());
        reply(line);
        return;
    }
    std::snprintf(line, sizeof line, "250 <%s>... Sender ok\r\n", address.c_str());
    reply(line);
    state = statesender;
}

// Decides first whether this peer may send to the address at all, then applies the limits, and
// only then works out the real targets, so a refused peer costs no expansion and no look-up of
// mail hosts.
void smtpsession::rcptdecision(const refstring& address)
{
    refstring domain = maildomain(address);
    refstring defaultdomain = config->setting(&configsettings::DEFAULT);
    char line[700];

    // 1. Relay basis.
    refstring pdomain = peerdomain(peerhostname);
    // With RELAY on, everybody starts as allowed. With it off, either the peer's domain or the
    // recipient's must be local, routed or the default one.
    bool allowed = true;
    if (config->RELAY == 0) {
        allowed = config->islocaldomain(pdomain) || config->isroute(pdomain) ||
                  equalsnocase(pdomain.c_str(), defaultdomain.c_str()) || config->islocaldomain(domain) ||
                  config->isroute(domain) || equalsnocase(domain.c_str(), defaultdomain.c_str());
    }

    // 2. Peer lists.
    bool permitted;
    refstring excludefirst = "/=EXCLUDEFIRST";
    // The list asked last has the final word. A peer on both lists is refused in the normal order
    // and permitted when "/=EXCLUDEFIRST" is set.
    if (!config->getsymbol(excludefirst)) {
        permitted = allowed || peerinlist("/=PERMIT", pdomain);
        if (permitted && peerinlist("/=EXCLUDE", pdomain))
            permitted = false;
    } else {
        permitted = allowed && !peerinlist("/=EXCLUDE", pdomain);
        if (!permitted && peerinlist("/=PERMIT", pdomain))
            permitted = true;
    }

    // 3. Not permitted: roaming, login, or a local recipient.
    if (!permitted) {
        // SMTPLOGIN is tested before the recipient's domain: with it on, an unpermitted peer gets
        // 553 even for a local recipient; with it off, local and routed recipients still go
        // through.
        uint32_t when = 0;
        if (config->ROAMING && roamingfind(peeraddress, when)) {
            permitted = true;
        } else if (authenticated) {
            permitted = true;
        } else if (config->SMTPLOGIN) {
            std::snprintf(line, sizeof line, "553 Authorization required to access this domain '%s'\r\n",
                          domain.c_str());
            reply(line);
            return;
        } else if (!config->islocaldomain(domain) && !config->isroute(domain)) {
            std::snprintf(line, sizeof line, "551 <%s>... Can't relay from '%s'\r\n", address.c_str(),
                          peerhostname.c_str());
            reply(line, 0);
            return;
        }
    }

    // Each accepted recipient costs memory now and a copy or queue line at
    // delivery: one transaction holds a bounded number.
    if (localrecipients.count() + remoterecipients.count() >= maxrecipients) {
        reply("452 ... Too many recipients\r\n");
        return;
    }

    // 4, 5. Limits of the connection.
    ++rcptcount;
    // Recipients refused later in this method count as well. With RCPTLIMIT at 5 the sixth one
    // gets 551.
    if (config->RCPTLIMIT > 0 && rcptcount > config->RCPTLIMIT) {
        reply("551 ... Too many recipients\r\n");
        return;
    }
    // With RCPTCOUNT at 10 the first ten are answered at once and each one from the eleventh on is
    // delayed.
    if (config->RCPTCOUNT > 0 && rcptcount > config->RCPTCOUNT)
        sleepfor(static_cast<int>(config->RCPTDELAY), 0);

    // 6. Targets.
    stringlist work;
    if (config->islocaldomain(domain) || equalsnocase(domain.c_str(), defaultdomain.c_str()))
        config->expandalias(work, address, 1);
    else
        work.pushback(address);

    int accepted = 0;
    bool overquota = false;
    refstring t;
    // The list grows while it is worked off: virtual users and forwarding append their targets,
    // which then pass the same checks in a later round.
    for (int taken = 0; taken < maxtargets && work.popfront(t); ++taken) {
        refstring l = localpartof(t);
        refstring k = maildomain(t);
        mxpreference = -1;
        if (k.isempty()) {
            // The target itself is completed too, since t is what goes into the recipient tables
            // and deliver takes the domain from it.
            k = defaultdomain;
            t = t + "@" + k;
        }
        bool local = config->islocaldomain(k) != 0;
        // A local name that could leave the mailbox root never becomes a recipient.
        if (local && (l.isempty() || std::strpbrk(l.c_str(), "/\\") || std::strstr(l.c_str(), "..")))
            continue;
        bool ok;
        if (local) {
            ok = config->userexists(l) != 0;
            // An unknown local name is not accepted in this round; what it expands to is judged
            // when its turn comes.
            if (!ok)
                config->expandvirtuser(work, t, 1);
        } else {
            // The look-up stands last, so DNS is asked only when VERIFYTO is on and neither a
            // route nor an address literal settles the matter.
            ok = !config->VERIFYTO || config->isroute(k) || isaddressliteral(k.c_str()) ||
                 !mxlookup(k, mxpreference).isempty();
            if (ok)
                remoterecipients.insert(t, "");
        }
        // Checked only when a size is known by now; deliver checks again with the message at hand.
        // With quota 1000 and 900 used, size 101 leaves 899 and is refused, while size 100 just
        // fits. The test of size against quota must come first, or the subtraction would wrap.
        if (local && ok && size > 0) {
            refstring account = l.replacechar('|', '@');
            account.lower();
            refstring dir;
            uint64_t quota = 0;
            uint64_t used = mailboxusage(account, dir, quota);
            // Compared without the sum: a huge SIZE must not wrap it below the quota.
            if (quota > 0 && (size > quota || used > quota - size)) {
                ok = false;
                overquota = true;
            }
        }
        if (local && ok) {
            // A result of 0 means no forwarding, so the mail stays in this mailbox. Otherwise the
            // targets now in work replace the account as recipients.
            if (config->expandforward(work, l, k) == 0)
                localrecipients.insert(t, "");
        }
        if (ok)
            ++accepted;
    }

    // One accepted target is enough for a 250, even if others of the same address failed.
    if (accepted > 0) {
        std::snprintf(line, sizeof line, "250 <%s>... Recipient ok\r\n", address.c_str());
        reply(line);
        state = staterecipient;
    } else if (overquota) {
        // A 4xx answer, so the sender keeps the mail and tries again once there may be room; the
        // 501 below is final.
        std::snprintf(line, sizeof line, "452 <%s>... Exceeded storage allocation\r\n", address.c_str());
        reply(line);
    } else {
        std::snprintf(line, sizeof line, "501 <%s>... Recipient address bad\r\n", address.c_str());
        reply(line);
    }
}
