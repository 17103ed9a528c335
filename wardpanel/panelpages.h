// The page sections of the administration program. Each looks only at its
// own page flags in run.req and writes to run.out; a change that succeeds
// sets the flag of the list that follows it.
#pragma once

#include <string>

#include "wardpanel/panelrun.h"

// Frame and home page (pageframe.cpp).
std::string refreshtarget(const panelrequest& request);
void writeframe(panelrun& run);
void writehome(panelrun& run);
// Foreign HTML made harmless before a page shows it.
std::string neutralisehtml(std::string text);

// Grabber list (grabberpages.cpp): the entry forms and changes, then the list.
void grabberchanges(panelrun& run);
void grabberlist(panelrun& run);

// Accounts (accountpages.cpp).
void accountchanges(panelrun& run);
void accountexport(panelrun& run);
void accountlist(panelrun& run);

// Aliases and virtual users (aliaspages.cpp): forms, changes, then the list.
void aliaspages(panelrun& run);
void virtuserpages(panelrun& run);

// Configuration pages (configpages.cpp): the posted row written back into
// its file, then the Domains, Mail, News, FTP and Web pages.
void configwriteback(panelrun& run);
void domainpage(panelrun& run);
void mailpage(panelrun& run);
void servicepages(panelrun& run); // News, FTP and Web

// The DNS and web tests of the hosted domains (testpages.cpp).
void dnstestpage(panelrun& run);
void webtestpage(panelrun& run);

// The Security page and the certificate actions (certpages.cpp).
void certpages(panelrun& run);

// The mail queue (queuepage.cpp).
void queuepage(panelrun& run);
