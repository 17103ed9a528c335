// Test-only stops at the exact step a crash test needs: WD_CRASHPOINT names
// a point ("name", or "name:N" for its Nth pass) and the process kills
// itself there with SIGKILL, as kill -9 at that moment would. Unset, a
// point costs one comparison.
#pragma once

void crashpoint(const char* name);
