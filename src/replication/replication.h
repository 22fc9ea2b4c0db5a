// SPDX-License-Identifier: BSD-2-Clause
// replication.h - the resident server as a site of a replication group.
//
// With --replicate the server's environment is a site of a group that the
// library's replication manager keeps: the home's DB_CONFIG names the sites,
// this one among them, its priority and its timeouts; the group elects one
// master, and only the master writes. Its commits stand once a quorum of the
// group acknowledged them (the policy is set here, whatever DB_CONFIG says).
// A site that is not master forwards its requests to the master
// (replication/forward.h).
//
// The library's events tell who the master is, raise the dead-environment
// stop of the server, and mark a commit that no quorum acknowledged
// (storage's note_unacknowledged(), in the committing thread). The library
// never sets TCP_NODELAY on its connections, so that each acknowledged commit
// would wait for Nagle's algorithm: the site sets it on every TCP socket of
// the process when a connection is established, and again at each sweep.
#ifndef MURVANE_REPLICATION_REPLICATION_H
#define MURVANE_REPLICATION_REPLICATION_H

#include <db.h>

#include <cstddef>

// start_replication - join the group from the open environment: events,
// quorum acknowledgements, the manager's threads, elections. `on_failure` is
// called (from a library thread) when the environment failed after its open,
// `on_removed` when this site was removed from the group.
// Returns 0, or a code after logging (no local site in DB_CONFIG; another
// process runs the home's replication: DB_REP_IGNORE).
int start_replication(DB_ENV *env, void (*on_failure)(), void (*on_removed)());

// site_is_master - this site is the group's master now.
bool site_is_master();

// master_host - the host name of the master's replication address, as
// DB_CONFIG names it, into `out`; false when no master is known (an
// election is running, or this site is the master).
bool master_host(char *out, size_t room);

// stop_replication - end the site's own thread, before the environment
// closes.
void stop_replication();

// set_nodelay_everywhere - TCP_NODELAY on every TCP socket of the process.
void set_nodelay_everywhere();

#endif
