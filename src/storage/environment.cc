// SPDX-License-Identifier: BSD-2-Clause
// environment.cc - the Berkeley DB environment and the triplet database.
//
// The home directory must exist: the daemon never creates it. The environment
// is opened with recovery and process registration, so the first process to
// open it after a crash runs recovery, and with a deadlock detector that
// refuses the youngest locker. Nothing else is configured here: cache and
// lock table sizes are the library's, or an admin's DB_CONFIG file's.
#include "storage/environment.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/settings.h"
#include "common/watchdog.h"
#include "storage/stored_client.h"
#include "storage/stored_reply.h"
#include "storage/upgrade.h"

DB_ENV *dbenv = nullptr;
DB *db = nullptr;
DB *clients_db = nullptr;
DB *replies_db = nullptr;
int expiry_enabled = 0;
constinit thread_local int in_expiry = 0;

namespace {

// DB_THREAD on the environment and the shared handles: the resident server's
// threads share them. The spawned daemon, one thread, never sets it.
u_int32_t thread_flag = 0;

// The home is a replication site's: DB_INIT_REP, under the site lock.
bool replicated = false;
// The home is a stopped replication site's, opened for a listing: with
// DB_INIT_REP, which its regions need, and nothing written.
bool former_site = false;
// The site lock's descriptor while the environment is open, or -1.
int site_lock = -1;
// Set by the library's event for an unacknowledged commit, in the thread
// that commits; read by that thread when its commit returns.
constinit thread_local bool unacknowledged = false;
// A database call reported its handle dead.
std::atomic<bool> handles_dead{false};
// The calling thread's own triplets handle, which get_db() hands out.
constinit thread_local DB *thread_db = nullptr;

}  // namespace

void open_free_threaded()
{
    thread_flag = DB_THREAD;
}

void open_replicated()
{
    replicated = true;
    thread_flag = DB_THREAD;
}

bool environment_replicated()
{
    return replicated;
}

void note_unacknowledged()
{
    unacknowledged = true;
}

bool database_handles_dead()
{
    return handles_dead.load();
}

int commit_request(DB_TXN *txn, bool *acknowledged)
{
    unacknowledged = false;
    int ret = txn->commit(txn, 0);
    if (ret != 0)
        report_db_error("commit failed", ret);
    *acknowledged = !unacknowledged;
    return ret;
}

void report_db_error(const char *context, int code)
{
    if (code == DB_REP_HANDLE_DEAD)
        handles_dead = true;
    if (in_expiry)
        log_msg(LOG_NOTICE, "NOTICE (this is not an error): %s: %s", context,
                db_strerror(code));
    else
        log_msg(LOG_ERR, "%s: %s", context, db_strerror(code));
}

namespace {

// own_file_complaint - the library's complaint of one of the daemon's own
// files in the home: a replication master reads every file there when it
// copies the databases to a joining site, and finds the lock files no
// databases. Nothing is wrong.
bool own_file_complaint(const char *message)
{
    if (strstr(message, "fop_read_meta: ") == nullptr ||
        strstr(message, ": unexpected file type or format") == nullptr)
        return false;
    for (const char *name : {open_lock_name, site_lock_name}) {
        char tail[128];
        snprintf(tail, sizeof tail, "/%s: unexpected file type or format", name);
        size_t length = strlen(message), tail_length = strlen(tail);
        if (length >= tail_length && strcmp(message + length - tail_length, tail) == 0)
            return true;
    }
    return false;
}

// election_round_outcome - the library's account of an election round that
// found no master (too few votes, or no electable site among the voters):
// the normal course of an election while a site is down or still joining,
// and the group tries again. The site's own notice follows it.
bool election_round_outcome(const char *message)
{
    return strncmp(message, "BDB3533 ", 8) == 0 || strncmp(message, "BDB3534 ", 8) == 0;
}

}  // namespace

void db_error_callback(const DB_ENV *, const char *prefix, const char *message)
{
    const char *from = prefix ? prefix : "Berkeley DB";
    if (own_file_complaint(message)) {
        if (settings.debug)
            log_msg(LOG_DEBUG, "%s: %s", from, message);
        return;
    }
    log_msg(election_round_outcome(message) ? LOG_NOTICE : LOG_ERR, "%s: %s", from, message);
}

namespace {

// lock_opening - wait for the open lock of the home directory. Returns its
// descriptor (closing it releases the lock), or -1 when the lock cannot be
// had: that is logged, and the environment is opened without it, as mail
// must not stop for it.
int lock_opening()
{
    const char *home = settings.db_home ? settings.db_home : ".";
    int dir = open(home, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;  // the environment's own open reports a missing home
    int fd = openat(dir, open_lock_name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    int saved = errno;
    close(dir);
    if (fd < 0) {
        log_msg(LOG_WARNING, "cannot open %s/%s, opening the environment without it: %s",
                home, open_lock_name, strerror(saved));
        return -1;
    }
    // A stop signal interrupts the wait; the request goes on, and the
    // daemon stops once it is answered.
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            log_msg(LOG_WARNING, "cannot lock %s/%s, opening the environment without it: %s",
                    home, open_lock_name, strerror(errno));
            close(fd);
            return -1;
        }
    }
    return fd;
}

// take_site_lock - the site lock, before the environment is opened: held
// exclusively by a replication site's server, shared by any other opener.
// Returns 0 (also for a home that was never a site's: it has no lock file)
// or EBUSY after logging why the home is not opened.
int take_site_lock()
{
    const char *home = settings.db_home ? settings.db_home : ".";
    int dir = open(home, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return 0;  // the environment's own open reports a missing home
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (replicated ? O_CREAT : 0);
    int fd = openat(dir, site_lock_name, flags, 0600);
    int saved = errno;
    close(dir);
    if (fd < 0) {
        if (!replicated && saved == ENOENT)
            return 0;
        log_msg(replicated ? LOG_ERR : LOG_WARNING, "cannot open %s/%s: %s", home,
                site_lock_name, strerror(saved));
        // A spawned daemon's mail must not stop for a file it cannot read;
        // a site that cannot lock its home must not start.
        return replicated ? EBUSY : 0;
    }
    while (flock(fd, (replicated ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK) {
            if (replicated)
                log_msg(LOG_ERR, "%s is in use by another process: not opened as a "
                        "replication site", home);
            else
                log_msg(LOG_ERR, "%s is the home of a running replication site: not opened",
                        home);
        } else {
            log_msg(LOG_ERR, "cannot lock %s/%s: %s", home, site_lock_name, strerror(errno));
        }
        close(fd);
        return EBUSY;
    }
    if (!replicated) {
        // A stopped site's home: a listing may read it, but a write of any
        // other process would make its log part from the group's.
        if (!(settings.dump_triplets || settings.dump_clients || settings.dump_replies ||
              settings.stats)) {
            log_msg(LOG_ERR, "%s is the home of a replication site: only its server "
                    "(--replicate) opens it", home);
            close(fd);
            return EBUSY;
        }
        former_site = true;
    }
    site_lock = fd;
    return 0;
}

void release_site_lock()
{
    if (site_lock >= 0)
        close(site_lock);
    site_lock = -1;
}

}  // namespace

int get_dbenv(DB_ENV **handle)
{
    int ret;
    if (dbenv != nullptr) {
        *handle = dbenv;
        return 0;
    }
    if ((ret = db_env_create(&dbenv, 0)) != 0) {
        report_db_error("db_env_create", ret);
        dbenv = nullptr;
        *handle = nullptr;
        return ret;
    }
    dbenv->set_errcall(dbenv, db_error_callback);
    if ((ret = dbenv->set_lk_detect(dbenv, DB_LOCK_YOUNGEST)) != 0)
        report_db_error("dbenv->set_lk_detect DB_LOCK_YOUNGEST, expired triplets "
                        "will not be deleted", ret);
    else
        expiry_enabled = 1;
    // After a daemon was killed, the next opener declares the environment dead
    // and runs recovery. Without a registry timeout it does not wait for the
    // live daemons to leave, and a write one of them had under way lands after
    // the recovery and undoes commits. With it, they notice and leave first.
    if ((ret = dbenv->set_timeout(dbenv, registry_timeout_us, DB_SET_REG_TIMEOUT)) != 0)
        report_db_error("dbenv->set_timeout DB_SET_REG_TIMEOUT", ret);
    // Daemons open the environment one at a time. An opener that finds the
    // regions declared dead by another's recovery a moment earlier recovers
    // them itself, and the library runs that recovery without its registry
    // lock: openers that meet the dead regions together each remove and
    // rebuild what the others just built, declaring it dead in turn, and
    // behind a busy mail server, whose sessions start new daemons all the
    // time, that goes on and on. One at a time, a recovery runs alone and
    // the openers after it join the regions it built.
    if ((ret = take_site_lock()) != 0) {
        dbenv->close(dbenv, 0);
        dbenv = nullptr;
        *handle = nullptr;
        return ret;
    }
    int open_lock = lock_opening();
    // A replication site's server is the home's one process (the site
    // lock): it recovers at every start, without the registry that lets
    // processes recover only after one of them died. Regions that a home
    // used before without replication kept are rebuilt with it so.
    u_int32_t flags = environment_flags | thread_flag;
    if (replicated)
        flags = (flags & ~DB_REGISTER) | DB_INIT_REP;
    else if (former_site)
        flags |= DB_INIT_REP;
    ret = dbenv->open(dbenv, settings.db_home, flags, 0);
    if (open_lock >= 0)
        close(open_lock);
    if (ret != 0) {
        report_db_error("dbenv->open", ret);
        dbenv->close(dbenv, 0);
        dbenv = nullptr;
        release_site_lock();
        *handle = nullptr;
        return ret;
    }
    *handle = dbenv;
    return 0;
}

void use_thread_handle(DB *handle)
{
    thread_db = handle;
}

int get_db(DB **handle)
{
    DB_ENV *env;
    const char *context = nullptr;
    int ret;

    if (thread_db != nullptr) {
        *handle = thread_db;
        return 0;
    }
    if (db != nullptr) {
        *handle = db;
        return 0;
    }
    if ((ret = get_dbenv(&env)) != 0)
        return ret;
    if ((ret = db_create(&db, env, 0)) != 0) {
        report_db_error("db_create", ret);
        db = nullptr;
        *handle = nullptr;
        return ret;
    }
    ret = db->open(db, nullptr, "triplets-1.db", nullptr, DB_BTREE,
                   DB_AUTO_COMMIT | thread_flag | (former_site ? DB_RDONLY : 0), 0644);
    if (ret == ENOENT && former_site) {
        context = "db->open";  // a site's listing converts and creates nothing
    } else if (ret == ENOENT) {
        // A handle whose open failed is only fit to be closed: the library
        // keeps what it copied for the attempt (the file name) and a second
        // open through it leaks that. The creating open gets a fresh handle.
        db->close(db, 0);
        db = nullptr;
        // The conversion reads the whole v0 database inside one request; its
        // time grows with the database, so the request's bound stops for it.
        watchdog_pause();
        ret = upgrade_from_v0(env);
        watchdog_resume();
        if (ret != 0) {
            report_db_error("upgrade_from_v0", ret);
        } else if ((ret = db_create(&db, env, 0)) != 0) {
            report_db_error("db_create", ret);
            db = nullptr;
        } else {
            ret = db->open(db, nullptr, "triplets-1.db", nullptr, DB_BTREE,
                           DB_AUTO_COMMIT | DB_CREATE | thread_flag, 0644);
            context = "db->open 2";
        }
    } else {
        context = "db->open";
    }
    if (ret != 0) {
        if (context != nullptr)
            report_db_error(context, ret);
        if (db != nullptr)
            db->close(db, 0);
        db = nullptr;
        *handle = nullptr;
        return ret;
    }
    *handle = db;
    return 0;
}

int get_clients_db(DB **handle)
{
    DB_ENV *env;
    int ret;

    if (clients_db != nullptr) {
        *handle = clients_db;
        return 0;
    }
    *handle = nullptr;
    if ((ret = get_dbenv(&env)) != 0)
        return ret;
    if ((ret = db_create(&clients_db, env, 0)) != 0) {
        report_db_error("db_create", ret);
        clients_db = nullptr;
        return ret;
    }
    if ((ret = clients_db->open(clients_db, nullptr, clients_db_name, nullptr, DB_BTREE,
                                DB_AUTO_COMMIT | DB_CREATE | thread_flag, 0644)) != 0) {
        report_db_error("db->open clients-1.db", ret);
        clients_db->close(clients_db, 0);
        clients_db = nullptr;
        return ret;
    }
    *handle = clients_db;
    return 0;
}

int get_replies_db(DB **handle)
{
    DB_ENV *env;
    int ret;

    if (replies_db != nullptr) {
        *handle = replies_db;
        return 0;
    }
    *handle = nullptr;
    if ((ret = get_dbenv(&env)) != 0)
        return ret;
    if ((ret = db_create(&replies_db, env, 0)) != 0) {
        report_db_error("db_create", ret);
        replies_db = nullptr;
        return ret;
    }
    if ((ret = replies_db->open(replies_db, nullptr, replies_db_name, nullptr, DB_BTREE,
                                DB_AUTO_COMMIT | DB_CREATE | thread_flag, 0644)) != 0) {
        report_db_error("db->open replies-1.db", ret);
        replies_db->close(replies_db, 0);
        replies_db = nullptr;
        return ret;
    }
    *handle = replies_db;
    return 0;
}

int open_thread_own(const char *name, DB **handle)
{
    DB_ENV *env;
    int ret;
    *handle = nullptr;
    if ((ret = get_dbenv(&env)) != 0)
        return ret;
    DB *own;
    if ((ret = db_create(&own, env, 0)) != 0) {
        report_db_error("db_create", ret);
        return ret;
    }
    if ((ret = own->open(own, nullptr, name, nullptr, DB_BTREE, DB_AUTO_COMMIT, 0644)) != 0) {
        char context[64];
        snprintf(context, sizeof context, "db->open %s", name);
        report_db_error(context, ret);
        own->close(own, 0);
        return ret;
    }
    *handle = own;
    return 0;
}

void close_databases()
{
    int ret;
    struct {
        DB **handle;
        const char *context;
    } shared[] = {{&replies_db, "DB close replies-1.db"},
                  {&clients_db, "DB close clients-1.db"},
                  {&db, "DB close"}};
    for (const auto &s : shared) {
        if (*s.handle != nullptr && (ret = (*s.handle)->close(*s.handle, 0)) != 0)
            report_db_error(s.context, ret);
        *s.handle = nullptr;
    }
    handles_dead = false;
}

void cleanup()
{
    int ret;
    close_databases();
    if (dbenv != nullptr && (replicated || former_site)) {
        // No election may start while the site leaves: the library's close
        // would wait for one that the sites left cannot end.
        if (replicated)
            dbenv->rep_set_config(dbenv, DB_REPMGR_CONF_ELECTIONS, 0);
        // What a replica applied is in its log buffer until the next
        // acknowledgement it sends: on disk before it leaves.
        if (replicated && (ret = dbenv->log_flush(dbenv, nullptr)) != 0)
            report_db_error("log_flush", ret);
        if ((ret = dbenv->close(dbenv, 0)) != 0)
            report_db_error("DB_ENV close", ret);
        dbenv = nullptr;
    }
    if (dbenv != nullptr) {
        DB *stats;
        if ((ret = db_create(&stats, dbenv, 0)) != 0) {
            report_db_error("db_create", ret);
        } else if (stats->remove(stats, "stats.db", nullptr, 0) == 0) {
            // remove() uses the handle up, whatever its result.
            log_msg(LOG_NOTICE, "Unused database stats.db removed");
        }
        if ((ret = dbenv->txn_checkpoint(dbenv, 102400, 1440, 0)) != 0)
            report_db_error("txn_checkpoint", ret);
        if ((ret = dbenv->log_archive(dbenv, nullptr, DB_ARCH_REMOVE)) != 0)
            report_db_error("log_archive", ret);
        if ((ret = dbenv->close(dbenv, 0)) != 0)
            report_db_error("DB_ENV close", ret);
        dbenv = nullptr;
    }
    release_site_lock();
}
