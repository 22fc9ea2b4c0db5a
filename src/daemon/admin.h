// SPDX-License-Identifier: BSD-2-Clause
// admin.h - the listings and statistics of a running replication site.
//
// No process but its server may attach to a replication site's home while
// the site runs: another one that ended uncleanly could leave the library's
// regions locked under the site. A listing (--dump-triplets, --dump-clients,
// --dump-replies) or --stats of such a home therefore asks the server, on
// the unix socket admin.socket in the home, and prints what it sends: the
// same lines, on the same streams, with the same status as a listing that
// opened the home itself.
//
// The same way, --remove-site HOST:PORT has the running site remove a site
// from the group (the library sends the removal to the master).
//
// The exchange: the client sends one line, the command ("dump-triplets",
// "dump-clients", "dump-replies", "stats" or "remove-site HOST PORT"); the
// server answers with
// chunks, each a header line "STREAM SIZE" (1 standard output, 2 standard
// error) and SIZE bytes, and ends with the line "0 STATUS".
#ifndef MURVANE_DAEMON_ADMIN_H
#define MURVANE_DAEMON_ADMIN_H

// The socket's name in the home.
constexpr char admin_socket_name[] = "admin.socket";

// open_admin_socket - the listening socket of the home (a stale one is
// replaced: the caller holds the site lock). Returns it, or -1 (logged).
int open_admin_socket();

// close_admin_socket - close and remove it.
void close_admin_socket(int fd);

// serve_admin - a thread's whole exchange on an accepted connection, which
// it closes.
void serve_admin(int fd);

// ask_running_site - when the home's site runs, have it run the listing,
// statistics or removal the settings ask for, print what it sends, and
// return true with the status in *status; false when no site answers on the
// home's socket (the caller opens the home itself).
bool ask_running_site(int *status);

#endif
