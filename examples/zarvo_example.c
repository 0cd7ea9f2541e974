/*
 * A C program that uses the Zarvo client library through its public header
 * alone: it starts the library on a data directory, opens a guest session,
 * lists the devices on the LAN, opens a stream to the first of them, has a
 * few bytes echoed, closes everything and shuts the library down. Each
 * call's status is printed with its text.
 *
 * Usage: zarvo_example DATA_DIRECTORY
 * The directory is made when missing; the library keeps its configuration
 * file, log and certificate store there.
 */
#include <zarvo/zarvo_client_api.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* What a read waits for the echo at most, in milliseconds. */
#define ECHO_WAIT_MS 10000
/* Reads that may deliver parts of the echo before the program gives up. */
#define MAX_ECHO_READS 16

static int succeeded(const char* call, zarvo_status status)
{
    printf("%s: %u (%s)\n", call, status, zarvoStatusStr(status));
    return status == ZARVO_OK;
}

static void freeList(char** list, int count)
{
    int i;
    for (i = 0; i < count; ++i)
        zarvoFree(list[i]);
    zarvoFree(list);
}

/* Writes the greeting and reads until as many bytes came back; they must be the same. */
static int echo(zarvo_opaque_stream stream)
{
    static const char greeting[] = "Hello from C";
    const size_t length = sizeof greeting - 1;
    char echoed[sizeof greeting];
    size_t received = 0;
    int reads;
    const int32_t waitMs = ECHO_WAIT_MS;
    if (!succeeded("zarvoStreamSetOption(receive time-out)",
                   zarvoStreamSetOption(stream, ZARVO_STREAM_OPTION_RECEIVE_TIMEOUT, &waitMs, sizeof waitMs)))
        return 0;
    if (!succeeded("zarvoStreamWrite", zarvoStreamWrite(stream, greeting, length)))
        return 0;
    for (reads = 0; reads < MAX_ECHO_READS && received < length; ++reads) {
        size_t got = 0;
        if (!succeeded("zarvoStreamReadIntoBuf",
                       zarvoStreamReadIntoBuf(stream, echoed + received, length - received, &got)))
            return 0;
        received += got;
    }
    echoed[received] = '\0';
    printf("sent \"%s\", received \"%s\"\n", greeting, echoed);
    return received == length && memcmp(echoed, greeting, length) == 0;
}

/* The stream part: the first device listed, a stream to it, the echo. */
static int echoWithFirstDevice(zarvo_opaque_handle session)
{
    char** devices = NULL;
    int count = 0;
    int echoed = 0;
    zarvo_opaque_stream stream = NULL;
    int i;
    if (!succeeded("zarvoGetLocalDevices", zarvoGetLocalDevices(&devices, &count)))
        return 0;
    for (i = 0; i < count; ++i)
        printf("device on the LAN: %s\n", devices[i]);
    if (count == 0) {
        printf("no device on the LAN\n");
        freeList(devices, count);
        return 0;
    }
    if (succeeded("zarvoStreamOpen", zarvoStreamOpen(&stream, session, devices[0]))) {
        echoed = echo(stream);
        echoed = succeeded("zarvoStreamClose", zarvoStreamClose(stream)) && echoed;
    }
    freeList(devices, count);
    return echoed;
}

int main(int argc, char** argv)
{
    zarvo_opaque_handle session = NULL;
    int passed = 0;
    if (argc != 2) {
        fprintf(stderr, "usage: %s DATA_DIRECTORY\n", argv[0]);
        return 2;
    }
    if (succeeded("zarvoStartup", zarvoStartup(argv[1]))) {
        /* The guest profile comes with the library's installed resources. */
        if (succeeded("zarvoOpenSession(guest)", zarvoOpenSession(&session, "guest", ""))) {
            passed = echoWithFirstDevice(session);
            passed = succeeded("zarvoCloseSession", zarvoCloseSession(session)) && passed;
        }
    }
    succeeded("zarvoShutdown", zarvoShutdown());
    return passed ? 0 : 1;
}
