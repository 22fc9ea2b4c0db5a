#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""replication_e2e.py - two MX hosts in front of a replicated group, end to end.

The test moves itself into a network namespace of its own (lo up; all of
127.0.0.0/8 is then local), and starts there, as nobody, three resident
servers that are the sites of one replication group (murvane --listen
inet:127.0.0.1X:10023 --replicate, each with its own home and DB_CONFIG,
replication on port 7001): site 1 creates the group and is its master, sites
2 and 3 join one at a time, each asked through until it answers and has said
it is in step with the master. Two private Postfix instances, as
postfix_e2e.py builds them, are the MX hosts: MX A asks site 2, MX B asks
site 3, with multi_mx_e2e's short smtpd_policy_service_timeout and default
action. Neither asks the master, so every answer they get is forwarded.

  - a triplet deferred through MX A passes through MX B once the delay is
    over, tagged there once; a later message through A passes untagged: one
    greylist across both hosts;
  - the master is killed (SIGKILL) while site 3 is frozen (SIGSTOP), so
    that site 2 alone, without a quorum, can elect no master: MX A defers a
    passed and a new triplet alike with the sites' "unavailable" answer;
    once site 3 goes on (SIGCONT), until a new master answers, every RCPT
    TO through either host gets that 4xx or the master's answer, never a
    5xx, and the new triplet is never accepted; within a bounded wait a new
    master answers, one of the two survivors, which logged the loss;
  - after the election still one greylist: the triplet that passed before
    the kill passes through both hosts, untagged; a new triplet deferred
    through B passes through A after the delay, tagged once;
  - a running site's home is listed through its server (--dump-triplets
    asks it on the home's admin socket); once the survivors are stopped in
    order (SIGTERM), --dump-triplets of each of their homes lists every
    triplet with the counts the clients saw (an answer of "unavailable"
    while the group elected may hide one more decision that was stored:
    a commit that no quorum had acknowledged yet, or one past the request's
    deadline).

Usage: replication_e2e.py MURVANE_BINARY SYSLOG_CAPTURE_LIBRARY (the sites'
log is captured through the test's preload library, one file per site).
Needs root, as Postfix's master does, and a network namespace of its own
(exit 77, which CTest counts as skipped, otherwise). Installs Postfix
through scripts/postfix-deps.sh when it is missing. Every wait is bounded;
every process the test started is stopped, by PID, also when a check fails.
MURVANE_E2E_KEEP=1 keeps the temporary directories.
"""

import ctypes
import fcntl
import os
import pwd
import re
import shutil
import signal
import socket
import struct
import sys
import tempfile
import time

# Importing the other tests must leave no __pycache__ in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import postfix_e2e as e2e  # noqa: E402  (the instance, server, SMTP and dump helpers)
import multi_mx_e2e as multi_mx  # noqa: E402  (an MX host's policy settings)
import spf_e2e  # noqa: E402  (the ioctl requests of the loopback interface)
from postfix_e2e import DELAY, DOMAIN, check  # noqa: E402

SCENARIO_SECONDS = 100

SITE_HOSTS = ["127.0.0.11", "127.0.0.12", "127.0.0.13"]
POLICY_PORT = 10023
REPLICATION_PORT = 7001

# The sites' own answer when no master answers for them (policy/action.h),
# as smtpd words it; and what smtpd answers itself, by its default action,
# when a site does not answer at all (which a live site must never cause).
UNAVAILABLE = "action=DEFER_IF_PERMIT Greylisting is unavailable for a moment, try again later"
UNAVAILABLE_TEXT = ("4.7.1 <%s>: Recipient address rejected: Greylisting is "
                    "unavailable for a moment, try again later")


FORM_SECONDS = 30         # one site's start, to master or to in step
ELECTION_SECONDS = 30     # from the kill to the new master's first answer
SITE_REQUEST_SECONDS = 5  # one policy request sent to a site directly


def log(message):
    print("replication_e2e: " + message, flush=True)


class NoNamespace(Exception):
    """The machine cannot give the test a network namespace of its own."""


def enter_namespace():
    """A network namespace of our own with lo up: 127.0.0.11-13 are then
    local addresses that nothing outside the test can reach or use."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(spf_e2e.CLONE_NEWNET) != 0:
        raise NoNamespace("unshare(CLONE_NEWNET): " + os.strerror(ctypes.get_errno()))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            request = fcntl.ioctl(s, spf_e2e.SIOCGIFFLAGS, spf_e2e.ifreq_flags("lo"))
            flags = struct.unpack_from("16sh", request)[1]
            fcntl.ioctl(s, spf_e2e.SIOCSIFFLAGS,
                        spf_e2e.ifreq_flags("lo", flags | spf_e2e.IFF_UP))
        except OSError as e:
            raise NoNamespace("the loopback interface: %s" % e)


class Site:
    """One site of the group: its home, log and copy of the binary under a
    directory of its own, and the resident server that runs it. Has what
    postfix_e2e's Server needs of an instance."""

    def __init__(self, number, murvane_built, capture_library):
        self.number = number
        self.name = "site %d" % number
        self.host = SITE_HOSTS[number - 1]
        self.root = tempfile.mkdtemp(prefix="murvane-site%d-" % number)
        os.chmod(self.root, 0o755)
        user = pwd.getpwnam(e2e.SPAWN_USER)
        self.uid, self.gid = user.pw_uid, user.pw_gid
        self.murvane = os.path.join(self.root, "murvane")
        shutil.copy(murvane_built, self.murvane)
        os.chmod(self.murvane, 0o755)
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.home, 0o700)
        os.chown(self.home, self.uid, self.gid)
        self.write_config()
        self.daemon_log = None
        self.server = SiteServer(self, e2e.capture_file(self, capture_library))

    def write_config(self):
        """DB_CONFIG: every site, this one the local one (site 1 the group's
        creator), short timeouts so that an election is over in seconds."""
        lines = []
        for number, host in enumerate(SITE_HOSTS, start=1):
            line = "repmgr_site %s %d" % (host, REPLICATION_PORT)
            if number == self.number:
                line += " db_local_site on" + (" db_group_creator on" if number == 1 else "")
            else:
                line += " db_bootstrap_helper on"
            lines.append(line)
        lines += ["rep_set_priority 100",
                  "rep_set_timeout DB_REP_ACK_TIMEOUT 500000",
                  "rep_set_timeout DB_REP_HEARTBEAT_SEND 200000",
                  "rep_set_timeout DB_REP_HEARTBEAT_MONITOR 1000000",
                  "rep_set_timeout DB_REP_CONNECTION_RETRY 1000000",
                  "rep_set_timeout DB_REP_ELECTION_TIMEOUT 1000000",
                  "rep_set_timeout DB_REP_ELECTION_RETRY 1000000"]
        path = os.path.join(self.home, "DB_CONFIG")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.chown(path, self.uid, self.gid)

    def lines(self, mark=0):
        return e2e.daemon_log(self, mark)[0]

    def said(self, message, mark=0):
        return "notice\treplication: " + message in self.lines(mark)

    def master_now(self):
        """The site's latest word on its role is that it is master."""
        roles = [l for l in self.lines() if re.fullmatch(
            r"notice\treplication: this site is (master|a replica)", l)]
        return bool(roles) and roles[-1].endswith("master")

    def ask(self, recipient):
        """One policy request sent straight to the site: its action line."""
        with socket.create_connection((self.host, POLICY_PORT),
                                      timeout=SITE_REQUEST_SECONDS) as s:
            s.sendall(e2e.policy_request(recipient))
            answer = b""
            while not answer.endswith(b"\n\n"):
                chunk = s.recv(4096)
                check(chunk, "%s closed the connection without an answer" % self.name)
                answer += chunk
        return answer.decode(errors="replace").split("\n")[0]

    def dump(self):
        """--dump-triplets of the home as nobody: the run's result."""
        return e2e.run([self.murvane, "--dump-triplets", "-h", self.home], cwd="/",
                       preexec_fn=self.as_spawn_user(),
                       env={"TZ": "UTC0", "PATH": e2e.PATH})

    # Become nobody with spawn's umask, as the MX hosts' listings do.
    as_spawn_user = e2e.Instance.as_spawn_user

    def remove(self):
        if os.environ.get("MURVANE_E2E_KEEP"):
            log("kept " + self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)


class SiteServer(e2e.Server):
    """postfix_e2e's resident server, run as a site of the group."""

    def __init__(self, site, library):
        super().__init__(site, "inet", library)
        self.address = "inet:%s:%d" % (site.host, POLICY_PORT)

    def argv(self):
        return [self.instance.murvane, "--listen", self.address, "--replicate",
                "-h", self.instance.home, "-g", str(DELAY)]

    def kill(self):
        """SIGKILL, by PID, and the wait for the process to end."""
        os.kill(self.process.pid, signal.SIGKILL)
        self.status = self.process.wait(timeout=e2e.COMMAND_SECONDS)

    def freeze(self, deadline):
        """SIGSTOP, by PID, and the wait until every thread has stopped: the
        kernel stops a process one thread after another, and until the last
        one stops, it may still answer a vote."""
        os.kill(self.process.pid, signal.SIGSTOP)
        tasks = "/proc/%d/task" % self.process.pid

        def stopped():
            states = []
            for task in os.listdir(tasks):
                try:
                    with open(os.path.join(tasks, task, "stat")) as stat:
                        states.append(stat.read().rsplit(")", 1)[1].split()[0])
                except (FileNotFoundError, IndexError):
                    return False
            return states and all(state in ("T", "t") for state in states)
        deadline.wait_for("pid %d to stop" % self.process.pid, stopped,
                          limit=e2e.COMMAND_SECONDS)


def form_group(sites, seen, deadline):
    """Site 1 creates the group and becomes master; the others join one at a
    time: each is asked through until a master answers for it (a request
    of its own, recipient joinN, stored as one more triplet) and has said it
    is in step with the master, before the next one starts."""
    first = sites[0]
    first.server.start(deadline)
    deadline.wait_for("site 1 to become master", lambda: first.said("this site is master"),
                      limit=FORM_SECONDS)
    for site in sites[1:]:
        site.server.start(deadline)
        recipient = "join%d@%s" % (site.number, DOMAIN)

        def answered():
            action = site.ask(recipient)
            check(action.startswith("action="), "%s answered %r" % (site.name, action))
            return action != UNAVAILABLE and action
        action = deadline.wait_for("%s to answer through the master" % site.name,
                                   answered, limit=FORM_SECONDS)
        check(action.startswith("action=DEFER_IF_PERMIT Greylisted by murvane"),
              "%s answered a new triplet with %r" % (site.name, action))
        seen.joins.add(recipient)
        deadline.wait_for("%s to be in step with the master" % site.name,
                          lambda: site.said("this site is in step with the master"),
                          limit=FORM_SECONDS)
        log("%s joined the group" % site.name)


def configure(instance, site):
    """Turn an instance of postfix_e2e's templates into an MX host that asks
    `site`, with multi_mx_e2e's short timeout and default action."""
    instance.policy = "inet:%s:%d" % (site.host, POLICY_PORT)
    instance.policy_port = POLICY_PORT
    multi_mx.postconf(instance, "-MX", "murvane/unix")
    multi_mx.postconf(instance, "-X", "murvane_time_limit")
    multi_mx.postconf(instance, "-e",
                      "smtpd_recipient_restrictions = reject_unauth_destination,"
                      " reject_unlisted_recipient, check_policy_service " + instance.policy,
                      "smtpd_policy_service_timeout = %ds" % multi_mx.POLICY_TIMEOUT,
                      "smtpd_policy_service_default_action = " + multi_mx.DEFER_ACTION)


def one_greylist(mx_a, mx_b, seen, deadline):
    """Before the kill: deferred through A, passed through B, and then
    through A again, untagged."""
    bob = "bob@" + DOMAIN
    log("<%s>: deferred through %s, passes through %s after the delay, tagged once"
        % (bob, mx_a.name, mx_b.name))
    reply, _, _ = multi_mx.timed_rcpt(mx_a, bob)
    left = e2e.seconds_left(reply, bob)
    check(left == DELAY, "a new triplet must wait the whole delay: %r" % (reply,))
    seen.add(bob, deferred=1)
    e2e.pass_greylisting(mx_b, bob, left, "a1", seen, deadline)
    e2e.check_tagged(e2e.delivered(mx_b, bob, "a1", deadline), "a1")

    log("<%s>: a later message through %s passes untagged" % (bob, mx_a.name))
    untagged_pass(mx_a, bob, "a2", seen, deadline)


def untagged_pass(instance, recipient, tag, seen, deadline):
    reply, data_reply, _ = multi_mx.timed_rcpt(instance, recipient, tag)
    e2e.accepted(reply, recipient)
    e2e.data_sent(data_reply, tag)
    seen.add(recipient, passed=1)
    check(e2e.delivered(instance, recipient, tag, deadline) == [],
          "%s of a passed triplet is tagged" % tag)


def election(sites, mx_a, mx_b, seen, deadline):
    """Kill the master. Two sites of three make a quorum, so with site 3
    frozen (SIGSTOP) no master can be elected: meanwhile MX A, whose site 2
    lives, must defer both a passed and a new triplet with the sites'
    unavailable answer. Then site 3 goes on (SIGCONT), and until a new master
    answers, A is asked about the passed triplet and B about the new one, in
    turn: every answer must be the unavailable one, or, from a master, the
    passed triplet's 250 and the new one's deferral for the whole delay.
    Returns the seconds left at that deferral."""
    bob, dave = "bob@" + DOMAIN, "dave@" + DOMAIN
    master, replica, frozen = sites
    marks = {site: e2e.daemon_log(site)[1] for site in (replica, frozen)}
    unavailable = {mx_a.name: 0, mx_b.name: 0}
    electing = False  # site 3 went on: a master may decide and not stand by it

    def ask(instance, recipient):
        reply, _, _ = multi_mx.timed_rcpt(instance, recipient)
        check(reply[0] // 100 != 5, "%s answered <%s> with %r while the group elects"
              % (instance.name, recipient, reply))
        if reply == (450, UNAVAILABLE_TEXT % recipient):
            unavailable[instance.name] += 1
            if electing:
                # A new master's commit that no quorum acknowledged yet, or
                # a decision past the request's deadline, is answered as
                # unavailable and may be stored all the same.
                seen.unstood[recipient] = seen.unstood.get(recipient, 0) + 1
            return None
        return reply

    log("%s frozen, kill -9 of the master, %s (pid %d)"
        % (frozen.name, master.name, master.server.process.pid))
    frozen.server.freeze(deadline)
    try:
        master.server.kill()
        killed = time.monotonic()
        # Right after the kill, and once site 2 knows the master is gone.
        for moment in ("right after the kill", "once %s missed the master" % replica.name):
            if moment != "right after the kill":
                deadline.wait_for("%s to miss the master" % replica.name,
                                  lambda: replica.said("the master is gone, electing another",
                                                       marks[replica]), limit=FORM_SECONDS)
            for recipient in (bob, dave):
                reply = ask(mx_a, recipient)
                check(reply is None, "%s answered <%s> with %r %s, with no quorum for "
                      "a master" % (mx_a.name, recipient, reply, moment))
        check(not replica.said("this site is master", marks[replica]),
              "%s became master without a quorum" % replica.name)
    finally:
        os.kill(frozen.server.process.pid, signal.SIGCONT)
    resumed = time.monotonic()
    electing = True
    log("%s deferred both triplets, unavailable, until %s went on"
        % (mx_a.name, frozen.name))

    bob_at = dave_at = dave_left = None
    end = min(deadline.end, time.monotonic() + ELECTION_SECONDS)
    while bob_at is None or dave_at is None:
        check(time.monotonic() < end, "no master answered within %d s of %s going on "
              "(unavailable answers: %s)" % (ELECTION_SECONDS, frozen.name, unavailable))
        if bob_at is None:
            reply = ask(mx_a, bob)
            if reply is not None:
                e2e.accepted(reply, bob)
                seen.add(bob, passed=1)
                bob_at = time.monotonic() - resumed
        if dave_at is None:
            reply = ask(mx_b, dave)
            if reply is not None:
                # A new triplet: deferred for the whole delay, never accepted
                # (less, by a second at most, when an answer of "unavailable"
                # before it was stored).
                dave_left = e2e.seconds_left(reply, dave)
                check(dave_left == DELAY or (seen.unstood.get(dave) and
                                             DELAY - 1 <= dave_left < DELAY),
                      "a new triplet must wait the whole delay: %r" % (reply,))
                seen.add(dave, deferred=1)
                dave_at = time.monotonic() - resumed
    log("%.1f s after the kill, %.1f s after %s went on, a new master answered through "
        "%s; %.1f s after, through %s; unavailable answers: %s" % (
            resumed - killed + bob_at, bob_at, frozen.name, mx_a.name, dave_at, mx_b.name,
            unavailable))

    elected = [site for site in (replica, frozen)
               if site.said("this site is master", marks[site])]
    check(len(elected) == 1, "%d survivors say they are master" % len(elected))
    log("%s is the new master" % elected[0].name)
    for site in (replica, frozen):
        check(site.server.running(), "%s exited (status %r)"
              % (site.name, site.server.process.poll()))
    check(frozen.said("the master is gone, electing another", marks[frozen]),
          "%s did not log the master's loss" % frozen.name)
    return dave_left


def after_election(mx_a, mx_b, dave_left, seen, deadline):
    bob, dave = "bob@" + DOMAIN, "dave@" + DOMAIN
    log("<%s>, passed before the kill, passes through both hosts untagged" % bob)
    untagged_pass(mx_a, bob, "k1", seen, deadline)
    untagged_pass(mx_b, bob, "k2", seen, deadline)

    log("<%s>, deferred through %s, passes through %s after the delay, tagged once"
        % (dave, mx_b.name, mx_a.name))
    e2e.pass_greylisting(mx_a, dave, dave_left, "k3", seen, deadline)
    e2e.check_tagged(e2e.delivered(mx_a, dave, "k3", deadline), "k3")
    untagged_pass(mx_b, dave, "k4", seen, deadline)


def check_survivor(site, seen):
    """The stopped site's listing: every triplet, with the clients' counts."""
    result = site.dump()
    check(result.returncode == 0 and result.stderr == b"",
          "the listing of %s exited with %d: %s" % (
              site.name, result.returncode, result.stderr.decode(errors="replace")))
    listing = {}
    for line in result.stdout.decode().splitlines():
        fields = line.split("\t")
        check(len(fields) == 7, "dump line without seven fields: %r" % line)
        check((fields[0], fields[1]) == (e2e.CLIENT, e2e.SENDER),
              "dump line of another client or sender: %r" % line)
        check(fields[2] not in listing, "triplet listed twice: %r" % line)
        listing[fields[2]] = (int(fields[5]), int(fields[6]))
    log("  %s lists %s" % (site.name, ", ".join(
        "%s %d/%d" % ((r,) + counts) for r, counts in sorted(listing.items()))))
    check(set(listing) == set(seen.deferred) | seen.joins,
          "%s lists %r" % (site.name, sorted(listing)))
    for recipient, (deferred, passed) in listing.items():
        if recipient in seen.joins:
            # The join requests that a site answered "unavailable" may have
            # reached a master all the same: at least the one answered.
            check(deferred >= 1 and passed == 0, "<%s>: %s counts %d deferred, %d passed"
                  % (recipient, site.name, deferred, passed))
            continue
        # Each answer of "unavailable" while the group elected may hide a
        # decision that was stored; no other decision may be missing or extra.
        expected = (seen.deferred[recipient], seen.passed[recipient])
        unstood = seen.unstood.get(recipient, 0)
        check(deferred >= expected[0] and passed >= expected[1] and
              deferred + passed <= sum(expected) + unstood,
              "<%s>: %s counts %d deferred, %d passed; the clients saw %d and %d, and %d "
              "answers of unavailable" % ((recipient, site.name, deferred, passed) + expected
                                          + (unstood,)))


def stop_all(sites, instances, seen):
    """The MX hosts first, so that no request comes in; then the survivors in
    order, the replica before the master; then each survivor's listing."""
    for instance in instances:
        instance.stop()
    survivors = sites[1:]
    running = survivors[0]
    log("the listing of a running site comes through its server")
    result = running.dump()
    check(result.returncode == 0 and result.stderr == b"" and
          all(("\t%s\t" % r).encode() in result.stdout for r in seen.deferred),
          "the listing of running %s printed %r, %r" % (running.name, result.stdout,
                                                         result.stderr))

    survivors.sort(key=lambda site: site.master_now())
    for site in survivors:
        site.server.stop()
        site.server.check_stopped_in_order()
        errors = e2e.server_errors(site)
        check(not errors, "%s logged errors:\n%s" % (site.name, "\n".join(errors)))
    log("the survivors' homes, stopped, list the triplets with the clients' counts")
    for site in survivors:
        check_survivor(site, seen)


def main(argv):
    if len(argv) != 3:
        print("usage: replication_e2e.py MURVANE_BINARY SYSLOG_CAPTURE_LIBRARY",
              file=sys.stderr)
        return 2
    murvane, capture = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    refused = e2e.prepare(log)
    if refused is not None:
        return refused
    try:
        enter_namespace()
    except NoNamespace as e:
        log("skipped: no namespace of our own: %s" % e)
        return e2e.SKIPPED

    sites, instances = [], []
    ok = False
    try:
        deadline = e2e.Deadline(SCENARIO_SECONDS)
        for number in (1, 2, 3):
            sites.append(Site(number, murvane, capture))
        seen = e2e.Triplets()
        seen.joins = set()
        seen.unstood = {}  # recipient: answers of unavailable that may have been stored
        form_group(sites, seen, deadline)

        mx_a, mx_b = e2e.Instance(), e2e.Instance()
        mx_a.name, mx_b.name = "MX A", "MX B"
        instances = [mx_a, mx_b]
        check(mx_a.port != mx_b.port, "the kernel gave one port twice; run again")
        for instance, site in ((mx_a, sites[1]), (mx_b, sites[2])):
            instance.build(murvane)
            configure(instance, site)
            instance.start(deadline)
            log("%s: smtpd on 127.0.0.1:%d, asks %s at %s" % (
                instance.name, instance.port, site.name, instance.policy))

        one_greylist(mx_a, mx_b, seen, deadline)
        dave_left = election(sites, mx_a, mx_b, seen, deadline)
        after_election(mx_a, mx_b, dave_left, seen, deadline)
        for instance in instances:
            found = e2e.policy_warnings(instance, instance.maillog_text())
            check(not found, "%s complained about its site:\n%s"
                  % (instance.name, "\n".join(found)))
        stop_all(sites, instances, seen)
        ok = True
    except e2e.RUN_FAILURES as e:
        log("FAILED: %s: %s" % (type(e).__name__, e))
    finally:
        for instance in instances:
            instance.stop()
            if not ok:
                log("the log of %s:\n%s" % (instance.name, instance.maillog_text()))
            instance.remove()
        for site in sites:
            site.server.stop()
            if not ok:
                log("the log of %s:\n%s" % (site.name, "\n".join(site.lines())))
                log("the standard error of %s: %s" % (site.name, site.server.stderr_text()))
            site.remove()
    log("passed" if ok else "failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
