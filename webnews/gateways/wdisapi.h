/* Extension libraries of the web server: the control block a library's
 * HttpExtensionProc receives for one request, and the callbacks through
 * which it answers. A C header: extensions may be written in C or C++.
 *
 * An extension is a shared object (".so") that exports
 *
 *     uint32_t HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb);
 *
 * It writes the complete response itself (status line, head lines, the
 * blank line, the body) through WriteClient; the connection closes after
 * it. The request body is not read ahead: cbAvailable is 0 and the
 * extension reads all cbTotalBytes through ReadClient.
 *
 * The library runs inside the server process: a crash in it ends the
 * server. Several requests may call it at the same time, from different
 * threads.
 *
 * ConnID is valid only during the call of HttpExtensionProc (and for a
 * pending answer, until the server has ended the call). After that every
 * callback given the old ConnID fails and touches nothing.
 */
#ifndef WDISAPI_H
#define WDISAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef void* HCONN; /* pointer-sized connection handle */

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Interface version 4.0: major version in the high 16 bits. */
#define HSE_VERSION_MAJOR 4
#define HSE_VERSION_MINOR 0
#define HSE_VERSION ((DWORD)((HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR))

/* What HttpExtensionProc answers. The server treats every answer as a
 * finished call; after HSE_STATUS_PENDING it waits one second first. */
#define HSE_STATUS_SUCCESS 1
#define HSE_STATUS_SUCCESS_AND_KEEP_CONN 2
#define HSE_STATUS_PENDING 3
#define HSE_STATUS_ERROR 4

#define HSE_LOG_BUFFER_LEN 80

typedef struct EXTENSION_CONTROL_BLOCK EXTENSION_CONTROL_BLOCK;

/* The value of a server variable (the name is upper-cased; the 22 CGI
 * variables exist) into `buffer` with its NUL. On success *size is the
 * value's length and the rest of the buffer is NULs. Fails with *size 0
 * for an unknown name; fails with *size set to the room needed (length
 * plus NUL) and the buffer untouched when it is too small. */
typedef BOOL (*GETSERVERVARIABLE)(HCONN conn, const char* name, void* buffer, DWORD* size);
/* Writes *size bytes to the client; *size becomes the count written (0 on
 * nothing). Fails only on a write error. `reserved` is ignored. */
typedef BOOL (*WRITECLIENT)(HCONN conn, const void* buffer, DWORD* size, DWORD reserved);
/* Reads up to *size bytes of the request body; *size becomes the count
 * read, 0 at its end. Fails on a read error. */
typedef BOOL (*READCLIENT)(HCONN conn, void* buffer, DWORD* size);
/* No service request is supported: always fails. */
typedef BOOL (*SERVERSUPPORTFUNCTION)(HCONN conn, DWORD request, void* buffer, DWORD* size, DWORD* datatype);

struct EXTENSION_CONTROL_BLOCK {
    DWORD cbSize;                 /* sizeof(EXTENSION_CONTROL_BLOCK) */
    DWORD dwVersion;              /* HSE_VERSION */
    HCONN ConnID;                 /* this call; pass it to every callback */
    DWORD dwHttpStatusCode;       /* not read by the server */
    char lpszLogData[HSE_LOG_BUFFER_LEN]; /* not read by the server */
    char* lpszMethod;             /* "POST" or "GET" */
    char* lpszQueryString;        /* the query text after '?' */
    char* lpszPathInfo;           /* always "" */
    char* lpszPathTranslated;     /* the full path of the request's target */
    DWORD cbTotalBytes;           /* the request's Content-Length */
    DWORD cbAvailable;            /* always 0 */
    unsigned char* lpbData;       /* always "" */
    char* lpszContentType;        /* the request's Content-Type */
    GETSERVERVARIABLE GetServerVariable;
    WRITECLIENT WriteClient;
    READCLIENT ReadClient;
    SERVERSUPPORTFUNCTION ServerSupportFunction;
};

/* The entry point every extension exports. */
typedef DWORD (*PFN_HTTPEXTENSIONPROC)(EXTENSION_CONTROL_BLOCK* ecb);

#ifdef __cplusplus
}
#endif

#endif /* WDISAPI_H */
