// The history checked against the groups: made anew from every group's
// articles when it cannot be used, and brought up to date when it is older
// than the groups (put back from a backup), never trusted over them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/refstring.h"
#include "webnews/news/historyindex.h"

class mailstorebase;

// Set while this thread rebuilds the history, for its scope whatever ends
// it: the groups a rebuild loads on the way are recorded by the rebuild,
// not through the history's writers (which wait for the rebuild).
class historyrebuildscope {
public:
    historyrebuildscope();
    ~historyrebuildscope();
    historyrebuildscope(const historyrebuildscope&) = delete;
    historyrebuildscope& operator=(const historyrebuildscope&) = delete;
    static bool active();

private:
    bool outer;
};

// Every group's articles under root's "#news" recorded into aside (an
// index built aside), stamped `now`.
bool rebuildhistory(mailstorebase* store, const refstring& root, historyindex& aside, uint32_t now);

// The articles the groups hold beyond what the history knows, recorded into
// index: in each group those numbered above the highest number that any
// history line names for it (article numbers only grow, so whatever came
// after the history's state lies there). `highest` is per folder
// ("#news/a/b"). Answers false when the index fails; `added` counts them.
bool catchuphistory(mailstorebase* store, const refstring& root, const std::map<std::string, uint32_t>& highest,
                    historyindex& index, uint32_t now, uint64_t& added);
