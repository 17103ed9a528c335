/*
 * Checks a user name and password through PAM. The password travels as the conversation's data
 * pointer, and PAM calls back for it during the logon. A build without PAM refuses every logon.
 */
#include "platform/pamlogon.h"

#ifdef WD_HAVE_PAM

#include <cstdlib>
#include <cstring>
#include <security/pam_appl.h>

namespace {

// Answers every prompt that asks for a secret with the password; PAM frees
// the answers.
int conversation(int count, const struct pam_message** messages, struct pam_response** responses, void* data)
{
    if (count <= 0 || count > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    // PAM releases the answers with free, so they must come from calloc and strdup. The zeroed
    // entries also serve messages that only inform and need no answer.
    auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!replies)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; i++) {
        int style = messages[i]->msg_style;
        if (style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON) {
            replies[i].resp = ::strdup(static_cast<const char*>(data));
            if (!replies[i].resp) {
                // On failure PAM receives no array, so the copies made so far are freed here.
                for (int j = 0; j < i; j++)
                    std::free(replies[j].resp);
                std::free(replies);
                return PAM_BUF_ERR;
            }
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

} // namespace

int pamlogon(const char* user, const char* password)
{
    // Empty values are refused before PAM is asked.
    if (!user || !*user || !password || !*password)
        return 0;
    struct pam_conv conv = {conversation, const_cast<char*>(password)};
    pam_handle_t* handle = nullptr;
    if (pam_start("wendrake", user, &conv, &handle) != PAM_SUCCESS)
        return 0;
    int rc = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    // A right password is not enough: this step refuses accounts that are, for instance, expired.
    if (rc == PAM_SUCCESS)
        rc = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    pam_end(handle, rc);
    return rc == PAM_SUCCESS ? 1 : 0;
}

#else

int pamlogon(const char*, const char*)
{
    return 0;
}

#endif
