// Dates of HTTP heads and mail headers: RFC 1123 in GMT,
// "Sun, 06 Nov 1994 08:49:37 GMT".
#pragma once

#include <ctime>

#include "core/refstring.h"

refstring httpdate(time_t t);
// The same without the per-thread memory of the last answers.
refstring formathttpdate(time_t t);
