/*
 * The client library's public interface: the only way into it.
 *
 * Every function returns a zarvo_status (zarvoStatusStr gives its text),
 * except zarvoStatusStr itself. Handles are opaque keys: never dereference
 * them. What the caller must know:
 *  - every buffer, text and string array handed out through an out-argument
 *    is released with zarvoFree (for a string array: each string, then the
 *    array itself);
 *  - zarvoStreamRead hands out exactly the bytes read, with no terminating
 *    NUL: its result is not a string;
 *  - a NULL pointer where none is allowed gives ZARVO_ILLEGAL_PARAMETER and is
 *    never dereferenced (zarvoStreamSetOption: ZARVO_BAD_STREAM_OPTION_ARGUMENT);
 *  - a thread inside an API call (for example in a callback of
 *    zarvoAsyncFetchBlocking) must not call zarvoShutdown: it would wait for
 *    itself for ever.
 */
#ifndef ZARVO_CLIENT_API_H
#define ZARVO_CLIENT_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int zarvo_status;

#define ZARVO_OK 0u
#define ZARVO_NO_PROFILE_FOUND 1u
#define ZARVO_CONFIG_READ_FAILED 2u
#define ZARVO_NOT_STARTED 3u
#define ZARVO_SESSION_REQUIRED 4u
#define ZARVO_CERT_OR_KEY_UNREADABLE 5u
#define ZARVO_KEY_DECRYPT_FAILED 6u
#define ZARVO_PORTAL_LOGIN_FAILED 7u
#define ZARVO_PORTAL_SIGNING_FAILED 8u
#define ZARVO_CERT_SAVE_FAILED 9u
#define ZARVO_EMAIL_IN_USE 10u
#define ZARVO_EMAIL_INVALID 11u
#define ZARVO_NETWORK_UNAVAILABLE 12u
#define ZARVO_HOST_CONNECT_FAILED 13u
#define ZARVO_STREAMING_NOT_SUPPORTED 14u
#define ZARVO_BAD_STREAM_HANDLE 15u
#define ZARVO_DATA_PENDING 16u
#define ZARVO_BUFFER_FULL 17u
#define ZARVO_FAILED 18u
#define ZARVO_BAD_TUNNEL_HANDLE 19u
#define ZARVO_ILLEGAL_PARAMETER 20u
#define ZARVO_INVALID_RESOURCE 21u
#define ZARVO_BAD_STREAM_OPTION 22u
#define ZARVO_BAD_STREAM_OPTION_ARGUMENT 23u
#define ZARVO_OPERATION_ABORTED 24u
#define ZARVO_STREAM_CLOSED 25u
#define ZARVO_FAILED_WITH_JSON_ERROR 26u

typedef struct zarvo_opaque_handle_s* zarvo_opaque_handle;
typedef struct zarvo_opaque_stream_s* zarvo_opaque_stream;
typedef struct zarvo_opaque_tunnel_s* zarvo_opaque_tunnel;
typedef struct zarvo_opaque_async_resource_s* zarvo_opaque_async_resource;

typedef enum {
    ZARVO_CONNECTION_LOCAL = 0,
    ZARVO_CONNECTION_P2P = 1,
    ZARVO_CONNECTION_RELAY = 2,
    ZARVO_CONNECTION_UNKNOWN = 3,
    /* Reported only for streams. */
    ZARVO_CONNECTION_RELAY_MICRO = 4
} zarvo_connection_type;

typedef enum {
    /* int32_t milliseconds a read waits for data: -1 for ever (the default), 0 not at all. */
    ZARVO_STREAM_OPTION_RECEIVE_TIMEOUT = 1,
    /* int32_t milliseconds; stored with the stream, limits no write. */
    ZARVO_STREAM_OPTION_SEND_TIMEOUT = 2
} zarvo_stream_option;

typedef enum {
    ZARVO_TUNNEL_INFO_VERSION = 0,    /* int32_t, always 1 */
    ZARVO_TUNNEL_INFO_STATE = 1,      /* int32_t, a zarvo_tunnel_state */
    ZARVO_TUNNEL_INFO_LAST_ERROR = 2, /* int32_t event code */
    ZARVO_TUNNEL_INFO_PORT = 3        /* uint16_t local port */
} zarvo_tunnel_info_selector;

typedef enum {
    ZARVO_TUNNEL_CLOSED = -1,
    ZARVO_TUNNEL_CONNECTING = 0,
    ZARVO_TUNNEL_READY_FOR_RECONNECT = 1,
    ZARVO_TUNNEL_UNKNOWN_CONNECTION = 2,
    ZARVO_TUNNEL_LOCAL = 3,
    ZARVO_TUNNEL_REMOTE_P2P = 4,
    ZARVO_TUNNEL_REMOTE_RELAY = 5,
    ZARVO_TUNNEL_REMOTE_RELAY_MICRO = 6
} zarvo_tunnel_state;

typedef enum {
    /* data: the MIME type text, owned by the resource. */
    ZARVO_ASYNC_MIMETYPE = 0,
    /* data: pointer to the result length (uint64_t). */
    ZARVO_ASYNC_DATA_READY = 1,
    /* data: the request's status carried in the pointer value. */
    ZARVO_ASYNC_CLOSED = 2
} zarvo_async_status;

typedef enum {
    /* The callback put as many bytes into the buffer as it wrote into the length. */
    ZARVO_ASYNC_POST_DATA = 0,
    ZARVO_ASYNC_POST_DATA_END = 1
} zarvo_async_post_data_status;

/* Accepted by zarvoRegisterForProgressEvent and never reported. */
typedef enum { ZARVO_PROGRESS_CONNECT = 0 } zarvo_progress_event;

typedef void (*zarvo_log_callback)(const char* line, size_t length);
typedef void (*zarvo_progress_callback)(zarvo_progress_event event, void* data);
typedef void (*zarvo_async_callback)(zarvo_async_status status, void* data, void* userData);
/* Fills at most capacity bytes of buffer and writes their count to length. */
typedef zarvo_async_post_data_status (*zarvo_async_post_data_callback)(char* buffer, uint64_t capacity,
                                                                        uint64_t* length, void* userData);

zarvo_status zarvoOpenSession(zarvo_opaque_handle* session, const char* email, const char* password);
zarvo_status zarvoOpenSessionBare(zarvo_opaque_handle* session);
zarvo_status zarvoCloseSession(zarvo_opaque_handle session);
/* NULL clears the pairs. */
zarvo_status zarvoSetBasestationAuthJson(zarvo_opaque_handle session, const char* json);
/* keyId and key point to 16 bytes each. */
zarvo_status zarvoSetLocalConnectionPsk(zarvo_opaque_handle session, const char* deviceHost,
                                        const uint8_t* keyId, const uint8_t* key);
/* error may be NULL. */
zarvo_status zarvoRpcSetDefaultInterface(zarvo_opaque_handle session, const char* interfaceXml, char** error);
zarvo_status zarvoRpcSetInterface(zarvo_opaque_handle session, const char* deviceHost, const char* interfaceXml,
                                  char** error);
/* json: the result document, or with ZARVO_FAILED_WITH_JSON_ERROR the error document
   {"error": {"body", "detail", "event", "header"}}. */
zarvo_status zarvoRpcInvoke(zarvo_opaque_handle session, const char* url, char** json);
zarvo_status zarvoFetchUrl(zarvo_opaque_handle session, const char* url, char** result, uint64_t* length,
                           char** mimeType);
zarvo_status zarvoSubmitPostData(zarvo_opaque_handle session, const char* url, const char* postData,
                                 uint64_t postDataLength, const char* postDataMimeType, char** result,
                                 uint64_t* length, char** mimeType);
/* Writes the token without a terminating NUL. */
zarvo_status zarvoGetSessionToken(zarvo_opaque_handle session, char* buffer, size_t bufferSize, size_t* length);

zarvo_status zarvoStreamOpen(zarvo_opaque_stream* stream, zarvo_opaque_handle session, const char* deviceHost);
zarvo_status zarvoStreamClose(zarvo_opaque_stream stream);
/* data: exactly the bytes read, no terminating NUL. */
zarvo_status zarvoStreamRead(zarvo_opaque_stream stream, char** data, size_t* length);
zarvo_status zarvoStreamReadIntoBuf(zarvo_opaque_stream stream, char* buffer, size_t bufferSize, size_t* length);
zarvo_status zarvoStreamWrite(zarvo_opaque_stream stream, const char* data, size_t length);
zarvo_status zarvoStreamConnectionType(zarvo_opaque_stream stream, zarvo_connection_type* type);
zarvo_status zarvoStreamSetOption(zarvo_opaque_stream stream, zarvo_stream_option option, const void* value,
                                  size_t valueSize);

/* localPort: 0 (any free port) to 65535, else ZARVO_ILLEGAL_PARAMETER. remoteHost may be NULL;
   exactly "localhost" is taken as "127.0.0.1". Returns once the tunnel has started: its
   connect and listener show later in zarvoTunnelInfo. */
zarvo_status zarvoTunnelOpenTcp(zarvo_opaque_tunnel* tunnel, zarvo_opaque_handle session, int localPort,
                                const char* deviceHost, const char* remoteHost, int remotePort);
zarvo_status zarvoTunnelClose(zarvo_opaque_tunnel tunnel);
/* Writes the selected value at the buffer's start and zeroes the rest of a larger buffer;
   a buffer too small for the value gives ZARVO_ILLEGAL_PARAMETER, a NULL or empty one
   ZARVO_OK with nothing written. */
zarvo_status zarvoTunnelInfo(zarvo_opaque_tunnel tunnel, zarvo_tunnel_info_selector selector, size_t bufferSize,
                             void* buffer);

zarvo_status zarvoAsyncInit(zarvo_opaque_handle session, zarvo_opaque_async_resource* resource, const char* url);
zarvo_status zarvoAsyncClose(zarvo_opaque_async_resource resource);
zarvo_status zarvoAsyncSetPostData(zarvo_opaque_async_resource resource, const char* postDataMimeType,
                                   zarvo_async_post_data_callback callback, void* userData);
zarvo_status zarvoAsyncSetPostDataNoCb(zarvo_opaque_async_resource resource, const char* postDataMimeType);
zarvo_status zarvoAsyncPostData(zarvo_opaque_async_resource resource, const char* data, uint64_t length);
zarvo_status zarvoAsyncPostClose(zarvo_opaque_async_resource resource);
zarvo_status zarvoAsyncFetch(zarvo_opaque_async_resource resource, zarvo_async_callback callback, void* userData);
/* Runs the callbacks on the calling thread; returns after the closed callback, or
   18 at once when the resource is stopped or already being fetched. */
zarvo_status zarvoAsyncFetchBlocking(zarvo_opaque_async_resource resource, zarvo_async_callback callback,
                                     void* userData);
zarvo_status zarvoGetAsyncData(zarvo_opaque_async_resource resource, char* buffer, uint64_t bufferSize,
                               uint64_t* length);
zarvo_status zarvoAbortAsync(zarvo_opaque_async_resource resource);

zarvo_status zarvoVersion(int* major, int* minor);
zarvo_status zarvoVersionString(char** version);
/* homeDirectory may be NULL: the default per-user data directory. */
zarvo_status zarvoStartup(const char* homeDirectory);
zarvo_status zarvoShutdown(void);
zarvo_status zarvoSetApplicationName(const char* name);
/* directory may be NULL: the user data directory. */
zarvo_status zarvoInstallDefaultStaticResources(const char* directory);
/* directory may be NULL: no override. */
zarvo_status zarvoSetStaticResourceDir(const char* directory);
zarvo_status zarvoSetOption(const char* name, const char* value);

#ifdef __cplusplus
}
/* C++ linkage: its exported name carries its parameter types. */
zarvo_status zarvoLookupExistingProfile(char** profileId);
extern "C" {
#endif

zarvo_status zarvoCreateProfile(const char* email, const char* password);
zarvo_status zarvoCreateSelfSignedProfile(const char* profileId, const char* password);
zarvo_status zarvoRemoveProfile(const char* profileId);
zarvo_status zarvoGetFingerprint(const char* profileId, uint8_t fingerprint[16]);
zarvo_status zarvoSignup(const char* email, const char* password);
zarvo_status zarvoResetAccountPassword(const char* email);
zarvo_status zarvoRegisterLogCallback(zarvo_log_callback callback);
/* count + 1 entries, the last one NULL. */
zarvo_status zarvoGetProtocolPrefixes(char*** prefixes, int* count);
zarvo_status zarvoGetCertificates(char*** profileIds, int* count);
zarvo_status zarvoGetLocalDevices(char*** deviceIds, int* count);
zarvo_status zarvoRegisterForProgressEvent(zarvo_progress_event event, zarvo_progress_callback callback);
/* memory may be NULL. */
zarvo_status zarvoFree(void* memory);
/* host may be NULL: the portal host. */
zarvo_status zarvoProbeNetwork(uint64_t timeoutMs, const char* host);
/* Never NULL; "" for an unknown status. */
const char* zarvoStatusStr(zarvo_status status);
zarvo_status zarvoConnectionType(zarvo_opaque_handle session, const char* deviceHost, zarvo_connection_type* type);

#ifdef __cplusplus
}
#endif

#endif /* ZARVO_CLIENT_API_H */
