/*
 * Keeps two port texts under one mutex, so that a getter never reads one while it is being
 * replaced; an empty argument to the setter leaves that port unchanged.
 */
#include "core/ownlisteners.h"

#include <mutex>

namespace {

std::mutex portsmutex;
refstring smtp = "25";
refstring nntp = "119";

} // namespace

void setownlistenerports(const refstring& smtpport, const refstring& nntpport)
{
    std::lock_guard<std::mutex> g(portsmutex);
    if (!smtpport.isempty())
        smtp = smtpport;
    if (!nntpport.isempty())
        nntp = nntpport;
}

refstring ownsmtpport()
{
    std::lock_guard<std::mutex> g(portsmutex);
    return smtp;
}

refstring ownnntpport()
{
    std::lock_guard<std::mutex> g(portsmutex);
    return nntp;
}
