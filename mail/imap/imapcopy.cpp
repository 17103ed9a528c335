// COPY and UID COPY.
#include <algorithm>
#include <cstdio>
#include <sys/stat.h>

#include "core/configfile.h"
#include "core/textcase.h"
#include "mail/imap/imapmessageset.h"
#include "mail/imap/imapsession.h"
#include "mail/imap/imaptext.h"
#include "store/mailstore.h"

namespace {

// "1:3,7" from ascending numbers.
std::string settext(const std::vector<uint32_t>& numbers)
{
    // For 1, 2, 3, 7 the inner loop moves j from the 1 to the 3, giving "1:3"; the next round
    // starts at 7, finds no neighbour and adds ",7". An empty list gives an empty string.
    std::string out;
    for (size_t i = 0; i < numbers.size();) {
        size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1)
            ++j;
        if (!out.empty())
            out += ',';
        out += std::to_string(numbers[i]);
        if (j > i)
            out += ":" + std::to_string(numbers[j]);
        i = j + 1;
    }
    return out;
}

} // namespace

bool imapsession::cmdcopy()
{
    bool byuid = startsnocase(command.c_str(), "UID");
    std::string args;
    if (!argumenttext(args, byuid ? 2 : 1)) {
        tagged("BAD argument too long");
        return true;
    }
    size_t blank = args.find(' ');
    std::string setword = args.substr(0, blank);
    std::string rest = blank == std::string::npos ? "" : args.substr(blank + 1);
    refstring target;
    const char* p = rest.c_str();
    if (refusedargument(takemailbox(target, p), "COPY"))
        return true;
    imapmessageset set;
    // The bound given to the parser is in the same unit as the set: the largest UID for UID COPY,
    // else the message count.
    if (!set.parse(setword.c_str(), byuid ? largestuid() : static_cast<uint32_t>(messages.size()))) {
        tagged("BAD invalid message set");
        return true;
    }
    if (readonlyname(target)) {
        tagged("NO COPY read-only directory");
        return true;
    }
    refstring root = mailboxroot(target), dir;
    struct stat st;
    // The folder must exist before anything is copied. This is the only answer with TRYCREATE.
    if (!store->folderpath(dir, root, user, target, 0) || ::stat(dir.c_str(), &st) != 0) {
        tagged("NO [TRYCREATE] COPY failed");
        return true;
    }
    uint32_t validity = 0;
    store->readuidstate(validity, root, user, target);
    std::vector<uint32_t> sources, copies;
    bool failed = false, any = false;
    unsigned long number = 0;
    for (const imapmessage& m : messages) {
        // A message's number is its position in the list, so it is counted before unselected
        // messages are skipped.
        ++number;
        uint32_t uid = m.uid;
        if (!set.contains(byuid ? uid : static_cast<uint32_t>(number)))
            continue;
        any = true;
        // A result of 0 means failure and ends the loop. Both lists grow together, so copies holds
        // exactly what has to be removed again.
        uint32_t copy = store->copytofolder(pathof(m), root, user, target, 0);
        if (!copy) {
            failed = true;
            break;
        }
        sources.push_back(uid);
        copies.push_back(copy);
    }
    if (failed) {
        // RFC 3501: a failed COPY leaves the target as it was, so a retry
        // duplicates nothing.
        char name[16];
        for (uint32_t copy : copies) {
            // The file name is the number padded to ten digits: 42 gives /0000000042. A 32-bit
            // number never needs more than ten, so the name fits the buffer.
            std::snprintf(name, sizeof name, "/%010lu", static_cast<unsigned long>(copy));
            store->removemessage(dir + name);
        }
        // TRYCREATE only tells a client to create a folder that is missing
        // (RFC 3501); this one exists, so a retry would fail the same way.
        tagged("NO COPY failed");
    } else if (!any && !byuid) {
        // Sequence numbers that match nothing are an error, but UIDs that match nothing still
        // complete with OK.
        tagged("NO COPY invalid message number");
    } else if (!any) {
        tagged("OK COPY completed");
    } else {
        // settext joins only neighbours that rise by one, so it needs ascending numbers.
        std::sort(copies.begin(), copies.end());
        char head[64];
        std::snprintf(head, sizeof head, "OK [COPYUID %lu ", static_cast<unsigned long>(validity));
        tagged(head + settext(sources) + " " + settext(copies) + "] COPY completed");
    }
    // Runs after failure as well as success, since a failed copy may have added and removed files
    // in the target. The returns above come before any copying.
    clearcache(ownerkey(target));
    return true;
}
