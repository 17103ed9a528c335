// select ldap and the result loop over its rows (scriptldap.cpp).
#pragma once

#include "script/scriptengine.h"

// The rest of a "select ldap " line ("host, filter", a value): searches and
// keeps the entries as the depth's result rows; the depth's list file
// becomes host + ".csv" below the script's root; sets # to the count.
void ldapselect(scriptengine& e, scriptengine::selection& here, const refstring& rest);
// Takes the next row: its values into 1, 2, ... and the attribute map;
// false when none is left.
bool ldapnextrow(scriptengine& e, scriptengine::selection& rows);
