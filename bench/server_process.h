// SPDX-License-Identifier: BSD-2-Clause
// server_process.h - a resident server (murvane --listen) started by the
// bench: in the foreground, a bare environment, umask 077, its syslog lines
// in a file, and NOTIFY_SOCKET on an abstract datagram socket of the bench,
// whose "READY=1" says that it listens.
//
// Sections 7 and 8 start their servers here. Every wait is bounded; a server
// that does not start, or does not stop cleanly, is a failed run (failed(),
// suite.h); past a bound it is killed by its PID.
#ifndef MURVANE_BENCH_SERVER_PROCESS_H
#define MURVANE_BENCH_SERVER_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

struct server_process {
    pid_t pid = -1;         // -1: not running
    int notify_fd = -1;     // its NOTIFY_SOCKET, kept open until it has stopped
    long base_threads = 0;  // its threads when ready, before any connection
    std::string socket_path;  // unix:PATH servers: the socket
    std::string log, stderr_log;
};

// start_server - a server on `home`, its files (log, stderr, the Unix
// socket when `listen` is empty) in `dir`, listening on `listen`
// ("inet:HOST:PORT"; empty: unix:DIR/listen.sock), with `args` after the
// home and `env` added to its environment (preloads first). pid is -1 when
// it did not start, after failed().
server_process start_server(const std::string &dir, const std::string &home,
                            const std::string &listen = "",
                            const std::vector<std::string> &args = {},
                            const std::vector<std::string> &env = {});
// stop_server - SIGTERM; it must answer what is in flight, close, and exit
// 0 with "server stopped" within the bound.
void stop_server(server_process &s);
// kill_server - SIGKILL, reaped: a crash, as far as the others can tell.
void kill_server(server_process &s);
// server_alive - false (after failed()) once it has exited on its own.
bool server_alive(server_process &s);

#endif
