/* The scripted peer of peer.h, for Windows (a message-mode named pipe) and
 * Linux (an AF_UNIX SOCK_SEQPACKET socket). */
#if !defined(_WIN32)
#define _DEFAULT_SOURCE 1
#endif

#include "peer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The shortest request accepted, and also the offset at which the body starts in a reply. */
#define PEER_HEADER_SIZE 20u
#define PEER_MESSAGE_MAX 4096u
#define PEER_WAIT_MS 10000

/* peerSetScript fills these before the thread starts. The thread then updates peerServed, and
   peer_finish reads it only once the thread has ended, so no lock is needed. */
static unsigned char peerBody[256];
static unsigned peerBodyLength;
static unsigned peerExchanges;
static int peerServed;

/* The answer to `request` (at least a header long) in `reply`; its size. */
static unsigned peerReply(const unsigned char* request, unsigned char* reply) {
    /* Copying the whole header echoes the request's other fields; only bytes 8 to 15 are then
       replaced. With a 4-byte body, bytes 12 to 15 become 04 00 00 00 and the returned size is 24. */
    memcpy(reply, request, PEER_HEADER_SIZE);
    memset(reply + 8, 0, 4); /* IccStatus */
    reply[12] = (unsigned char)(peerBodyLength & 0xFFu); /* BufferLength, little-endian */
    reply[13] = (unsigned char)((peerBodyLength >> 8) & 0xFFu);
    reply[14] = 0;
    reply[15] = 0;
    memcpy(reply + PEER_HEADER_SIZE, peerBody, peerBodyLength);
    return PEER_HEADER_SIZE + peerBodyLength;
}

static int peerSetScript(const unsigned char* body, unsigned bodyLength, unsigned exchanges) {
    /* This limit also protects the reply buffers in peerServe, which hold one header plus
       sizeof(peerBody). */
    if (bodyLength > sizeof(peerBody)) {
        fprintf(stderr, "peer: body of %u bytes is too long\n", bodyLength);
        return -1;
    }
    memcpy(peerBody, body, bodyLength);
    peerBodyLength = bodyLength;
    peerExchanges = exchanges;
    peerServed = 0;
    return 0;
}

#if defined(_WIN32)

#include <windows.h>

static HANDLE peerPipe = INVALID_HANDLE_VALUE;
static HANDLE peerThread = NULL;

static DWORD WINAPI peerServe(LPVOID unused) {
    unsigned char request[PEER_MESSAGE_MAX];
    unsigned char reply[PEER_HEADER_SIZE + sizeof(peerBody)];
    unsigned i;
    (void)unused;
    /* A client may connect after the pipe is created but before this call, which then returns zero
       with ERROR_PIPE_CONNECTED. That counts as a connection. */
    if (!ConnectNamedPipe(peerPipe, NULL) && GetLastError() != ERROR_PIPE_CONNECTED) {
        fprintf(stderr, "peer: ConnectNamedPipe failed (%lu)\n", (unsigned long)GetLastError());
        peerServed = -1;
        return 0;
    }
    for (i = 0; i < peerExchanges; ++i) {
        DWORD got = 0, put = 0, size;
        /* In message mode one read takes one whole request. A message larger than the buffer makes
           ReadFile fail, and one under 20 bytes is refused because peerReply copies a full header. */
        if (!ReadFile(peerPipe, request, sizeof(request), &got, NULL) || got < PEER_HEADER_SIZE) {
            fprintf(stderr, "peer: request %u: read %lu bytes (error %lu)\n", i,
                    (unsigned long)got, (unsigned long)GetLastError());
            /* Overwrites the count, so a failure after some good exchanges still reports -1. */
            peerServed = -1;
            break;
        }
        size = peerReply(request, reply);
        if (!WriteFile(peerPipe, reply, size, &put, NULL) || put != size) {
            fprintf(stderr, "peer: reply %u: WriteFile failed (%lu)\n", i,
                    (unsigned long)GetLastError());
            peerServed = -1;
            break;
        }
        ++peerServed;
    }
    /* Waits until the client has read the last reply, since disconnecting discards unread data. */
    FlushFileBuffers(peerPipe);
    DisconnectNamedPipe(peerPipe);
    return 0;
}

int peer_start(const unsigned char* body, unsigned bodyLength, unsigned exchanges) {
    if (peerSetScript(body, bodyLength, exchanges) != 0) return -1;
    /* The pipe exists before peer_start returns, so the caller can open it at once, even if the
       thread has not yet run. */
    peerPipe = CreateNamedPipeA("\\\\.\\pipe\\heci", PIPE_ACCESS_DUPLEX,
                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                PEER_MESSAGE_MAX, PEER_MESSAGE_MAX, 0, NULL);
    if (peerPipe == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "peer: CreateNamedPipeA failed (%lu)\n", (unsigned long)GetLastError());
        return -1;
    }
    peerThread = CreateThread(NULL, 0, peerServe, NULL, 0, NULL);
    if (peerThread == NULL) {
        fprintf(stderr, "peer: CreateThread failed (%lu)\n", (unsigned long)GetLastError());
        CloseHandle(peerPipe);
        return -1;
    }
    return 0;
}

/* Call once after a successful peer_start. On a timeout the handles stay open, because the thread
   may still be using the pipe. */
int peer_finish(void) {
    if (WaitForSingleObject(peerThread, PEER_WAIT_MS) != WAIT_OBJECT_0) {
        fprintf(stderr, "peer: still waiting for the client\n");
        return -1;
    }
    CloseHandle(peerThread);
    CloseHandle(peerPipe);
    return peerServed;
}

#else

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

static int peerListener = -1;
/* Kept after peer_start so that peer_finish can remove the same path. */
static struct sockaddr_un peerAddress;
static pthread_t peerThread;

static void* peerServe(void* unused) {
    unsigned char request[PEER_MESSAGE_MAX];
    unsigned char reply[PEER_HEADER_SIZE + sizeof(peerBody)];
    struct pollfd ready;
    struct timeval limit;
    unsigned i;
    int client;
    (void)unused;
    ready.fd = peerListener;
    ready.events = POLLIN;
    ready.revents = 0;
    /* poll bounds the wait, as accept alone could block forever, and accept runs only when poll
       reports the listener. */
    if (poll(&ready, 1, PEER_WAIT_MS) != 1 || (client = accept(peerListener, NULL, NULL)) < 0) {
        fprintf(stderr, "peer: no client came\n");
        peerServed = -1;
        return NULL;
    }
    limit.tv_sec = PEER_WAIT_MS / 1000;
    limit.tv_usec = 0;
    /* Makes recv fail after 10 seconds of silence, so pthread_join in peer_finish cannot hang on
       an idle client. */
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    for (i = 0; i < peerExchanges; ++i) {
        ssize_t got = recv(client, request, sizeof(request), 0);
        unsigned size;
        /* The cast keeps the comparison signed, so an error (-1) lands here, as does 0 from a
           closed connection. */
        if (got < (ssize_t)PEER_HEADER_SIZE) {
            fprintf(stderr, "peer: request %u: received %ld bytes\n", i, (long)got);
            peerServed = -1;
            break;
        }
        size = peerReply(request, reply);
        /* MSG_NOSIGNAL turns a vanished client into a send error instead of a SIGPIPE that would
           kill the whole process. */
        if (send(client, reply, size, MSG_NOSIGNAL) != (ssize_t)size) {
            fprintf(stderr, "peer: reply %u: send failed\n", i);
            peerServed = -1;
            break;
        }
        ++peerServed;
    }
    close(client);
    return NULL;
}

int peer_start(const unsigned char* body, unsigned bodyLength, unsigned exchanges) {
    const char* dir = getenv("XDG_RUNTIME_DIR");
    if (peerSetScript(body, bodyLength, exchanges) != 0) return -1;
    if (dir == NULL || dir[0] == '\0') dir = "/tmp";
    memset(&peerAddress, 0, sizeof(peerAddress));
    peerAddress.sun_family = AF_UNIX;
    /* snprintf returns the length it needed without the terminator, so a result equal to the
       buffer size already means truncation. */
    if ((size_t)snprintf(peerAddress.sun_path, sizeof(peerAddress.sun_path), "%s/heci", dir) >=
        sizeof(peerAddress.sun_path)) {
        fprintf(stderr, "peer: the path %s/heci is too long for a socket\n", dir);
        return -1;
    }
    peerListener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (peerListener < 0) {
        perror("peer: socket");
        return -1;
    }
    /* A socket file left by an earlier run would make bind fail. */
    unlink(peerAddress.sun_path);
    /* Listening before the thread starts lets a client connect as soon as peer_start returns; the
       connection queues until accept. */
    if (bind(peerListener, (const struct sockaddr*)&peerAddress, sizeof(peerAddress)) != 0 ||
        listen(peerListener, 1) != 0) {
        perror("peer: bind/listen");
        close(peerListener);
        return -1;
    }
    if (pthread_create(&peerThread, NULL, peerServe, NULL) != 0) {
        fprintf(stderr, "peer: pthread_create failed\n");
        close(peerListener);
        return -1;
    }
    return 0;
}

int peer_finish(void) {
    /* The thread gives up by itself after its own time limits. */
    pthread_join(peerThread, NULL);
    close(peerListener);
    /* Closing the socket does not remove its file. */
    unlink(peerAddress.sun_path);
    return peerServed;
}

#endif
