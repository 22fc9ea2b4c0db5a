// SPDX-License-Identifier: BSD-2-Clause
/*
 * bind_source.c - every IPv4 connection the process opens leaves from the
 * address in MURVANE_BIND_SOURCE, preloaded into the replication tests'
 * sites.
 *
 * The sites of a test group share one loopback, where the kernel gives every
 * connection the source 127.0.0.1 whichever site opens it: a firewall rule
 * could not tell one site's traffic from another's. Bound to its own
 * address before it connects, each site's traffic carries that address both
 * ways, and a rule on the address cuts a site off from the others.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

/* glibc declares connect() with a transparent union for the address. */
int connect(int fd, __CONST_SOCKADDR_ARG target, socklen_t length)
{
    int (*real_connect)(int, __CONST_SOCKADDR_ARG, socklen_t);
    /* The POSIX way to turn dlsym's object pointer into a function pointer. */
    *(void **)(&real_connect) = dlsym(RTLD_NEXT, "connect");
    if (real_connect == NULL)
        abort();
    const struct sockaddr *address = target.__sockaddr__;
    const char *source = getenv("MURVANE_BIND_SOURCE");
    if (source != NULL && address != NULL && address->sa_family == AF_INET) {
        struct sockaddr_in own;
        socklen_t size = sizeof own;
        if (getsockname(fd, (struct sockaddr *)&own, &size) == 0 && own.sin_family == AF_INET &&
            own.sin_port == 0 && own.sin_addr.s_addr == htonl(INADDR_ANY)) {
            struct sockaddr_in from = {0};
            from.sin_family = AF_INET;
            if (inet_pton(AF_INET, source, &from.sin_addr) == 1)
                bind(fd, (struct sockaddr *)&from, sizeof from);
        }
    }
    return real_connect(fd, target, length);
}
