// The administration program's run: one CGI request, one response on
// standard output. argv[1] is the query string; the body comes on standard
// input and the CGI variables in the environment.
#pragma once

// Answers the exit status: 0, or 1 after a refused or failed change and
// when the request could not be read.
int runwardpanel(int argc, char** argv);
