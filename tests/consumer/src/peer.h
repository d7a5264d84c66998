/*
 * A scripted stand-in for the firmware on the stub pipe, served by a thread
 * of the consumer program itself: "\\.\pipe\heci" on Windows, the socket
 * $XDG_RUNTIME_DIR/heci on Linux.
 *
 * It takes one client and answers each of its requests with the request's own
 * 20-byte header, IccStatus set to 0 and BufferLength to the body's length,
 * followed by the body it was given.
 */
#ifndef CONSUMER_PEER_H
#define CONSUMER_PEER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Listens (before it returns) and serves `exchanges` requests of one client
 * on a thread. Returns 0, or -1 with a message on standard error. */
int peer_start(const unsigned char* body, unsigned bodyLength, unsigned exchanges);

/* Waits for the thread, which gives up after 10 s without a client or a
 * request; returns the number of requests answered, or -1 on failure. */
int peer_finish(void);

#ifdef __cplusplus
}
#endif

#endif /* CONSUMER_PEER_H */
