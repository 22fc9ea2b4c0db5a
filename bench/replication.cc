// SPDX-License-Identifier: BSD-2-Clause
// replication.cc - section 8: the resident server as a site of a group of
// three (murvane --listen --replicate). What an acknowledged commit costs,
// with TCP_NODELAY as the daemon sets it and without; the group's throughput
// beside one unreplicated server; what a failover costs under load, the
// master killed, then cut off silently and healed.
//
// The section runs in a child of the suite, in a network namespace of the
// child's own (unshare(CLONE_NEWNET) as root, in a user namespace of its own
// otherwise), so that every site has a loopback address of its own and an
// nft rule in there cuts one off without touching the machine's firewall.
// The child writes its part of the report, its targets and its failures to
// files that the suite appends to its own; a child that hangs is killed by
// its PID, and its servers die with it (PR_SET_PDEATHSIG). Without a
// namespace the section reports why and measures nothing; without nft the
// partition alone is left out, with a line saying so.
//
// Every site preloads the tests' bind_source library (its connections leave
// from its own address, so that a rule can tell the sites apart) and the
// syslog capture; the group without TCP_NODELAY preloads bench_no_nodelay.so
// as well. Sites join one at a time, each in step before the next starts,
// as an admin forms a group.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "processes.h"
#include "replication_group.h"
#include "sections.h"
#include "server_process.h"
#include "suite.h"
#include "workload.h"

namespace {

constexpr int site_count = 3;
constexpr int policy_port = 10023;
constexpr int join_timeout_s = 30;     // a site answers through the master and is in step
constexpr int answer_timeout_ms = 10000;  // one request of the failover load
constexpr int section_timeout_s = 1800;   // the whole child, on a busy machine
const char *const single_host = "127.0.0.31";  // the unreplicated server
const char *const unavailable_text = "action=DEFER_IF_PERMIT Greylisting is unavailable";

// One group of three sites, each with its home and its files in dir/siteN.
struct site_group {
    const char *name;
    int first_octet;        // sites at 127.0.0.first_octet + i
    int replication_port;
    bool nodelay;           // false: bench_no_nodelay.so preloaded
    std::string dir;
    server_process sites[site_count];
};

std::string site_host(const site_group &g, int i)
{
    return fmt("127.0.0.%d", g.first_octet + i);
}

std::string site_home(const site_group &g, int i)
{
    return g.dir + fmt("/site%d/home", i);
}

std::string library(const char *name)
{
    return paths.build + "/bench/" + name;
}

// site_hosts - the group's addresses.
std::vector<std::string> site_hosts(const site_group &g)
{
    std::vector<std::string> hosts;
    for (int i = 0; i < site_count; i++)
        hosts.push_back(site_host(g, i));
    return hosts;
}

// The kinds of answers a site gives (-g 0: a new triplet passes at once).
enum class kind { pass, deferred, unavailable, other };

kind kind_of(const std::string &answer)
{
    if (answer.rfind(unavailable_text, 0) == 0)
        return kind::unavailable;
    if (answer.rfind("action=PREPEND", 0) == 0 || answer.rfind("action=DUNNO", 0) == 0)
        return kind::pass;
    if (answer.rfind("action=DEFER_IF_PERMIT Greylisted", 0) == 0)
        return kind::deferred;
    return kind::other;
}

// connect_to - a non-blocking connection to host:policy_port within the
// bound; -1 when none.
int connect_to(const std::string &host, int timeout_ms)
{
    struct sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(policy_port);
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        struct pollfd p = {fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        if (errno != EINPROGRESS || poll(&p, 1, timeout_ms) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            close(fd);
            return -1;
        }
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// ask - one request on a connection of its own; the answer, or "" when
// none came within the bound.
std::string ask(const std::string &host, const std::string &request, int timeout_ms)
{
    uint64_t until = now_ns() + static_cast<uint64_t>(timeout_ms) * 1000000;
    int fd = connect_to(host, timeout_ms);
    if (fd < 0)
        return "";
    std::string answer;
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()))
        read_until(fd, answer, until, "\n\n");
    close(fd);
    return answer.find("\n\n") == std::string::npos ? "" : answer;
}

std::string request_text(const std::string &space, uint64_t index)
{
    bench_triplet t;
    make_triplet(space, index, &t);
    char request[4096];
    size_t length = format_request(request, sizeof request, t, index);
    return std::string(request, length);
}

// wait_until - poll `done` every 20 ms until it holds or the bound passes.
bool wait_until(const std::function<bool()> &done, int timeout_s)
{
    uint64_t until = now_ns() + static_cast<uint64_t>(timeout_s) * 1000000000ULL;
    for (;;) {
        if (done())
            return true;
        if (now_ns() >= until)
            return false;
        usleep(20000);
    }
}

bool start_site(site_group &g, int i)
{
    std::vector<std::string> env = {
        "LD_PRELOAD=" + library("bench_bind_source.so") +
            (g.nodelay ? "" : ":" + library("bench_no_nodelay.so")),
        "MURVANE_BIND_SOURCE=" + site_host(g, i)};
    g.sites[i] = start_server(g.dir + fmt("/site%d", i), site_home(g, i),
                              "inet:" + site_host(g, i) + ":" + std::to_string(policy_port),
                              {"--replicate", "-g", "0"}, env);
    return g.sites[i].pid > 0;
}

// role - what site i's log said of it last: 'm' master, 'r' replica, '?'.
char role(const site_group &g, int i)
{
    std::vector<std::string> log = read_lines(g.sites[i].log);
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        if (it->find("replication: this site is master") != std::string::npos)
            return 'm';
        if (it->find("replication: this site is a replica") != std::string::npos ||
            it->find("this one steps down") != std::string::npos)
            return 'r';
    }
    return '?';
}

// master_now - the running site whose log says it is master; -1 if none.
int master_now(const site_group &g)
{
    for (int i = 0; i < site_count; i++)
        if (g.sites[i].pid > 0 && role(g, i) == 'm')
            return i;
    return -1;
}

size_t in_step_lines(const site_group &g, int i)
{
    return count_in_file(g.dir + fmt("/site%d/server.log", i),
                         "this site is in step with the master");
}

// in_step - site i answers through a master (a request of its own is
// decided), and logged that it is in step with it: more such lines than
// `before`, taken before it started.
bool in_step(site_group &g, int i, size_t before)
{
    uint64_t n = 0;
    std::string space = fmt("join%d", i);
    bool answered = wait_until([&] {
        kind k = kind_of(ask(site_host(g, i), request_text(space, n++), 5000));
        return k == kind::pass || k == kind::deferred;
    }, join_timeout_s);
    if (!answered) {
        failed(fmt("%s site %d", g.name, i), "never answered through a master; see " +
               g.sites[i].log);
        return false;
    }
    if (!wait_until([&] { return in_step_lines(g, i) > before; }, join_timeout_s)) {
        failed(fmt("%s site %d", g.name, i), "never in step; see " + g.sites[i].log);
        return false;
    }
    return true;
}

// form_group - the first site creates the group as its master, the others
// join one at a time.
bool form_group(site_group &g)
{
    fresh_dir(g.dir);
    for (int i = 0; i < site_count; i++) {
        fresh_dir(site_home(g, i));
        std::ofstream(site_home(g, i) + "/DB_CONFIG")
            << site_db_config(site_hosts(g), g.replication_port, static_cast<size_t>(i));
    }
    progress("  forming %s", g.name);
    if (!start_site(g, 0))
        return false;
    if (!wait_until([&] { return role(g, 0) == 'm'; }, join_timeout_s)) {
        failed(fmt("%s site 0", g.name), "never master; see " + g.sites[0].log);
        return false;
    }
    for (int i = 1; i < site_count; i++)
        if (!start_site(g, i) || !in_step(g, i, 0))
            return false;
    return true;
}

void stop_group(site_group &g)
{
    for (int i = 0; i < site_count; i++)
        if (g.sites[i].pid > 0 && role(g, i) != 'm')
            stop_server(g.sites[i]);
    for (auto &s : g.sites)
        stop_server(s);
}

bool group_alive(site_group &g)
{
    bool alive = true;
    for (auto &s : g.sites)
        alive = server_alive(s) && alive;
    return alive;
}

// ------------------------------------------------ a. acknowledged commits

struct latency_row {
    const char *what;
    std::vector<run_result> runs;  // round by round
};

uint64_t answered(const run_result &r, const char *action)
{
    auto it = r.answers.find(action);
    return it == r.answers.end() ? 0 : it->second;
}

// check_passes - with -g 0 every new triplet passes; an unavailable answer
// (DEFER_IF_PERMIT) is the group's, counted in the tables, not a failure.
void check_passes(const std::string &what, const run_result &r)
{
    uint64_t passes = answered(r, "PREPEND") + answered(r, "DUNNO");
    if (r.ok && passes + answered(r, "DEFER_IF_PERMIT") != r.requests)
        failed(what, "answers other than a pass or unavailable: " + answers_text(r.answers));
}

run_result one_run(const std::string &what, const std::vector<std::string> &hosts,
                   const std::vector<pid_t> &pids, int connections, double seconds)
{
    target_spec t;
    t.port = policy_port;
    t.hosts = hosts;
    t.server_pids = pids;
    stream_spec s;
    s.fresh = true;
    s.space = fresh_space();
    load_spec l;
    l.connections = connections;
    l.seconds = seconds;
    l.warmup = 5;
    run_result r = drive_checked(what, t, s, l);
    check_passes(what, r);
    return r;
}

std::vector<pid_t> pids_of(const site_group &g)
{
    std::vector<pid_t> pids;
    for (const auto &s : g.sites)
        pids.push_back(s.pid);
    return pids;
}

void latency_part(site_group &with, site_group &without, server_process &single)
{
    latency_row rows[] = {{"three sites, TCP_NODELAY set by the daemon", {}},
                          {"three sites, TCP_NODELAY a no-op", {}},
                          {"one server, unreplicated", {}}};
    for (int round = 0; round < cfg.repl_rounds; round++) {
        progress("  acknowledged commits, round %d of %d", round + 1, cfg.repl_rounds);
        for (int turn = 0; turn < 3; turn++) {
            int which = (turn + round) % 3;
            if (!group_alive(with) || !group_alive(without) || !server_alive(single))
                return;
            if (which == 2)
                rows[2].runs.push_back(one_run("unreplicated, one connection", {single_host},
                                               {single.pid}, 1, cfg.repl_latency_seconds));
            else {
                site_group &g = which == 0 ? with : without;
                int m = master_now(g);
                if (m < 0) {
                    failed(g.name, "no master");
                    return;
                }
                rows[which].runs.push_back(one_run(fmt("%s, master, one connection", g.name),
                                                   {site_host(g, m)}, pids_of(g), 1,
                                                   cfg.repl_latency_seconds));
            }
        }
    }
    report << "### Acknowledged commits\n\n"
           << "One connection to the master, new triplets one after another (each a pass "
              "with `-g 0`, so each a commit that the master holds until a second site has "
              "acknowledged it), "
           << cfg.repl_rounds << " round" << (cfg.repl_rounds == 1 ? "" : "s") << " of "
           << number(cfg.repl_latency_seconds, 1)
           << " s per target, the order turning from round to round; figures are medians "
              "over the rounds. *TCP_NODELAY a no-op*: a second group whose sites preload "
              "`bench_no_nodelay.so`, so that Nagle's algorithm stays on every connection, as "
              "the replication library alone leaves it. The unreplicated server is the same "
              "binary with `--listen` alone on one home.\n\n"
           << "| target | requests/s | p50 ms | p99 ms | max ms | answers (all rounds) |\n"
           << "|---|---|---|---|---|---|\n";
    auto rps = [](const run_result &r) { return r.rps; };
    auto p50 = [](const run_result &r) { return r.latency.p50_us / 1000; };
    auto p99 = [](const run_result &r) { return r.latency.p99_us / 1000; };
    auto top = [](const run_result &r) { return r.latency.max_us / 1000; };
    for (const auto &row : rows) {
        std::map<std::string, uint64_t> all;
        for (const auto &r : row.runs)
            for (const auto &[action, n] : r.answers)
                all[action] += n;
        report << "| " << row.what << " | " << number(median(values(row.runs, rps))) << " | "
               << number(median(values(row.runs, p50)), 2) << " | "
               << number(median(values(row.runs, p99)), 2) << " | "
               << number(max_of(values(row.runs, top)), 2) << " | " << answers_text(all)
               << " |\n";
    }
    report << "\n";
}

// ------------------------------------------------ b. throughput

struct throughput_row {
    int connections;
    std::vector<run_result> spread, master, single;  // round by round
};

// throughput_rounds - the group spread, the group's master, the
// unreplicated server, in turns, at every connection count.
std::vector<throughput_row> throughput_rounds(site_group &g, server_process &single)
{
    std::vector<throughput_row> rows;
    for (int k : cfg.repl_connections) {
        rows.push_back({k, {}, {}, {}});
        throughput_row &row = rows.back();
        for (int round = 0; round < cfg.repl_rounds; round++) {
            progress("  throughput at %d connection%s, round %d of %d", k, k == 1 ? "" : "s",
                     round + 1, cfg.repl_rounds);
            for (int turn = 0; turn < 3; turn++) {
                if (!group_alive(g) || !server_alive(single))
                    return rows;
                int m = master_now(g);
                if (m < 0) {
                    failed(g.name, "no master");
                    return rows;
                }
                // The replicas first, so that one connection is forwarded,
                // and most of them at any count.
                std::vector<std::string> spread;
                for (int i = 1; i <= site_count; i++)
                    spread.push_back(site_host(g, (m + i) % site_count));
                std::string at = fmt(" at %d", k);
                switch ((turn + round) % 3) {
                case 0:
                    row.spread.push_back(one_run("group, spread" + at, spread, pids_of(g), k,
                                                 cfg.repl_round_seconds));
                    break;
                case 1:
                    row.master.push_back(one_run("group, master" + at, {site_host(g, m)},
                                                 pids_of(g), k, cfg.repl_round_seconds));
                    break;
                default:
                    row.single.push_back(one_run("unreplicated" + at, {single_host},
                                                 {single.pid}, k, cfg.repl_round_seconds));
                }
            }
        }
    }
    return rows;
}

void throughput_part(site_group &g, server_process &single)
{
    std::vector<throughput_row> rows = throughput_rounds(g, single);
    report << "### Throughput\n\n"
           << "K connections, new triplets (a pass each, `-g 0`), " << cfg.repl_rounds
           << " round" << (cfg.repl_rounds == 1 ? "" : "s") << " of "
           << number(cfg.repl_round_seconds, 1)
           << " s per target, the order turning from round to round; figures are medians "
              "over the rounds. *Spread*: the connections over the three sites in turn, the "
              "replicas first (one connection goes to a replica, 4 are 3 to replicas and 1 "
              "to the master, 16 are 11 and 5): a replica forwards every request to the "
              "master. *Master*: every connection to the master. *Unreplicated*: one server "
              "with `--listen` alone. CPU is the serving processes' per answered request: "
              "the three sites together for the group. *Unavailable* counts the answers "
              "DEFER_IF_PERMIT of all rounds (a commit not acknowledged in time, or a forward "
              "that failed).\n\n"
           << "| connections | target | requests/s | p50 ms | p99 ms | CPU µs/request | "
              "unavailable | throughput over unreplicated |\n"
           << "|---|---|---|---|---|---|---|---|\n";
    auto rps = [](const run_result &r) { return r.rps; };
    auto p50 = [](const run_result &r) { return r.latency.p50_us / 1000; };
    auto p99 = [](const run_result &r) { return r.latency.p99_us / 1000; };
    auto cpu = [](const run_result &r) { return r.cpu_us; };
    for (const auto &row : rows) {
        const std::pair<const char *, const std::vector<run_result> *> sides[] = {
            {"group, spread", &row.spread}, {"group, master", &row.master},
            {"unreplicated", &row.single}};
        for (const auto &[what, runs] : sides) {
            uint64_t unavailable = 0;
            for (const auto &r : *runs)
                unavailable += answered(r, "DEFER_IF_PERMIT");
            // Round by round, against the unreplicated run of that round.
            std::vector<double> ratios;
            for (size_t i = 0; i < std::min(runs->size(), row.single.size()); i++)
                if ((*runs)[i].ok && row.single[i].ok && row.single[i].rps > 0)
                    ratios.push_back((*runs)[i].rps / row.single[i].rps);
            report << "| " << row.connections << " | " << what << " | "
                   << number(median(values(*runs, rps))) << " | "
                   << number(median(values(*runs, p50)), 2) << " | "
                   << number(median(values(*runs, p99)), 2) << " | "
                   << number(median(values(*runs, cpu)), 1) << " | " << unavailable << " | "
                   << (runs == &row.single ? "1" : ratio_text(ratios)) << " |\n";
        }
    }
    report << "\n";
}

// ------------------------------------------------ c. failover

// One answer of the failover load.
struct answer_record {
    uint64_t sent, at;  // now_ns() times
    kind k;
    uint64_t index;     // the triplet
};

// failover_load - a few connections to the given sites, new triplets one
// after another on each, every answer recorded. A connection the site
// closes without an answer is opened again and the request sent once more,
// as the mail server does; a request unanswered within the bound counts as
// such, and its connection is opened anew. It runs only while pumped.
class failover_load {
public:
    failover_load(const std::vector<std::string> &hosts, int connections,
                  const std::string &space)
        : space(space), conns(static_cast<size_t>(connections))
    {
        for (size_t i = 0; i < conns.size(); i++)
            conns[i].host = hosts[i % hosts.size()];
    }
    ~failover_load() { stop(); }

    // pump - serve the connections until `done` holds or the bound passes.
    bool pump(const std::function<bool()> &done, double bound_s)
    {
        uint64_t until = now_ns() + static_cast<uint64_t>(bound_s * 1e9);
        while (!done()) {
            if (now_ns() >= until)
                return false;
            step();
        }
        return true;
    }

    void stop()
    {
        for (auto &c : conns)
            if (c.fd >= 0) {
                close(c.fd);
                c.fd = -1;
            }
    }

    std::vector<answer_record> records;
    std::vector<uint64_t> passed;  // triplets answered as a pass
    uint64_t unanswered = 0, reconnects = 0;
    std::string first_other;

private:
    struct load_connection {
        std::string host;
        int fd = -1;
        bool busy = false;
        uint64_t index = 0, sent = 0;
        std::string buf;
    };

    void send(load_connection &c, bool again)
    {
        if (!again)
            c.index = next++;
        std::string request = request_text(space, c.index);
        c.buf.clear();
        c.sent = now_ns();
        c.busy = true;
        // A request is far smaller than a socket's buffer, with nothing
        // else in flight on it.
        if (write(c.fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            drop(c, true);
    }

    void drop(load_connection &c, bool again)
    {
        close(c.fd);
        c.fd = -1;
        c.busy = again;  // the request is sent again on the new connection
        reconnects++;
    }

    void step()
    {
        std::vector<struct pollfd> polled;
        std::vector<load_connection *> which;
        for (auto &c : conns) {
            if (c.fd < 0) {
                c.fd = connect_to(c.host, 200);
                if (c.fd < 0)
                    continue;
                send(c, c.busy);
                if (c.fd < 0)
                    continue;
            }
            polled.push_back({c.fd, POLLIN, 0});
            which.push_back(&c);
        }
        if (polled.empty()) {
            usleep(20000);  // every site refused: try again shortly
            return;
        }
        poll(polled.data(), polled.size(), 50);
        uint64_t now = now_ns();
        for (size_t j = 0; j < polled.size(); j++) {
            load_connection &c = *which[j];
            if (polled[j].revents != 0) {
                char buf[4096];
                ssize_t n = read(c.fd, buf, sizeof buf);
                if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
                    drop(c, true);
                    continue;
                }
                if (n > 0)
                    c.buf.append(buf, static_cast<size_t>(n));
                if (c.buf.find("\n\n") != std::string::npos) {
                    kind k = kind_of(c.buf);
                    records.push_back({c.sent, now, k, c.index});
                    if (k == kind::pass)
                        passed.push_back(c.index);
                    else if (k == kind::other && first_other.empty())
                        first_other = c.buf;
                    send(c, false);
                    continue;
                }
            }
            if (now - c.sent > static_cast<uint64_t>(answer_timeout_ms) * 1000000) {
                unanswered++;
                drop(c, false);
            }
        }
    }

    std::string space;
    std::vector<load_connection> conns;
    uint64_t next = 0;
};

size_t passes_since(const failover_load &load, uint64_t t)
{
    size_t n = 0;
    for (const auto &r : load.records)
        n += r.k == kind::pass && r.at > t;
    return n;
}

// listed_senders - the senders of the passed triplets that the site lists
// (murvane --dump-triplets, answered through its server); `ok` false when
// the listing failed.
std::set<std::string> listed_senders(const std::string &home, bool &ok)
{
    std::set<std::string> listed;
    int status;
    std::string out = run_program({paths.murvane, "--dump-triplets", "-h", home}, 60, &status);
    ok = status == 0;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos)
            break;
        std::vector<std::string> f;
        size_t from = at;
        for (size_t tab; (tab = out.find('\t', from)) < end; from = tab + 1)
            f.push_back(out.substr(from, tab - from));
        f.push_back(out.substr(from, end - from));
        // address, sender, recipient, created, accessed, deferrals, passes
        if (f.size() == 7 && f[6] != "0")
            listed.insert(f[1]);
        at = end + 1;
    }
    return listed;
}

// lost_passes - the load's passes that site i does not list, once it has
// had a bounded while to apply the master's log; -1 when it could not be
// listed.
long lost_passes(const site_group &g, int i, const failover_load &load, const std::string &space)
{
    std::vector<std::string> senders;
    for (uint64_t index : load.passed) {
        bench_triplet t;
        make_triplet(space, index, &t);
        senders.push_back(t.sender);
    }
    long missing = -1;
    wait_until([&] {
        bool ok;
        std::set<std::string> listed = listed_senders(site_home(g, i), ok);
        if (!ok)
            return false;
        missing = static_cast<long>(std::count_if(senders.begin(), senders.end(),
            [&](const std::string &s) { return listed.count(s) == 0; }));
        return missing == 0;
    }, join_timeout_s);
    return missing;
}

struct failover_figures {
    const char *loss;
    bool measured = false;
    int master_before = -1, master_after = -1;
    double no_pass_ms = NAN;       // the longest time between two passes, the loss within or before it
    double to_first_ms = NAN;      // the loss to the end of that time: passes again
    double last_unavailable_ms = NAN;  // the loss to the last unavailable answer
    double rejoin_s = NAN;         // partition: the heal to the old master a replica
    uint64_t unavailable = 0, other = 0, unanswered = 0, reconnects = 0;
    uint64_t passes = 0;
    double slowest_ms = 0;
    std::string lost;              // per survivor
    bool none_lost = false;
    bool heal = false;             // the heal's row: its passes are counted with the partition's
    std::string first_other;
};

// write_timeline - every answer of the load, in the order they came, to a
// file of the work directory (kept with --keep): ms from the loss to the
// answer, the answer's wait in ms, its kind.
void write_timeline(const std::string &path, const failover_load &load, uint64_t loss_at)
{
    static const char *const names[] = {"pass", "deferred", "unavailable", "other"};
    std::ofstream out(path);
    out << "# ms_from_loss\twait_ms\tanswer\n";
    for (const auto &r : load.records)
        out << fmt("%.1f\t%.1f\t%s\n",
                   (static_cast<double>(r.at) - static_cast<double>(loss_at)) / 1e6,
                   static_cast<double>(r.at - r.sent) / 1e6, names[static_cast<int>(r.k)]);
}

// account - the figures of one loss from the answers that came between
// `from` and `until`.
void account(failover_figures &f, const failover_load &load, uint64_t loss_at, uint64_t from,
             uint64_t until)
{
    std::vector<uint64_t> passes;
    uint64_t last_unavailable = 0;
    for (const auto &r : load.records) {
        if (r.at >= until || (r.at < from && r.k != kind::pass))
            continue;
        if (r.k == kind::pass)
            passes.push_back(r.at);
        if (r.k == kind::unavailable) {
            f.unavailable++;
            last_unavailable = std::max(last_unavailable, r.at);
        }
        f.other += r.k == kind::other || r.k == kind::deferred;
        f.slowest_ms = std::max(f.slowest_ms, static_cast<double>(r.at - r.sent) / 1e6);
    }
    // The longest stretch without a pass that ends after the loss: a request
    // already on its way may still pass just after it, and the group may
    // stop answering passes only a moment later.
    std::sort(passes.begin(), passes.end());
    for (size_t i = 1; i < passes.size(); i++) {
        if (passes[i] <= loss_at)
            continue;
        double gap = static_cast<double>(passes[i] - passes[i - 1]) / 1e6;
        if (std::isnan(f.no_pass_ms) || gap > f.no_pass_ms) {
            f.no_pass_ms = gap;
            f.to_first_ms = static_cast<double>(passes[i] - loss_at) / 1e6;
        }
    }
    if (last_unavailable > loss_at)
        f.last_unavailable_ms = static_cast<double>(last_unavailable - loss_at) / 1e6;
    f.passes = static_cast<uint64_t>(std::count_if(passes.begin(), passes.end(),
                                                   [&](uint64_t t) { return t >= from; }));
    f.unanswered = load.unanswered;
    f.reconnects = load.reconnects;
    f.first_other = load.first_other;
}

// check_lost - every pass listed by each site given; the figure's text.
void check_lost(failover_figures &f, const site_group &g, const std::vector<int> &sites,
                const failover_load &load, const std::string &space)
{
    f.none_lost = true;
    for (int i : sites) {
        long lost = lost_passes(g, i, load, space);
        f.lost += (f.lost.empty() ? "" : ", ") + fmt("site %d: ", i) +
                  (lost < 0 ? std::string("not listed") : std::to_string(lost));
        f.none_lost = f.none_lost && lost == 0;
    }
    f.measured = true;
}

// the load's connections over the sites other than the master
std::vector<std::string> replicas_of(const site_group &g, int master)
{
    std::vector<std::string> hosts;
    for (int i = 0; i < site_count; i++)
        if (i != master)
            hosts.push_back(site_host(g, i));
    return hosts;
}

failover_figures master_killed(site_group &g)
{
    failover_figures f;
    f.loss = "kill -9";
    int m = master_now(g);
    if (m < 0) {
        failed("failover", "no master before the kill");
        return f;
    }
    f.master_before = m;
    progress("  failover: kill -9 of site %d under load", m);
    std::string space = fresh_space();
    failover_load load(replicas_of(g, m), cfg.repl_failover_connections, space);
    size_t want = cfg.repl_failover_passes;
    if (!load.pump([&] { return load.passed.size() >= want; }, 60)) {
        failed("failover", "the load before the kill got too few passes");
        return f;
    }
    uint64_t loss_at = now_ns();
    kill_server(g.sites[m]);
    bool recovered = load.pump([&] { return passes_since(load, loss_at) >= want; }, 60);
    load.stop();
    account(f, load, loss_at, 0, UINT64_MAX);
    write_timeline(g.dir + "/failover-kill.tsv", load, loss_at);
    f.master_after = master_now(g);
    if (!recovered)
        failed("failover", "no new master answered within 60 s of the kill");
    std::vector<int> survivors;
    for (int i = 0; i < site_count; i++)
        if (i != m)
            survivors.push_back(i);
    check_lost(f, g, survivors, load, space);
    // The old master rejoins as a replica for what comes next.
    progress("  site %d rejoins", m);
    size_t before = in_step_lines(g, m);
    if (start_site(g, m))
        in_step(g, m, before);
    return f;
}

// master_cut_off - the partition's figures, then its heal's.
std::vector<failover_figures> master_cut_off(site_group &g)
{
    failover_figures f, h;
    f.loss = "silent partition";
    h.loss = "heal of the partition";
    h.heal = true;
    int m = master_now(g);
    if (m < 0) {
        failed("partition", "no master before the partition");
        return {f};
    }
    f.master_before = m;
    progress("  failover: site %d cut off under load", m);
    std::string space = fresh_space();
    failover_load load(replicas_of(g, m), cfg.repl_failover_connections, space);
    size_t want = cfg.repl_failover_passes;
    if (!load.pump([&] { return load.passed.size() >= want; }, 60)) {
        failed("partition", "the load before the partition got too few passes");
        return {f};
    }
    uint64_t loss_at = now_ns();
    if (!cut_off(site_hosts(g), static_cast<size_t>(m))) {
        failed("partition", "nft refused the partition's rules");
        return {f};
    }
    bool recovered = load.pump([&] { return passes_since(load, loss_at) >= want; }, 60);
    if (!recovered)
        failed("partition", "the replicas elected no master within 60 s");
    // The group of two settles before the heal, so that the heal's own
    // change of master is told apart from the partition's.
    load.pump([] { return false; }, cfg.repl_settle_seconds);
    // The new master, as the replicas see it, before the old one returns.
    for (int i = 0; i < site_count; i++)
        if (i != m && role(g, i) == 'm')
            f.master_after = h.master_before = i;
    if (!heal()) {
        failed("partition", "nft could not remove the partition's rules");
        load.stop();
        return {f};
    }
    uint64_t healed_at = now_ns();
    if (load.pump([&] { return role(g, m) == 'r'; }, 60))
        h.rejoin_s = static_cast<double>(now_ns() - healed_at) / 1e9;
    else
        failed("partition", fmt("site %d never became a replica after the heal", m));
    size_t settled = load.passed.size();
    load.pump([&] { return load.passed.size() >= settled + want; }, 60);
    load.pump([] { return false; }, cfg.repl_settle_seconds);
    load.stop();
    account(f, load, loss_at, 0, healed_at);
    account(h, load, healed_at, healed_at, UINT64_MAX);
    h.master_after = master_now(g);
    write_timeline(g.dir + "/failover-partition.tsv", load, loss_at);
    std::vector<int> all;
    for (int i = 0; i < site_count; i++)
        all.push_back(i);
    check_lost(f, g, all, load, space);
    return {f, h};
}

void write_failover(const std::vector<failover_figures> &rows)
{
    report << "### Failover\n\n"
           << cfg.repl_failover_connections
           << " connections to the two replicas, new triplets one after another (each a pass), "
              "every answer recorded with its time. Once "
           << cfg.repl_failover_passes
           << " passes were answered the master was lost: killed with SIGKILL, or cut off "
              "silently (an nft rule in the bench's namespace drops its traffic with the "
              "other sites both ways, no reset, no unreachable); the load went on until as "
              "many passes again were answered after the loss. The partition was then "
              "healed, and the load went on until the old master was a replica again and as "
              "many passes more were answered; after the loss and after the heal the load "
              "ran " << number(cfg.repl_settle_seconds, 1) << " s more, so that the two "
              "are told apart (the timeline file starts at the partition). The passes "
              "lost are counted once, after the heal. A killed master rejoins as a replica "
              "before the partition is measured. *No pass for* is the longest time "
              "between two passes answered (to any connection) that ends after the loss, "
              "*passes again* the time from the loss to its end; *unavailable* counts the "
              "answers DEFER_IF_PERMIT (the partition's up to the heal, the heal's after "
              "it), each connection asking again at once; *lost* counts the passes that a "
              "site does not list (`murvane --dump-triplets` through its server, within "
              "30 s): the survivors after a kill, all three sites after the heal. Every "
              "answer's time is in `failover-kill.tsv` and `failover-partition.tsv` of the "
              "work directory (kept with `--keep`). The DB_CONFIG "
              "timeouts are the replication tests': acknowledgements 0.5 s, heartbeats "
              "sent every 0.2 s, a master silent for 1 s is gone, elections 1 s.\n\n"
           << "| loss | master | no pass for ms | loss to passes again ms | unavailable "
              "answers | loss to last unavailable ms | other / unanswered | slowest answer ms "
              "| passes | passes lost | old master a replica after the heal, s |\n"
           << "|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (const auto &f : rows) {
        report << "| " << f.loss << " | site " << f.master_before << " → "
               << (f.master_after >= 0 ? fmt("site %d", f.master_after) : std::string("-"))
               << " | " << number(f.no_pass_ms) << " | " << number(f.to_first_ms) << " | "
               << f.unavailable << " | " << number(f.last_unavailable_ms) << " | " << f.other
               << " / " << f.unanswered << " | " << number(f.slowest_ms) << " | " << f.passes
               << " | " << (f.heal ? "with the partition's" : f.measured ? f.lost : "-") << " | "
               << number(f.rejoin_s, 2) << " |\n";
        if (f.heal)
            continue;
        targets.push_back({fmt("passes lost, %s of the master = 0", f.loss),
                           f.measured ? f.lost : "-", f.measured && f.none_lost, f.measured});
        if (f.measured && !f.none_lost)
            failed(fmt("failover (%s)", f.loss), "passes lost: " + f.lost);
    }
    report << "\n";
    for (const auto &f : rows)
        if (!f.first_other.empty())
            report << "First other answer (" << f.loss << "): `"
                   << f.first_other.substr(0, f.first_other.find('\n')) << "`\n\n";
}

// ------------------------------------------------ the section, in the child

void measure(const std::string &dir)
{
    std::string why = enter_network_namespace();
    if (!why.empty()) {
        report << "Skipped: no network namespace for the sites (" << why << ").\n\n";
        progress("replication: skipped, no network namespace: %s", why.c_str());
        return;
    }
    bool have_nft = system("nft --version >/dev/null 2>&1") == 0;
    site_group with{"the group", 11, 7001, true, dir + "/group", {}};
    site_group without{"the group without TCP_NODELAY", 21, 7002, false, dir + "/no-nodelay",
                       {}};
    std::string single_dir = dir + "/single";
    fresh_dir(single_dir);
    fresh_dir(single_dir + "/home");
    server_process single = start_server(
        single_dir, single_dir + "/home",
        std::string("inet:") + single_host + ":" + std::to_string(policy_port), {"-g", "0"});
    if (single.pid > 0 && form_group(with) && form_group(without))
        latency_part(with, without, single);
    stop_group(without);
    if (single.pid > 0 && group_alive(with))
        throughput_part(with, single);
    stop_server(single);

    std::vector<failover_figures> rows;
    if (group_alive(with)) {
        rows.push_back(master_killed(with));
        if (!have_nft)
            report << "The partition was not measured: no nft here (bench/run.sh installs "
                      "nftables).\n\n";
        else if (group_alive(with))
            for (const auto &f : master_cut_off(with))
                rows.push_back(f);
    }
    if (!rows.empty())
        write_failover(rows);
    stop_group(with);
}

}  // namespace

void replication_section()
{
    progress("replication: a group of three sites, acknowledged commits and failover");
    std::string dir = paths.work + "/replication";
    fresh_dir(dir);
    report << "## 8. Replication\n\n"
           << "Three sites of one group (`murvane --listen inet:HOST:10023 --replicate -g 0`, "
              "a home each), at 127.0.0.11 to 127.0.0.13 in a network namespace of the "
              "bench's own, replication port 7001, quorum acknowledgements, each site's "
              "connections leaving from its own address (the tests' `bind_source` library). "
              "The first site creates the group, the others join one at a time.\n\n";
    std::string part = dir + "/report.part", marks = dir + "/targets.part";
    pid_t pid = fork();
    if (pid == 0) {
        report.str("");
        targets.clear();
        failures = 0;
        measure(dir);
        std::ofstream(part) << report.str();
        std::ofstream out(marks);
        out << failures << "\n";
        for (const auto &t : targets)
            out << t.name << "\t" << t.measured << "\t" << t.met << "\t" << t.judged << "\n";
        out.close();
        _exit(0);
    }
    if (pid < 0) {
        failed("replication", "fork failed");
        return;
    }
    int status = wait_bounded(pid, section_timeout_s);
    if (status != 0)
        failed("replication", fmt("the section's process ended with %d", status));
    std::ifstream in(part);
    report << in.rdbuf();
    std::vector<std::string> lines = read_lines(marks);
    if (lines.empty()) {
        failed("replication", "the section's process wrote no results");
        return;
    }
    failures += atoi(lines[0].c_str());
    for (size_t i = 1; i < lines.size(); i++) {
        std::vector<std::string> f;
        size_t from = 0;
        for (size_t tab; (tab = lines[i].find('\t', from)) != std::string::npos; from = tab + 1)
            f.push_back(lines[i].substr(from, tab - from));
        f.push_back(lines[i].substr(from));
        if (f.size() == 4)
            targets.push_back({f[0], f[1], f[2] == "1", f[3] == "1"});
    }
}
