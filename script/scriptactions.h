// The handler type of the script actions' table (scriptactions.cpp): it runs
// one action text on the context and answers 0 to go on, 1 to stop the script.
#pragma once

#include "core/refstring.h"

class scriptengine;
class scriptoutput;
class mailsender;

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
// A script's file name opened beneath the script's root with open(2) flags:
// neither the name nor a symbolic link on its way may lead out. -1 (and a
// log line naming the action when the name is refused) otherwise.
int openscriptfile(scriptengine& e, const char* action, const refstring& name, int flags);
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

// Connection actions (scriptconnections.cpp).
int authaction(scriptengine& e, const char* text);
int isconnectedaction(scriptengine& e, const char* text);
int disconnectaction(scriptengine& e, const char* text);
int tcpconnectaction(scriptengine& e, const char* text);
int udpconnectaction(scriptengine& e, const char* text);
int tcpserveraction(scriptengine& e, const char* text);
int udpserveraction(scriptengine& e, const char* text);
int acceptaction(scriptengine& e, const char* text);
int timeoutaction(scriptengine& e, const char* text);
// write( and read( on the current connection (`out` is its output).
void writeconnection(scriptengine& e, scriptoutput* out, const refstring& value);
int readconnection(scriptengine& e, const refstring& name);

// Web client actions (scriptwebclient.cpp).
int httpproxyaction(scriptengine& e, const char* text);
int httpauthaction(scriptengine& e, const char* text);
int geturlaction(scriptengine& e, const char* text);
int posturlaction(scriptengine& e, const char* text);
int clearformaction(scriptengine& e, const char* text);
int addformaction(scriptengine& e, const char* text);
int clearheadersaction(scriptengine& e, const char* text);
int addheaderaction(scriptengine& e, const char* text);
int httplogaction(scriptengine& e, const char* text);
// Sending actions (scriptsending.cpp).
int forwardldapaction(scriptengine& e, const char* text);
int postldapaction(scriptengine& e, const char* text);
int forwardmailtoaction(scriptengine& e, const char* text);
int postmailtoaction(scriptengine& e, const char* text);
int forwardnewsaction(scriptengine& e, const char* text);
int postnewsaction(scriptengine& e, const char* text);
int forwardtolistaction(scriptengine& e, const char* text);
int posttolistaction(scriptengine& e, const char* text);
int forwardcclistaction(scriptengine& e, const char* text);
int postcclistaction(scriptengine& e, const char* text);
int forwardbcclistaction(scriptengine& e, const char* text);
int postbcclistaction(scriptengine& e, const char* text);
int forwardfileaction(scriptengine& e, const char* text);
int postfileaction(scriptengine& e, const char* text);
int postserveraction(scriptengine& e, const char* text);
int replyaction(scriptengine& e, const char* text);
int sendldapaction(scriptengine& e, const char* text);
int sendmailtoaction(scriptengine& e, const char* text);
int sendnewsaction(scriptengine& e, const char* text);
int sendtolistaction(scriptengine& e, const char* text);
int sendcclistaction(scriptengine& e, const char* text);
int sendbcclistaction(scriptengine& e, const char* text);
int attachaction(scriptengine& e, const char* text);
int addtoaction(scriptengine& e, const char* text);
int delfromaction(scriptengine& e, const char* text);

// Hands a generated message to a sender: raw sets its rawmessage flag; the
// subject gets the Auto-Submitted line; address and subject values lose
// their line breaks. 1 when the sender's send answered 0 or more, else 0.
int sendgenerated(mailsender& s, const refstring& from, const refstring& replyto, const refstring& to,
                  const refstring& cc, const refstring& bcc, const refstring& subject, const refstring& body, int raw,
                  const refstring& envelopesender);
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
