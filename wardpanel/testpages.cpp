// The DNS and web tests of the hosted mail domains. Both only read; every
// question and fetch is bounded, and the page stops at a deadline below the web
// server's script limit, naming what it could not test.
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <strings.h>

#include "core/dnsresolver.h"
#include "core/httpclient.h"
#include "core/lists.h"
#include "core/netsocket.h"
#include "wardpanel/panelpages.h"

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

struct domainrecords {
    std::string mx;                   // the primary mail exchanger, "" for none
    std::string mxaddress = "0.0.0.0";
    std::string address = "0.0.0.0";
    std::vector<std::string> reverse; // the address's names, the first the main one
};

// One question to the name server, bounded by what is left before the
// deadline. False when the exchange failed (no answer in time, a broken
// reply); the connection is closed then, so later questions fail at once.
bool ask(dnsresolver& resolver, clock_type::time_point deadline, const std::string& name, uint16_t type,
         std::vector<std::string>& out)
{
    out.clear();
    resolver.timeout = secondsleft(deadline);
    resolver.startdeadline();
    std::vector<refstring> records;
    if (resolver.queryrecords(refstring(name.c_str()), type, records) < 0)
        return false;
    for (const refstring& r : records)
        out.push_back(r.c_str());
    return true;
}

// The first address of a host: a dotted text is its own address.
bool hostaddress(dnsresolver& resolver, clock_type::time_point deadline, const std::string& host, std::string& address)
{
    in_addr parsed;
    if (inet_pton(AF_INET, host.c_str(), &parsed) == 1) {
        address = host;
        return true;
    }
    std::vector<std::string> found;
    bool ok = ask(resolver, deadline, host, dnsresolver::typea, found);
    if (!found.empty())
        address = found.front();
    return ok;
}

// A domain's MX, A and PTR records, asked of the configured name server (not
// the system's resolver, which no deadline could cut). False when a question
// went unanswered and the deadline has passed: the domain is left untested.
bool lookupdomain(const refstring& server, const std::string& domain, clock_type::time_point deadline,
                  domainrecords& r)
{
    dnsresolver resolver;
    resolver.timeout = secondsleft(deadline);
    bool ok = resolver.connect(server, refstring("53")) == 1;
    if (ok) {
        resolver.startdeadline();
        std::vector<std::pair<uint16_t, refstring>> mx;
        uint32_t ttl = 0;
        ok = resolver.queryallmx(refstring(domain.c_str()), mx, ttl) >= 0;
        if (!mx.empty() && !mx.front().second.isempty())
            r.mx = mx.front().second.c_str();
    }
    if (ok && !r.mx.empty())
        ok = hostaddress(resolver, deadline, r.mx, r.mxaddress);
    if (ok)
        ok = hostaddress(resolver, deadline, domain, r.address);
    in_addr parsed;
    if (ok && r.address != "0.0.0.0" && inet_pton(AF_INET, r.address.c_str(), &parsed) == 1) {
        const auto* b = reinterpret_cast<const unsigned char*>(&parsed.s_addr);
        std::string name = std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) + "." +
                           std::to_string(b[0]) + ".in-addr.arpa";
        ok = ask(resolver, deadline, name, dnsresolver::typeptr, r.reverse);
    }
    resolver.disconnect();
    return ok || clock_type::now() < deadline;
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
    refstring server = run.mail->setting(&configsettings::DNS);
    if (server.isempty()) {
        refstring alternate;
        getsystemnameservers(server, alternate);
    }
    std::vector<std::string> domains = testeddomains(run);
    auto deadline = testdeadline(run);
    size_t i = 0;
    for (; i < domains.size() && clock_type::now() < deadline; i++) {
        const std::string& domain = domains[i];
        if (domain.empty() || strcasecmp(domain.c_str(), "localhost") == 0 || domain == "127.0.0.1")
            continue;
        domainrecords r;
        if (!lookupdomain(server, domain, deadline, r))
            break;
        std::string reverse;
        for (const std::string& name : r.reverse)
            reverse += (reverse.empty() ? "" : "<br>") + esc(name);
        if (reverse.empty())
            reverse = esc(r.address);
        o << "<tr><td><font size=\"-1\">" << esc(domain) << "<br>[" << replaced(esc(r.address), "0.0.0.0", noarecord)
          << "]</font></td><td><font size=\"-1\">" << (r.mx.empty() ? std::string(nomxrecord) : esc(r.mx)) << "<br>["
          << replaced(esc(r.mxaddress), "0.0.0.0", "") << "]</font></td><td><font size=\"-1\">"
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
