// The DNS and web tests of the hosted mail domains. Both only read; every
// look-up is bounded, and the page stops at a deadline below the web
// server's script limit, naming what it could not test.
#include <chrono>
#include <cstring>
#include <strings.h>

#include "core/dnsresolver.h"
#include "core/httpclient.h"
#include "core/lists.h"
#include "core/netsocket.h"
#include "wardpanel/panelpages.h"
#include "wardpanel/reversealiases.h"

namespace {

using clock_type = std::chrono::steady_clock;

const char* const noarecord = "<b>*** NO 'A' RECORD ***</b> (see #1)";
const char* const nomxrecord = "<b>*** NO 'MX' RECORD ***</b> (see #2)";
const char* const noreverse = "<b>***NO REVERSE-IP***</b> (see #3)";

// Seconds a single query or fetch may take.
constexpr int stepseconds = 5;

std::vector<std::string> testeddomains(panelrun& run)
{
    std::vector<std::string> out;
    out.push_back(run.mail->setting(&configsettings::DEFAULT).c_str());
    stringlist values;
    run.mail->getsymbols(values, "/=DOMAIN");
    refstring v;
    while (values.popfront(v))
        out.push_back(v.c_str());
    return out;
}

// The time both tests together may take: two thirds of the script limit,
// from 5 seconds to a minute.
clock_type::time_point testdeadline(panelrun& run)
{
    int limit = run.web ? run.web->SCRIPTTIMEOUT : 90;
    int seconds = limit <= 0 ? 60 : limit * 2 / 3;
    seconds = seconds < 5 ? 5 : seconds > 60 ? 60 : seconds;
    static const clock_type::time_point start = clock_type::now();
    return start + std::chrono::seconds(seconds);
}

// A step's time: what is left before the deadline, from 1 to stepseconds.
int secondsleft(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - clock_type::now()).count() + 1;
    return left < 1 ? 1 : left > stepseconds ? stepseconds : static_cast<int>(left);
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

void untested(panelrun& run, const std::vector<std::string>& domains, size_t from)
{
    if (from >= domains.size())
        return;
    run.out << "<p><b>Not tested (out of time):</b>";
    for (size_t i = from; i < domains.size(); i++)
        run.out << " " << esc(domains[i]);
    run.out << "</p>\n";
}

} // namespace

void dnstestpage(panelrun& run)
{
    if (!run.req.has(page_testdomains))
        return;
    std::ostream& o = run.out;
    o << "<div align=\"center\"><table !cols=4 width=\"99%\" border=1 cellpadding=5>"
         "<tr bgcolor=\"teal\"><th colspan=3>Test Domain Configuration - Mail Access</th></tr>\n"
         "<tr><th>Domain Name</th><th>Primary MX Record</th><th>Alias</th></tr>";
    std::vector<std::string> domains = testeddomains(run);
    auto deadline = testdeadline(run);
    size_t i = 0;
    for (; i < domains.size() && clock_type::now() < deadline; i++) {
        const std::string& domain = domains[i];
        if (domain.empty() || strcasecmp(domain.c_str(), "localhost") == 0 || domain == "127.0.0.1")
            continue;
        std::string mx;
        {
            dnsresolver resolver;
            resolver.timeout = secondsleft(deadline);
            if (resolver.connect(run.mail->setting(&configsettings::DNS), refstring("53")) == 1) {
                int32_t preference = -1;
                uint32_t ttl = 0;
                const char* answer = resolver.query(refstring(domain.c_str()), preference, ttl);
                if (answer)
                    mx = answer;
                resolver.disconnect();
            }
        }
        std::string mxaddress = mx.empty() ? "0.0.0.0" : resolvehost(refstring(mx.c_str())).c_str();
        std::string address = resolvehost(refstring(domain.c_str())).c_str();
        std::string reverse = esc(reverselookup(refstring(address.c_str())));
        for (const std::string& alias : reversealiases(address))
            reverse += "<br>" + esc(alias);
        o << "<tr><td><font size=\"-1\">" << esc(domain) << "<br>[" << replaced(esc(address), "0.0.0.0", noarecord)
          << "]</font></td><td><font size=\"-1\">" << (mx.empty() ? std::string(nomxrecord) : esc(mx)) << "<br>["
          << replaced(esc(mxaddress), "0.0.0.0", "") << "]</font></td><td><font size=\"-1\">"
          << replaced(reverse, "0.0.0.0", noreverse)
          << "</font></td></tr>\n";
    }
    o << "</table></div>\n";
    untested(run, domains, i);
    o << "<p><b>Note #1:</b> A DNS 'A' record is necessary if there is no DNS 'MX' record in order to receive mail "
         "for a domain name. Internally the 'A' is also used by Wendrake to set default access permissions on "
         "IP-addresses, as an IP-address belonging to a hosted domain can relay mail and do other things.</p>\n";
    o << "<p><b>Note #2:</b> A DNS 'MX' record is necessary if there is no DNS 'A' record in order to receive mail. "
         "Multiple 'MX' records can also be used to provide mail backup servers or intermediate queuing.</p>\n";
    o << "<p><b>Note #3:</b> Some large ISPs (such as AOL) have been known to discard mail received from "
         "ip-addresses that do not have a reverse-IP lookup.</p>\n\n";
}

void webtestpage(panelrun& run)
{
    if (!run.req.has(page_testweb))
        return;
    std::ostream& o = run.out;
    o << "<div align=\"center\"><table !cols=4 width=\"99%\" border=1 cellpadding=5>"
         "<tr bgcolor=\"teal\"><th colspan=3>Test Domain Configuration - Web Access</th></tr></table></div>\n";
    refstring service = "/=WEBTESTURL";
    if (!run.mail->getsymbol(service) || service.isempty()) {
        o << "<p>No web-analysis service is configured (symbol /=WEBTESTURL of the mail configuration).</p>\n\n";
        return;
    }
    std::string base = service.c_str();
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    std::vector<std::string> domains = testeddomains(run);
    auto deadline = testdeadline(run);
    size_t i = 0;
    for (; i < domains.size() && clock_type::now() < deadline; i++) {
        const std::string& domain = domains[i];
        if (domain.empty() || strcasecmp(domain.c_str(), "localhost") == 0 ||
            (domain.back() >= '0' && domain.back() <= '9'))
            continue;
        httpclient client;
        client.stallseconds = secondsleft(deadline);
        refstring answer;
        std::string url = base + "/whats/?host=" + httpclient::urlencodeform(refstring(domain.c_str())).c_str();
        client.fetch(answer, url.c_str(), 0);
        // The foreign page runs in a sandbox: no script of it runs with the
        // administrator's login.
        o << "<iframe sandbox width=\"99%\" height=\"300\" srcdoc=\"" << esc(neutralisehtml(answer.c_str()))
          << "\"></iframe><hr>\n";
    }
    untested(run, domains, i);
    o << "\n";
}
