// SPDX-License-Identifier: BSD-2-Clause
// forward.cc - a replica's requests, answered through the master.
#include "replication/forward.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/log.h"
#include "policy/action.h"
#include "policy/request.h"
#include "replication/replication.h"

namespace {

// The largest answer taken from the master: a policy answer is one line.
constexpr size_t answer_room = 4096;

// The thread's connection to the master, and the host it goes to.
constinit thread_local int master_fd = -1;
constinit thread_local char connected_host[256] = {};

// When a failed forwarding was last logged: one line a second at most, as
// every request fails alike while the group elects a master.
std::atomic<time_t> last_logged{0};

long long now_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// wait_for - poll fd for `events` until the deadline; false when it passed.
bool wait_for(int fd, short events, long long deadline)
{
    for (;;) {
        long long left = deadline - now_ms();
        if (left <= 0)
            return false;
        struct pollfd wait = {fd, events, 0};
        int ready = poll(&wait, 1, static_cast<int>(left));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

void drop_connection()
{
    if (master_fd >= 0)
        close(master_fd);
    master_fd = -1;
}

// connect_master - a connection to host:port before the deadline, or -1
// with the reason in *why.
int connect_master(const char *host, int port, long long deadline, const char **why)
{
    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    char service[8];
    snprintf(service, sizeof service, "%d", port);
    struct addrinfo *found;
    if (getaddrinfo(host, service, &hints, &found) != 0) {
        *why = "its host name does not resolve";
        return -1;
    }
    int fd = -1;
    *why = "no connection";
    for (struct addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 &&
            !(errno == EINPROGRESS && wait_for(fd, POLLOUT, deadline))) {
            close(fd);
            fd = -1;
            continue;
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd >= 0) {
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return fd;
}

// send_all - write the bytes before the deadline.
bool send_all(int fd, const char *bytes, size_t size, long long deadline)
{
    while (size > 0) {
        ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent > 0) {
            bytes += sent;
            size -= static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno == EAGAIN && wait_for(fd, POLLOUT, deadline))
            continue;
        return false;
    }
    return true;
}

// How one try ended.
enum class try_end { answered, failed, closed_unanswered };

// exchange - send the request and read its answer into `answer` (ended by
// its empty line, NUL-terminated).
try_end exchange(const char *request, size_t size, char *answer, long long deadline,
                 const char **why)
{
    static const char marker[] = "murvane_forwarded=yes\n\n";
    // The request without its empty line, then the marker and the empty line.
    if (!send_all(master_fd, request, size - 1, deadline) ||
        !send_all(master_fd, marker, sizeof marker - 1, deadline)) {
        *why = "the request could not be sent";
        return try_end::closed_unanswered;
    }
    size_t held = 0;
    for (;;) {
        if (!wait_for(master_fd, POLLIN, deadline)) {
            *why = "no answer in time";
            return try_end::failed;
        }
        ssize_t got = recv(master_fd, answer + held, answer_room - 1 - held, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0) {
            *why = "the master closed the connection";
            return held == 0 ? try_end::closed_unanswered : try_end::failed;
        }
        held += static_cast<size_t>(got);
        answer[held] = '\0';
        if (held >= 2 && strstr(answer, "\n\n") != nullptr)
            return try_end::answered;
        if (held == answer_room - 1) {
            *why = "its answer is too long";
            return try_end::failed;
        }
    }
}

void answer_unavailable(const char *host, const char *why)
{
    time_t now = time(nullptr);
    time_t last = last_logged.load();
    if (now != last && last_logged.compare_exchange_strong(last, now))
        log_msg(LOG_WARNING, "forwarding to the master%s%s failed: %s: answered as unavailable",
                host != nullptr ? " at " : "", host != nullptr ? host : "", why);
    fprintf(answer_stream(), "action=%s\n", unavailable_action);
}

}  // namespace

bool request_forwarded()
{
    return policy_attribute(forwarded_attribute) != nullptr;
}

void forward_request(int port, int deadline_ms)
{
    if (request_forwarded()) {
        // Sent here by a site that took this one for the master: no second hop.
        answer_unavailable(nullptr, "this site is no master");
        return;
    }
    char host[256];
    if (!master_host(host, sizeof host)) {
        drop_connection();
        answer_unavailable(nullptr, "no master is known");
        return;
    }
    long long deadline = now_ms() + deadline_ms;
    if (master_fd >= 0 && strcmp(host, connected_host) != 0)
        drop_connection();
    char *end = find_request_end(request_buf, request_buf + request_len);
    size_t size = static_cast<size_t>(end - request_buf);
    char answer[answer_room];
    const char *why = "no connection";
    // A kept connection the master closed meanwhile (its restart, its idle
    // limit) is found closed before any answer: one fresh connection then.
    for (int attempt = 0; attempt < 2; attempt++) {
        bool fresh = master_fd < 0;
        if (fresh) {
            master_fd = connect_master(host, port, deadline, &why);
            if (master_fd < 0)
                break;
            strcpy(connected_host, host);
        }
        try_end end_of_try = exchange(request_buf, size, answer, deadline, &why);
        if (end_of_try == try_end::answered) {
            char *blank = strstr(answer, "\n\n");
            fwrite(answer, 1, static_cast<size_t>(blank - answer) + 1, answer_stream());
            return;
        }
        drop_connection();
        if (end_of_try == try_end::failed || fresh)
            break;
    }
    drop_connection();
    answer_unavailable(host, why);
}

void forward_release_thread()
{
    drop_connection();
}
