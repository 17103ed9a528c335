// parsehttpdate: the date values of HTTP heads (Date, Last-Modified,
// Expires) in the forms servers send: "Sun, 06 Nov 1994 08:49:37 GMT",
// "06-Nov-94 08:49:37 GMT", "11/06/94" (month/day/year, no time).
#pragma once

#include <ctime>
#include <string>

// 1 and the broken-down time (zone recognised, not applied; tm_year from
// 1900, tm_mon from 0), or 0 when the text is not such a date or is longer
// than 255 characters.
int parsehttpdate(const std::string& text, struct tm& out);
