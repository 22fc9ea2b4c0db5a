// SPDX-License-Identifier: BSD-2-Clause
// replication.cc - joining the group, the library's events, TCP_NODELAY.
//
// The event handler runs in the library's threads, and for an unacknowledged
// commit in the committing thread itself: it only sets flags and logs.
#include "replication/replication.h"

#include <dirent.h>
#include <pthread.h>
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
void (*removal_hook)() = nullptr;
std::atomic<bool> master{false};
std::atomic<int> master_eid{DB_EID_INVALID};
std::atomic<bool> started{false};   // repmgr_start returned

// The hosts of the sites, by their library ids. A request never asks the
// library for them: it may hold a call for seconds while the site changes
// role. A thread of its own asks instead, at the start and whenever a new
// master is not in the table yet.
constexpr int max_known_sites = 64;
struct known_site {
    int eid;
    char host[256];
};
pthread_mutex_t names_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t names_wake = PTHREAD_COND_INITIALIZER;
known_site known_sites[max_known_sites];  // under names_lock
int known_count = 0;                      // under names_lock
bool names_stale = false;                 // under names_lock: the table wants a refresh
bool names_stop = false;                  // under names_lock
bool naming = false;
pthread_t namer;

// learn_sites - the library's site list into the table.
void learn_sites(DB_ENV *env)
{
    DB_REPMGR_SITE *list;
    u_int count;
    if (env->repmgr_site_list(env, &count, &list) != 0)
        return;
    pthread_mutex_lock(&names_lock);
    known_count = 0;
    for (u_int i = 0; i < count && known_count < max_known_sites; i++) {
        if (strlen(list[i].host) >= sizeof known_sites[0].host)
            continue;
        known_sites[known_count].eid = list[i].eid;
        strcpy(known_sites[known_count].host, list[i].host);
        known_count++;
    }
    pthread_mutex_unlock(&names_lock);
    free(list);
}

// ask_for_names - the table is refreshed soon.
void ask_for_names()
{
    pthread_mutex_lock(&names_lock);
    names_stale = true;
    pthread_cond_signal(&names_wake);
    pthread_mutex_unlock(&names_lock);
}

void *keep_names(void *)
{
    pthread_mutex_lock(&names_lock);
    for (;;) {
        while (!names_stale && !names_stop)
            pthread_cond_wait(&names_wake, &names_lock);
        if (names_stop)
            break;
        names_stale = false;
        pthread_mutex_unlock(&names_lock);
        learn_sites(site_env);
        pthread_mutex_lock(&names_lock);
    }
    pthread_mutex_unlock(&names_lock);
    return nullptr;
}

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
        if (info != nullptr && !master) {
            master_eid = *static_cast<int *>(info);
            ask_for_names();  // a site that joined since may be the master
        }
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
        log_msg(LOG_NOTICE, "replication: this site was removed from the group: stopping");
        if (removal_hook != nullptr)
            removal_hook();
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

int start_replication(DB_ENV *env, void (*on_failure)(), void (*on_removed)())
{
    site_env = env;
    failure_hook = on_failure;
    removal_hook = on_removed;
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
    learn_sites(env);
    if ((ret = pthread_create(&namer, nullptr, keep_names, nullptr)) != 0)
        log_msg(LOG_ERR, "replication: pthread_create: %s, sites that join later are "
                "not forwarded to", strerror(ret));
    else
        naming = true;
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
    bool found = false;
    pthread_mutex_lock(&names_lock);
    for (int i = 0; i < known_count && !found; i++) {
        if (known_sites[i].eid == eid && strlen(known_sites[i].host) < room) {
            strcpy(out, known_sites[i].host);
            found = true;
        }
    }
    pthread_mutex_unlock(&names_lock);
    if (!found)
        ask_for_names();
    return found;
}

void stop_replication()
{
    if (!naming)
        return;
    pthread_mutex_lock(&names_lock);
    names_stop = true;
    pthread_cond_signal(&names_wake);
    pthread_mutex_unlock(&names_lock);
    pthread_join(namer, nullptr);
    naming = false;
}
