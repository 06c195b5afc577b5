/* byte_relay: copies between descriptors 3 and 4, both ways, until both directions have ended;
 * the other side of bench_device's AFC rows through the usbmux stand-in, which relays a service's
 * stream the same way: one process, one poll loop, a bounded buffer per direction (256 KiB, the
 * stand-in's bound), sockets whose send buffers hold one AFC piece (bench_device sets them up as
 * the stand-in sets up a relayed stream's), reads and sends that never block, and a direction's
 * end passed on once what it sent is delivered. */
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define BUFFER_BYTES (256 * 1024)

struct direction {
    int from, to;
    char *bytes;
    size_t start, end; /* the bytes waiting to be sent are [start, end) */
    int ended;         /* the source has ended (or failed) */
    int done;          /* ... and everything it sent went on, or the sink failed */
};

int main(void) {
    struct direction ways[2] = {{3, 4, NULL, 0, 0, 0, 0}, {4, 3, NULL, 0, 0, 0, 0}};
    for (int i = 0; i < 2; ++i) {
        ways[i].bytes = malloc(BUFFER_BYTES);
        if (!ways[i].bytes) return 1;
    }
    while (!ways[0].done || !ways[1].done) {
        struct pollfd fds[4];
        int slot[2][2]; /* the pollfd index of each direction's read and send, or -1 */
        nfds_t count = 0;
        for (int i = 0; i < 2; ++i) {
            struct direction *d = &ways[i];
            slot[i][0] = slot[i][1] = -1;
            if (d->done) continue;
            /* What waits moves to the front, so the whole bound is there to read into (the
             * stand-in likewise drops what it sent from the front of its buffer). */
            if (d->start > 0) {
                memmove(d->bytes, d->bytes + d->start, d->end - d->start);
                d->end -= d->start;
                d->start = 0;
            }
            if (!d->ended && d->end < BUFFER_BYTES) {
                slot[i][0] = (int)count;
                fds[count++] = (struct pollfd){d->from, POLLIN, 0};
            }
            if (d->end > d->start) {
                slot[i][1] = (int)count;
                fds[count++] = (struct pollfd){d->to, POLLOUT, 0};
            }
        }
        if (count > 0 && poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        for (int i = 0; i < 2; ++i) {
            struct direction *d = &ways[i];
            if (d->done) continue;
            if (slot[i][0] >= 0 && fds[slot[i][0]].revents) {
                ssize_t got = recv(d->from, d->bytes + d->end, BUFFER_BYTES - d->end, MSG_DONTWAIT);
                if (got > 0)
                    d->end += (size_t)got;
                else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
                    d->ended = 1;
            }
            /* What came is passed on at once, as the stand-in does; the wait for room (POLLOUT,
             * which a Unix socket reports only once it is mostly drained) is for what is left. */
            if (d->end > d->start) {
                ssize_t sent = send(d->to, d->bytes + d->start, d->end - d->start, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (sent > 0) {
                    d->start += (size_t)sent;
                    if (d->start == d->end) d->start = d->end = 0;
                } else if (sent < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                    d->done = 1; /* the sink is gone: what waits for it is dropped */
                    d->start = d->end = 0;
                }
            }
            if (d->ended && d->end == d->start && !d->done) {
                shutdown(d->to, SHUT_WR);
                d->done = 1;
            }
        }
    }
    free(ways[0].bytes);
    free(ways[1].bytes);
    return 0;
}
