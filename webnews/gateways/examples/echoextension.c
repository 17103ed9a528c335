/* An example extension library: answers GET with a greeting and its call
 * count, echoes a POST body read through ReadClient, and shows one server
 * variable. Built against webnews/gateways/wdisapi.h only.
 *
 *   GET  /cgi-bin/echo.so            greeting and call count
 *   GET  /cgi-bin/echo.so?var=NAME   the value of one server variable
 *   GET  /cgi-bin/echo.so?small      a server variable into a 4-byte buffer
 *   GET  /cgi-bin/echo.so?support    asks the server to send the head
 *   GET  /cgi-bin/echo.so?keep       answers, keeps its handle, says pending
 *   GET  /cgi-bin/echo.so?stale      uses the handle kept by "keep"
 *   POST /cgi-bin/echo.so            the body back
 */
#include <stdio.h>
#include <string.h>

#include "webnews/gateways/wdisapi.h"

static unsigned long calls;
static HCONN kept;

static void put(EXTENSION_CONTROL_BLOCK* ecb, const char* text)
{
    DWORD size = (DWORD)strlen(text);
    ecb->WriteClient(ecb->ConnID, text, &size, 0);
}

static void head(EXTENSION_CONTROL_BLOCK* ecb)
{
    put(ecb, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n");
}

static DWORD echo(EXTENSION_CONTROL_BLOCK* ecb)
{
    char line[64];
    char buffer[4096];
    DWORD total = 0;
    head(ecb);
    snprintf(line, sizeof line, "length=%lu\n", (unsigned long)ecb->cbTotalBytes);
    put(ecb, line);
    while (total < ecb->cbTotalBytes) {
        DWORD size = sizeof buffer;
        if (!ecb->ReadClient(ecb->ConnID, buffer, &size) || size == 0)
            break;
        total += size;
        ecb->WriteClient(ecb->ConnID, buffer, &size, 0);
    }
    return HSE_STATUS_SUCCESS;
}

static DWORD variable(EXTENSION_CONTROL_BLOCK* ecb, const char* name)
{
    char value[1024];
    char line[1200];
    DWORD size = sizeof value;
    head(ecb);
    if (ecb->GetServerVariable(ecb->ConnID, name, value, &size))
        snprintf(line, sizeof line, "%s=%s\n", name, value);
    else
        snprintf(line, sizeof line, "%s failed size=%lu\n", name, (unsigned long)size);
    put(ecb, line);
    return HSE_STATUS_SUCCESS;
}

static DWORD small(EXTENSION_CONTROL_BLOCK* ecb)
{
    char value[5] = "xxxx";
    char line[128];
    DWORD size = 4;
    BOOL ok = ecb->GetServerVariable(ecb->ConnID, "SERVER_SOFTWARE", value, &size);
    head(ecb);
    snprintf(line, sizeof line, "ok=%d size=%lu buffer=%s\n", (int)ok, (unsigned long)size, value);
    put(ecb, line);
    return HSE_STATUS_SUCCESS;
}

static DWORD stale(EXTENSION_CONTROL_BLOCK* ecb)
{
    char line[128];
    char value[64];
    char buffer[16];
    DWORD wsize = 5, vsize = sizeof value, rsize = sizeof buffer;
    BOOL w = ecb->WriteClient(kept, "stale", &wsize, 0);
    BOOL v = ecb->GetServerVariable(kept, "SERVER_NAME", value, &vsize);
    BOOL r = ecb->ReadClient(kept, buffer, &rsize);
    head(ecb);
    snprintf(line, sizeof line, "kept=%d write=%d variable=%d read=%d\n", kept != 0, (int)w, (int)v, (int)r);
    put(ecb, line);
    return HSE_STATUS_SUCCESS;
}

DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb)
{
    const char* query = ecb->lpszQueryString;
    char line[64];
    calls++;
    if (strcmp(ecb->lpszMethod, "POST") == 0)
        return echo(ecb);
    if (strncmp(query, "var=", 4) == 0)
        return variable(ecb, query + 4);
    if (strcmp(query, "small") == 0)
        return small(ecb);
    if (strcmp(query, "stale") == 0)
        return stale(ecb);
    if (strcmp(query, "support") == 0) {
        /* The server sends no head for an extension: it writes its own. */
        BOOL ok = ecb->ServerSupportFunction(ecb->ConnID, 3, NULL, NULL, NULL);
        head(ecb);
        snprintf(line, sizeof line, "support=%d\n", (int)ok);
        put(ecb, line);
        return HSE_STATUS_SUCCESS;
    }
    head(ecb);
    snprintf(line, sizeof line, "hello from the extension\ncalls=%lu\n", calls);
    put(ecb, line);
    if (strcmp(query, "keep") == 0) {
        kept = ecb->ConnID;
        return HSE_STATUS_PENDING;
    }
    return HSE_STATUS_SUCCESS;
}
