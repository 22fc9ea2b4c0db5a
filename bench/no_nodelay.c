// SPDX-License-Identifier: BSD-2-Clause
/*
 * no_nodelay.c - setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, ...) does nothing
 * and says it worked, preloaded into the sites of section 8's group.
 *
 * A site sets TCP_NODELAY on every TCP socket of its process because the
 * replication library never does; with this library the sites keep Nagle's
 * algorithm on every connection, as the library alone would leave them, so
 * the bench can measure what an acknowledged commit costs without the
 * setting. Every other option goes through to the C library.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>

int setsockopt(int fd, int level, int name, const void *value, socklen_t length)
{
    int (*real_setsockopt)(int, int, int, const void *, socklen_t);
    if (level == IPPROTO_TCP && name == TCP_NODELAY)
        return 0;
    /* The POSIX way to turn dlsym's object pointer into a function pointer. */
    *(void **)(&real_setsockopt) = dlsym(RTLD_NEXT, "setsockopt");
    if (real_setsockopt == NULL)
        abort();
    return real_setsockopt(fd, level, name, value, length);
}
