// Password checks by the system's own logins (PAM service "wendrake"), used
// only where the configuration asks for system logins.
#pragma once

// 1 when the system accepts `password` for `user` (authentication and
// account checks), else 0. Built without PAM support it always answers 0.
int pamlogon(const char* user, const char* password);
