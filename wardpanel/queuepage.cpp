// The queue listing: every queue entry with its recipients, read only, so
// it can run while the queue runners deliver.
#include "wardpanel/queuepage.h"

#include <cstdio>
#include <ctime>

#include "core/lists.h"
#include "store/queueline.h"
#include "wardpanel/panelpages.h"

// 1023 gives "1023 bytes" and 2047 gives "1 Kb".
std::string queuesizetext(uint64_t bytes)
{
    return bytes < 1024 ? std::to_string(bytes) + " bytes" : std::to_string(bytes / 1024) + " Kb";
}

// Each remainder feeds the next unit and leftover seconds are dropped: 200000 is 2 days, then
// 27200 seconds or 7 hours, then 33 minutes, giving "2 07:33".
std::string queueelapsedtext(uint32_t seconds)
{
    char text[40];
    std::snprintf(text, sizeof text, "%u %02u:%02u", seconds / 86400, seconds % 86400 / 3600, seconds % 3600 / 60);
    return text;
}

void queuepage(panelrun& run)
{
    if (!run.req.has(page_listqueue))
        return;
    std::ostream& o = run.out;
    o << "<div align=\"center\"><table !cols=1 width=\"99%\" border=1 cellpadding=5>"
         "<tr bgcolor=\"teal\"><th colspan=1>Message Queue</th></tr>";
    stringlist entries;
    run.store.listqueue(entries, run.mail->setting(&configsettings::QUEUE), 1, 1);
    refstring name;
    for (int n = 1; entries.popfront(name); n++) {
        o << "<tr><td>" << n << ". " << esc(name) << " ... ";
        storefile* f = run.store.openqueuecontrol(name, 1);
        uint32_t holdtime = 0, flags = 0, size = 0, elapsed = 0;
        refstring sender, recipient, messageid, envelopeid, origrecipient;
        int notdue = 0, warn = 0, final = 0;
        bool first = true;
        // Each call fills the variables for one recipient. A control file that did not open (f
        // null) gives no lines, but the entry keeps its row with number and name.
        for (int count = 1; f && run.store.readqueueline(f, holdtime, flags, size, sender, recipient, messageid,
                                                          envelopeid, origrecipient, notdue, warn, final, elapsed);
             count++) {
            // Long lists show their first lines, then only what is still to go.
            if (count > 25 && final && notdue)
                continue;
            // Size, hold time and elapsed time arrive with the recipient lines, so the heading can
            // be written only after the first successful read.
            if (first) {
                o << queuesizetext(size);
                if (holdtime != 0) {
                    // The queue keeps its times on its own clock; shown in local time.
                    char when[32] = "";
                    time_t now = time(nullptr);
                    // The bracket is how far the queue clock runs ahead of system time;
                    // subtracting it converts back. With a lead of 100 seconds, a holdtime of 1100
                    // becomes 1000.
                    time_t t = static_cast<time_t>(holdtime) - (static_cast<time_t>(queueclock(now)) - now);
                    ctime_r(&t, when);
                    o << ", Deferred: " << when;
                }
                if (!origrecipient.isempty())
                    o << ", Receipt: " << esc(origrecipient);
                o << ", Elapsed: " << queueelapsedtext(elapsed) << "<ol>\n";
                first = false;
            }
            // Recipients marked final are struck through, the others are shown plain.
            o << "<li>" << (final ? "<strike>" : "") << esc(recipient) << (final ? "</strike>" : "") << "\n";
        }
        if (f)
            run.store.close(f);
        o << "</ol></td></tr>\n";
    }
    o << "</table></div>";
}
