// SPDX-License-Identifier: BSD-2-Clause
// replication.cc - joining the group, the library's events, TCP_NODELAY.
//
// The event handler runs in the library's threads, and for an unacknowledged
// commit in the committing thread itself: it only sets flags and logs.
#include "replication/replication.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/settings.h"
#include "storage/environment.h"

namespace {

// The library's threads: a message thread each for two connections at
// once, and elections beside them.
constexpr int manager_threads = 3;

DB_ENV *site_env = nullptr;
void (*failure_hook)() = nullptr;
std::atomic<bool> master{false};
std::atomic<int> master_eid{DB_EID_INVALID};
std::atomic<bool> started{false};   // repmgr_start returned

// The master's host as last looked up by this thread.
constinit thread_local int cached_eid = DB_EID_INVALID;
constinit thread_local char cached_host[256] = {};

void replication_event(DB_ENV *, u_int32_t event, void *info)
{
    switch (event) {
    case DB_EVENT_REP_PERM_FAILED:
        note_unacknowledged();
        break;
    case DB_EVENT_REP_CONNECT_ESTD:
        set_nodelay_everywhere();
        break;
    case DB_EVENT_REP_MASTER:
        master = true;
        master_eid = DB_EID_INVALID;
        log_msg(LOG_NOTICE, "replication: this site is master");
        break;
    case DB_EVENT_REP_CLIENT:
        master = false;
        log_msg(LOG_NOTICE, "replication: this site is a replica");
        break;
    case DB_EVENT_REP_NEWMASTER:
        if (info != nullptr && !master)
            master_eid = *static_cast<int *>(info);
        if (!master)
            log_msg(LOG_NOTICE, "replication: a new master was elected");
        break;
    case DB_EVENT_REP_DUPMASTER:
        master = false;
        log_msg(LOG_NOTICE, "replication: another site is master too, this one steps down");
        break;
    case DB_EVENT_REP_MASTER_FAILURE:
        master_eid = DB_EID_INVALID;
        log_msg(LOG_NOTICE, "replication: the master is gone, electing another");
        break;
    case DB_EVENT_REP_ELECTION_FAILED:
        log_msg(LOG_NOTICE, "replication: an election ended without a master");
        break;
    case DB_EVENT_REP_STARTUPDONE:
        log_msg(LOG_NOTICE, "replication: this site is in step with the master");
        break;
    case DB_EVENT_REP_LOCAL_SITE_REMOVED:
        log_msg(LOG_WARNING, "replication: this site was removed from the group");
        break;
    case DB_EVENT_PANIC:
    case DB_EVENT_REG_PANIC:
        // The opener's own recovery raises a panic of the regions it found
        // dead; only one after the open concerns the running site.
        if (started && failure_hook != nullptr)
            failure_hook();
        break;
    default:
        break;
    }
}

// set_nodelay - TCP_NODELAY on fd when it is a TCP socket.
void set_nodelay(int fd)
{
    int domain = 0, type = 0;
    socklen_t size = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 ||
        (domain != AF_INET && domain != AF_INET6))
        return;
    size = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
        return;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

void set_nodelay_everywhere()
{
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return;
    int own = dirfd(fds);
    while (struct dirent *entry = readdir(fds)) {
        char *end;
        long fd = strtol(entry->d_name, &end, 10);
        if (*end == '\0' && end != entry->d_name && fd != own)
            set_nodelay(static_cast<int>(fd));
    }
    closedir(fds);
}

int start_replication(DB_ENV *env, void (*on_failure)())
{
    site_env = env;
    failure_hook = on_failure;
    env->set_event_notify(env, replication_event);
    int ret;
    DB_SITE *local;
    if ((ret = env->repmgr_local_site(env, &local)) != 0) {
        log_msg(LOG_ERR, "%s/DB_CONFIG names no local replication site "
                "(repmgr_site HOST PORT db_local_site on)", settings.db_home);
        return ret;
    }
    local->close(local);
    if ((ret = env->repmgr_set_ack_policy(env, DB_REPMGR_ACKS_QUORUM)) != 0) {
        report_db_error("repmgr_set_ack_policy", ret);
        return ret;
    }
    ret = env->repmgr_start(env, manager_threads, DB_REP_ELECTION);
    if (ret == DB_REP_IGNORE) {
        log_msg(LOG_ERR, "another process runs the replication of %s", settings.db_home);
        return ret;
    }
    if (ret != 0) {
        report_db_error("repmgr_start", ret);
        return ret;
    }
    started = true;
    set_nodelay_everywhere();
    return 0;
}

bool site_is_master()
{
    return master.load();
}

bool master_host(char *out, size_t room)
{
    int eid = master_eid.load();
    if (master || eid == DB_EID_INVALID)
        return false;
    if (eid != cached_eid) {
        DB_SITE *site;
        const char *host;
        u_int port;
        if (site_env->repmgr_site_by_eid(site_env, eid, &site) != 0)
            return false;
        bool found = site->get_address(site, &host, &port) == 0 &&
                     strlen(host) < sizeof cached_host;
        if (found)
            strcpy(cached_host, host);
        site->close(site);
        if (!found)
            return false;
        cached_eid = eid;
    }
    if (strlen(cached_host) >= room)
        return false;
    strcpy(out, cached_host);
    return true;
}
