/*
 * Preloaded into a test process under umockdev's preload: each write of a
 * uevent to a listener's socket (a connected socket whose peer is the
 * testbed's `eventN`) waits 400 ms first. The testbed connects to a listener
 * and then writes, and aborts when the listener is gone by the write, so the
 * wait gives a child that ends as soon as its device arrives the time to end
 * in between: the tests must hold all the same.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

static int writes_to_a_listener(int fd) {
    struct sockaddr_un peer;
    socklen_t size = sizeof peer;
    memset(&peer, 0, sizeof peer);
    if (getpeername(fd, (struct sockaddr *)&peer, &size) != 0 || peer.sun_family != AF_UNIX)
        return 0;
    char const *const name = strrchr(peer.sun_path, '/');
    return name && strncmp(name, "/event", 6) == 0;
}

ssize_t sendmsg(int fd, struct msghdr const *message, int flags) {
    ssize_t (*real)(int, struct msghdr const *, int);
    /* The form POSIX gives for a function's address from dlsym. */
    *(void **)&real = dlsym(RTLD_NEXT, "sendmsg");
    if (writes_to_a_listener(fd)) {
        struct timespec const wait = {0, 400 * 1000 * 1000};
        nanosleep(&wait, NULL);
    }
    return real(fd, message, flags);
}
