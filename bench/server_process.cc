// SPDX-License-Identifier: BSD-2-Clause
// server_process.cc - starting and stopping the bench's resident servers
// (server_process.h).
#include "server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "driver.h"
#include "processes.h"
#include "suite.h"
#include "workload.h"

namespace {

// Starts a resident server with fork and execve under a bare environment, waits for it to report
// readiness on a bench-owned datagram socket, and later stops it, kills it or checks that it is
// alive. start_server first binds the notify socket and passes its name in NOTIFY_SOCKET.
// wait_ready then alternates between polling that socket and a non-blocking waitpid until it sees
// READY=1, an early exit, or the bound. The server_process value carries pid and notify_fd between
// these calls: pid -1 means not running, and each call that reaps the child sets it to -1, so a
// repeated stop or kill does nothing. Failures are reported through failed(), not through return
// codes.
constexpr int ready_timeout_s = 30;   // start-up, recovery included, on a busy machine
constexpr int stop_timeout_s = 60;    // requests in flight, checkpoint, close

// notify_socket - a datagram socket in the abstract namespace, as systemd
// hands one to a Type=notify service; its name goes in `name`.
int notify_socket(std::string &name)
{
    // The pid and a nanosecond timestamp keep names distinct across concurrent benches and across
    // successive servers of one run.
    name = fmt("murvane-bench-%d-%llx", static_cast<int>(getpid()),
               static_cast<unsigned long long>(now_ns()));
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zero-initialised address leaves sun_path[0] as 0, and the name is copied with no
    // terminator, since an abstract address is defined by its length.
    memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
    // The length counts the family field, the leading zero byte and the name. On Linux, a
    // 30-character name gives 2 + 1 + 30 = 33.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// wait_ready - the server's "READY=1" on the notify socket, within the
// bound; false when it exits first or stays silent.
bool wait_ready(server_process &s, std::string &why)
{
    uint64_t until = now_ns() + ready_timeout_s * 1000000000ULL;
    while (now_ns() < until) {
        struct pollfd p = {s.notify_fd, POLLIN, 0};
        // The 100 ms poll timeout makes the loop check for an early exit about ten times a second.
        // A datagram without READY=1 is discarded and the wait goes on.
        if (poll(&p, 1, 100) > 0) {
            char message[512];
            // Receiving one byte less than the buffer leaves room for the terminator that strstr
            // needs; a longer datagram is truncated.
            ssize_t n = recv(s.notify_fd, message, sizeof message - 1, 0);
            if (n > 0) {
                message[n] = '\0';
                if (strstr(message, "READY=1") != nullptr)
                    return true;
            }
        }
        int status;
        // This reaps the child, and setting pid to -1 keeps the caller from signalling a PID that
        // is no longer its own.
        if (waitpid(s.pid, &status, WNOHANG) == s.pid) {
            s.pid = -1;
            why = fmt("it exited at start (%s %d); see %s and %s",
                      WIFEXITED(status) ? "status" : "signal",
                      WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status), s.log.c_str(),
                      s.stderr_log.c_str());
            return false;
        }
    }
    why = fmt("no READY=1 within %d s; see %s", ready_timeout_s, s.log.c_str());
    return false;
}

}  // namespace

server_process start_server(const std::string &dir, const std::string &home,
                            const std::string &listen, const std::vector<std::string> &args,
                            const std::vector<std::string> &env_extra)
{
    server_process s;
    if (listen.empty())
        s.socket_path = dir + "/listen.sock";
    s.log = dir + "/server.log";
    s.stderr_log = dir + "/server.stderr";
    // This only matters for the Unix-socket case; with `listen` given, socket_path stays empty.
    // sun_path must also hold the terminating zero.
    if (s.socket_path.size() >= sizeof(sockaddr_un::sun_path)) {
        failed("server", "socket path too long for a Unix socket: " + s.socket_path);
        return s;
    }
    std::string notify_name;
    s.notify_fd = notify_socket(notify_name);
    if (s.notify_fd < 0) {
        failed("server", std::string("notify socket: ") + strerror(errno));
        return s;
    }
    std::vector<std::string> argv = {paths.murvane, "--listen",
                                     listen.empty() ? "unix:" + s.socket_path : listen,
                                     "-h", home};
    argv.insert(argv.end(), args.begin(), args.end());
    // Its syslog lines to a file: it logs at start and stop, not per request.
    // The capture library goes first in LD_PRELOAD, before what env_extra
    // preloads.
    std::vector<std::string> env = bare_environment();
    std::string preload;
    for (const auto &e : env_extra)
        if (e.rfind("LD_PRELOAD=", 0) == 0)
            preload += ":" + e.substr(11);
    for (const auto &e : capture_env(s.log))
        env.push_back(e.rfind("LD_PRELOAD=", 0) == 0 ? e + preload : e);
    for (const auto &e : env_extra)
        if (e.rfind("LD_PRELOAD=", 0) != 0)
            env.push_back(e);
    // A leading '@' marks an abstract-namespace address in the NOTIFY_SOCKET convention.
    env.push_back("NOTIFY_SOCKET=@" + notify_name);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        int err_fd = open(s.stderr_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
        }
        if (err_fd >= 0)
            dup2(err_fd, 2);
        // The bench ignores SIGPIPE, and an ignored signal stays ignored across execve, so the
        // child restores the default.
        signal(SIGPIPE, SIG_DFL);
        // A bench that dies takes its servers with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        umask(077);
        std::vector<char *> args, envp;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        for (const auto &e : env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        execve(args[0], args.data(), envp.data());
        // If execve fails, the child exits with 127, which wait_ready then reports as the exit
        // status.
        _exit(127);
    }
    if (pid < 0) {
        failed("server", "fork failed");
        return s;
    }
    s.pid = pid;
    std::string why;
    if (!wait_ready(s, why)) {
        // pid is still positive only when wait_ready timed out without reaping the child.
        if (s.pid > 0) {
            kill(s.pid, SIGKILL);  // the server this section started, by its PID
            wait_bounded(s.pid, 5);
            s.pid = -1;
        }
        failed("server", why);
        return s;
    }
    s.base_threads = process_status_kb(s.pid, "Threads:");
    return s;
}

void stop_server(server_process &s)
{
    if (s.pid > 0) {
        kill(s.pid, SIGTERM);
        // A nonzero result is a failure; a zero one must also be confirmed by the log line.
        int status = wait_bounded(s.pid, stop_timeout_s);
        if (status != 0)
            failed("server stop", fmt("status %d; see %s", status, s.log.c_str()));
        else if (count_in_file(s.log, "server stopped") == 0)
            failed("server stop", "no \"server stopped\" in " + s.log);
        s.pid = -1;
    }
    // The notify socket is closed only once the server has gone, so it can still send to it while
    // stopping.
    if (s.notify_fd >= 0)
        close(s.notify_fd);
    s.notify_fd = -1;
}

void kill_server(server_process &s)
{
    if (s.pid > 0) {
        kill(s.pid, SIGKILL);  // a server the bench started, by its PID
        wait_bounded(s.pid, stop_timeout_s);
        s.pid = -1;
    }
    if (s.notify_fd >= 0)
        close(s.notify_fd);
    s.notify_fd = -1;
}

bool server_alive(server_process &s)
{
    int status;
    // With WNOHANG, waitpid returns the pid only after the child has exited, and reaps it.
    if (s.pid > 0 && waitpid(s.pid, &status, WNOHANG) == s.pid) {
        failed("server", fmt("it exited during the section; see %s", s.log.c_str()));
        s.pid = -1;
    }
    return s.pid > 0;
}

