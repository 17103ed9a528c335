// The handler type of the script actions' table (scriptactions.cpp): it runs
// one action text on the context and answers 0 to go on, 1 to stop the script.
#pragma once

class scriptengine;

using scriptaction = int (*)(scriptengine& engine, const char* text);
