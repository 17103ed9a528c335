// The handler type of the script actions' table (scriptactions.cpp): it runs
// one action text on the context and answers 0 to go on, 1 to stop the script.
#pragma once

class scriptengine;

using scriptaction = int (*)(scriptengine& engine, const char* text);

// Output actions (scriptoutput.cpp).
int echoline(scriptengine& e, const char* text);
int echoaction(scriptengine& e, const char* text);
int echobinaction(scriptengine& e, const char* text);
int writeaction(scriptengine& e, const char* text);
int writebinaction(scriptengine& e, const char* text);
int printaction(scriptengine& e, const char* text);
int printlnaction(scriptengine& e, const char* text);
int logaction(scriptengine& e, const char* text);
int logbinaction(scriptengine& e, const char* text);
int readaction(scriptengine& e, const char* text);
int sendfileaction(scriptengine& e, const char* text);

// File actions (scriptfiles.cpp).
int fileaction(scriptengine& e, const char* text);
int appendaction(scriptengine& e, const char* text);
int storeaction(scriptengine& e, const char* text);
int storebinaction(scriptengine& e, const char* text);
int flogaction(scriptengine& e, const char* text);
int flogbinaction(scriptengine& e, const char* text);
int loadaction(scriptengine& e, const char* text);
int removeaction(scriptengine& e, const char* text);
int dirlistaction(scriptengine& e, const char* text);

// Text actions (scripttext.cpp).
int splitaction(scriptengine& e, const char* text);
int wsplitaction(scriptengine& e, const char* text);
int replaceaction(scriptengine& e, const char* text);
int strlenaction(scriptengine& e, const char* text);
int urlencodeaction(scriptengine& e, const char* text);
int htmlencodeaction(scriptengine& e, const char* text);
int htmlaltaction(scriptengine& e, const char* text);
int fdateaction(scriptengine& e, const char* text);
int randaction(scriptengine& e, const char* text);

// Remote message actions (scriptremote.cpp).
int flagsaction(scriptengine& e, const char* text);
int getmsgbyuidaction(scriptengine& e, const char* text);
int getmsgbyseqaction(scriptengine& e, const char* text);
int sortaction(scriptengine& e, const char* text);
int sortexaction(scriptengine& e, const char* text);
int savetoaction(scriptengine& e, const char* text);
// The message variables (f r t c d y s b) from the message last fetched into
// the current remote mailbox, and U A D E _ from its Reply-To.
void setremotevars(scriptengine& e);

// Folder actions on the current message and the user's folders (scriptfolders.cpp).
int listaction(scriptengine& e, const char* text);
int createaction(scriptengine& e, const char* text);
int deleteaction(scriptengine& e, const char* text);
int moveaction(scriptengine& e, const char* text);
int copyaction(scriptengine& e, const char* text);
int saveaction(scriptengine& e, const char* text);
int rawaction(scriptengine& e, const char* text);

// Account actions (scriptaccounts.cpp).
int loginaction(scriptengine& e, const char* text);
int adduseraction(scriptengine& e, const char* text);
int moduseraction(scriptengine& e, const char* text);
int setquotaaction(scriptengine& e, const char* text);
int setpassaction(scriptengine& e, const char* text);
int deluseraction(scriptengine& e, const char* text);
// Whether the script may act for its user: always outside a page; in a page
// only when the request's password checks.
bool userverified(scriptengine& e);
