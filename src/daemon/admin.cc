// SPDX-License-Identifier: BSD-2-Clause
// admin.cc - the listings and statistics of a running replication site.
//
// The server runs the very listing code of the command line, one listing at
// a time, with standard output and standard error swapped for streams that
// frame what they get onto the connection (no other thread of the server
// writes to either), and with a triplets handle of the thread's own: the
// shared ones are opened for threads, through which a cursor cannot read
// into the library's memory as the listing's does.
#include "daemon/admin.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/settings.h"
#include "daemon/dump.h"
#include "daemon/stats.h"
#include "storage/environment.h"

namespace {

// Seconds a client may take to send its command, or to take a chunk.
constexpr int admin_io_seconds = 30;

pthread_mutex_t listing_lock = PTHREAD_MUTEX_INITIALIZER;

// The commands, and the settings each stands for.
struct admin_command {
    const char *name;
    int settings_t::*flag;
};
constexpr admin_command commands[] = {
    {"dump-triplets", &settings_t::dump_triplets},
    {"dump-clients", &settings_t::dump_clients},
    {"dump-replies", &settings_t::dump_replies},
    {"stats", &settings_t::stats},
};
constexpr char remove_command[] = "remove-site ";

bool socket_path(char *out, size_t room)
{
    const char *home = settings.db_home ? settings.db_home : ".";
    int n = snprintf(out, room, "%s/%s", home, admin_socket_name);
    return n > 0 && static_cast<size_t>(n) < room;
}

bool send_all(int fd, const char *bytes, size_t size)
{
    while (size > 0) {
        ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// One framed stream of the connection.
struct framed {
    int fd;
    int stream;
};

ssize_t write_framed(void *cookie, const char *bytes, size_t size)
{
    auto *target = static_cast<framed *>(cookie);
    char header[32];
    int n = snprintf(header, sizeof header, "%d %zu\n", target->stream, size);
    if (!send_all(target->fd, header, static_cast<size_t>(n)) ||
        !send_all(target->fd, bytes, size))
        return 0;  // a short write: the stream's error
    return static_cast<ssize_t>(size);
}

// read_command - the client's line, without its newline; false when none
// came whole in time.
bool read_command(int fd, char *line, size_t room)
{
    size_t held = 0;
    while (held + 1 < room) {
        ssize_t got = recv(fd, line + held, 1, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        if (line[held] == '\n') {
            line[held] = '\0';
            return true;
        }
        held++;
    }
    return false;
}

// run_listing - the command's listing, on the redirected streams; its status.
int run_listing(const admin_command &command)
{
    DB *own;
    int ret;
    // A replica applying the master's log may refuse the open as a
    // deadlock for a moment: tried again, a few times.
    for (int tries = 1;; tries++) {
        ret = open_thread_own("triplets-1.db", &own);
        if (tries == 5 || (ret != DB_LOCK_DEADLOCK && ret != DB_LOCK_NOTGRANTED &&
                           ret != DB_REP_LOCKOUT))
            break;
        usleep(20000 * tries);
    }
    if (ret != 0) {
        fprintf(stderr, "DBD-%d: failed to open database\n", ret);
        return command.flag == &settings_t::stats ? 1 : 0;
    }
    use_thread_handle(own);
    int status = 0;
    if (command.flag == &settings_t::dump_triplets)
        print_triplets();
    else if (command.flag == &settings_t::dump_clients)
        print_clients();
    else if (command.flag == &settings_t::dump_replies)
        print_replies();
    else
        status = print_stats();
    use_thread_handle(nullptr);
    if ((ret = own->close(own, 0)) != 0)
        report_db_error("DB close", ret);
    return status;
}

// send_end - a message (may be null) and the status: the message goes to
// the client's standard output when the status is 0, to its standard error
// otherwise.
void send_end(int fd, const char *message, int status)
{
    char end[512];
    int n = message != nullptr
        ? snprintf(end, sizeof end, "%d %zu\n%s0 %d\n", status == 0 ? 1 : 2, strlen(message),
                   message, status)
        : snprintf(end, sizeof end, "0 %d\n", status);
    if (n > 0 && static_cast<size_t>(n) < sizeof end)
        send_all(fd, end, static_cast<size_t>(n));
}

// remove_site - "HOST PORT" removed from the group; the message and the
// status for the client.
void remove_site(int fd, const char *site_text)
{
    char host[256];
    unsigned port;
    char message[400];
    if (sscanf(site_text, "%255s %u", host, &port) != 2 || port == 0 || port > 65535) {
        send_end(fd, "murvane: no site named\n", 1);
        return;
    }
    DB_SITE *site;
    int ret = dbenv->repmgr_site(dbenv, host, port, &site, 0);
    if (ret == 0)
        ret = site->remove(site);  // the handle is gone either way
    if (ret != 0) {
        snprintf(message, sizeof message, "murvane: site %s:%u not removed: %s%s\n", host,
                 port, db_strerror(ret),
                 ret == DB_REP_UNAVAIL ? " (the master, or too few sites acknowledged it)" : "");
        send_end(fd, message, 1);
        return;
    }
    log_msg(LOG_NOTICE, "replication: site %s:%u removed from the group", host, port);
    snprintf(message, sizeof message, "site %s:%u removed from the group\n", host, port);
    send_end(fd, message, 0);
}

}  // namespace

int open_admin_socket()
{
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (!socket_path(address.sun_path, sizeof address.sun_path)) {
        log_msg(LOG_ERR, "the home's path is too long for its socket %s", admin_socket_name);
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        log_msg(LOG_ERR, "socket: %s", strerror(errno));
        return -1;
    }
    unlink(address.sun_path);  // a killed site's; the site lock is this server's
    // The daemon's user and its group (an admin's timer) may ask.
    mode_t before = umask(0117);
    int bound = bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address);
    umask(before);
    if (bound != 0 || listen(fd, 16) != 0) {
        log_msg(LOG_ERR, "cannot listen on %s: %s", address.sun_path, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

void close_admin_socket(int fd)
{
    char path[sizeof(sockaddr_un::sun_path)];
    if (fd < 0)
        return;
    close(fd);
    if (socket_path(path, sizeof path))
        unlink(path);
}

void serve_admin(int fd)
{
    struct timeval limit = {admin_io_seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    char line[300];
    const admin_command *command = nullptr;
    bool read = read_command(fd, line, sizeof line);
    if (read && strncmp(line, remove_command, strlen(remove_command)) == 0) {
        remove_site(fd, line + strlen(remove_command));
        close(fd);
        return;
    }
    if (read)
        for (const auto &c : commands)
            if (strcmp(line, c.name) == 0)
                command = &c;
    if (command == nullptr) {
        send_end(fd, "unknown command\n", 1);
        close(fd);
        return;
    }
    framed out_target = {fd, 1}, err_target = {fd, 2};
    cookie_io_functions_t io = {nullptr, write_framed, nullptr, nullptr};
    pthread_mutex_lock(&listing_lock);
    FILE *out = fopencookie(&out_target, "w", io);
    FILE *err = fopencookie(&err_target, "w", io);
    int status = 1;
    if (out != nullptr && err != nullptr) {
        setvbuf(out, nullptr, _IOFBF, 64 * 1024);
        FILE *saved_out = stdout, *saved_err = stderr;
        stdout = out;
        stderr = err;
        status = run_listing(*command);
        fflush(out);
        fflush(err);
        if (ferror(out) || ferror(err))
            status = -1;  // the client is gone: nothing to end
        stdout = saved_out;
        stderr = saved_err;
    }
    if (out != nullptr)
        fclose(out);
    if (err != nullptr)
        fclose(err);
    pthread_mutex_unlock(&listing_lock);
    if (status >= 0)
        send_end(fd, nullptr, status);
    close(fd);
}

bool ask_running_site(int *status)
{
    char line[300];
    int n = 0;
    for (const auto &c : commands)
        if (settings.*c.flag)
            n = snprintf(line, sizeof line, "%s\n", c.name);
    if (settings.remove_site != nullptr) {
        const char *colon = strrchr(settings.remove_site, ':');
        n = snprintf(line, sizeof line, "%s%.*s %s\n", remove_command,
                     static_cast<int>(colon - settings.remove_site), settings.remove_site,
                     colon + 1);
    }
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (n <= 0 || static_cast<size_t>(n) >= sizeof line ||
        !socket_path(address.sun_path, sizeof address.sun_path))
        return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return false;  // no site runs there (no socket, or a killed site's)
    }
    FILE *in = fdopen(fd, "r");
    if (in == nullptr || !send_all(fd, line, static_cast<size_t>(n))) {
        if (in != nullptr)
            fclose(in);
        else
            close(fd);
        fprintf(stderr, "murvane: cannot ask the replication site's server\n");
        *status = 1;
        return true;
    }
    *status = -1;
    char header[64];
    char buffer[64 * 1024];
    while (*status < 0 && fgets(header, sizeof header, in) != nullptr) {
        int stream;
        unsigned long size;
        if (sscanf(header, "%d %lu", &stream, &size) != 2 || stream < 0 || stream > 2)
            break;
        if (stream == 0) {
            *status = static_cast<int>(size);
            break;
        }
        FILE *to = stream == 1 ? stdout : stderr;
        while (size > 0) {
            size_t piece = size < sizeof buffer ? size : sizeof buffer;
            size_t got = fread(buffer, 1, piece, in);
            if (got == 0)
                break;
            fwrite(buffer, 1, got, to);
            size -= got;
        }
        if (size > 0)
            break;
    }
    fclose(in);
    fflush(stdout);
    if (*status < 0) {
        fprintf(stderr, "murvane: the replication site's server ended the listing early\n");
        *status = 1;
    }
    return true;
}
