// SPDX-License-Identifier: BSD-2-Clause
// forward.h - a replica's requests, answered through the master.
//
// A site that is not master sends the current request (policy/request.h), as
// it came, to the master's policy listener: the master's replication host
// and the port this site listens on, which every site of the group shares.
// The request carries one more attribute, "murvane_forwarded=yes", and a
// site never forwards a request that has it. Each connection's thread keeps
// its own connection to the master, opened at its first forwarded request.
// The whole of a forwarding (connect, send, answer) has one deadline; when
// it runs out, or there is no master or no connection, the answer is the
// unavailable one (policy/action.h), and the connection is dropped.
#ifndef MURVANE_REPLICATION_FORWARD_H
#define MURVANE_REPLICATION_FORWARD_H

// The time, in milliseconds, a forwarding may take beyond the master's own
// deadline: the way there and back.
constexpr int forward_transit_ms = 500;

// The attribute that marks a forwarded request.
constexpr char forwarded_attribute[] = "murvane_forwarded";

// request_forwarded - the current request came from another site.
bool request_forwarded();

// forward_request - the answer to the current request, through the master
// at `port`, written to the thread's answer stream without the empty line
// that ends it; unavailable when it did not come within `deadline_ms`.
void forward_request(int port, int deadline_ms);

// forward_release_thread - close the thread's connection to the master.
void forward_release_thread();

#endif
