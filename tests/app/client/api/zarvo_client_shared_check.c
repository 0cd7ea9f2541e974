/* A C program against the shared client library alone: the public header is
   C, and the library starts, answers and shuts down through its exports.
   Argument: a directory to make and use as the data directory. */
#include "app/client/api/zarvo_client_api.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

static int check(int condition, const char* what)
{
    if (!condition)
        fprintf(stderr, "failed: %s\n", what);
    return condition ? 0 : 1;
}

int main(int argc, char** argv)
{
    int failures = 0;
    int major = 0;
    int minor = 0;
    char* version = NULL;
    zarvo_opaque_handle session = NULL;
    int32_t state = 0;
    if (argc != 2 || (mkdir(argv[1], 0700) != 0 && errno != EEXIST && check(0, "a data directory")))
        return 2;
    failures += check(zarvoStartup(argv[1]) == ZARVO_OK, "start-up");
    failures += check(zarvoVersion(&major, &minor) == ZARVO_OK && major == 4 && minor == 3, "version");
    failures += check(zarvoVersionString(&version) == ZARVO_OK && strncmp(version, "4.3.0", 5) == 0, "version text");
    zarvoFree(version);
    failures += check(zarvoOpenSessionBare(&session) == ZARVO_OK, "a bare session");
    failures += check(zarvoTunnelInfo((zarvo_opaque_tunnel)1, ZARVO_TUNNEL_INFO_STATE, sizeof state, &state) ==
                          ZARVO_BAD_TUNNEL_HANDLE,
                      "an unknown tunnel");
    failures += check(strcmp(zarvoStatusStr(ZARVO_BAD_TUNNEL_HANDLE), "invalid tunnel") == 0, "a status text");
    failures += check(zarvoCloseSession(session) == ZARVO_OK, "closing the session");
    failures += check(zarvoShutdown() == ZARVO_OK, "shutdown");
    failures += check(zarvoOpenSessionBare(&session) == ZARVO_NOT_STARTED, "not started after shutdown");
    return failures == 0 ? 0 : 1;
}
