// SPDX-License-Identifier: BSD-2-Clause
// replication_test.cc - murvane --listen --replicate from the outside: three
// sites of one group, each a server with a home of its own, in a network
// namespace of the test program's own (its loopback addresses 127.0.0.11 to
// 127.0.0.13, replication port 7001 and policy port 10023 on each).
//
// The group is formed as an admin forms it: the first site creates it and
// becomes master, the others join one at a time. A site is in step once a
// request sent to it was answered through the master and it logged so. The
// timeouts in the homes' DB_CONFIG are short, so that failures are found
// and elections end within seconds; every wait is bounded.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef BIND_SOURCE_LIBRARY
#error BIND_SOURCE_LIBRARY must name the library that binds connections to their site
#endif

#include "fixture_db.h"
#include "replication_group.h"
#include "run_daemon.h"
#include "run_server.h"

namespace {

constexpr int site_count = 3;
constexpr int replication_port = 7001;
constexpr int policy_port = 10023;
const std::string unavailable =
    "action=DEFER_IF_PERMIT Greylisting is unavailable for a moment, try again later\n\n";
const std::string deferred_new =
    "action=DEFER_IF_PERMIT Greylisted by murvane 0.4.0, try again in 3480 seconds.  "
    "See https://www.murvane.org/greylisting/ for more information.\n\n";

std::string site_host(int i)
{
    return "127.0.0." + std::to_string(11 + i);
}

std::string site_address(int i)
{
    return "inet:" + site_host(i) + ":" + std::to_string(policy_port);
}

// The namespace, entered once by the test program: why not, or empty.
std::string namespace_failure = "not tried";

void enter_namespace()
{
    if (namespace_failure == "not tried")
        namespace_failure = enter_network_namespace();
}

// The sites' addresses.
std::vector<std::string> site_hosts()
{
    std::vector<std::string> hosts;
    for (int i = 0; i < site_count; i++)
        hosts.push_back(site_host(i));
    return hosts;
}

// The kinds of answers a site gives.
enum class kind { pass, deferred, unavailable, other };

kind kind_of(const answer_read &a)
{
    if (!a.complete)
        return kind::other;
    if (a.text == unavailable)
        return kind::unavailable;
    if (a.text.rfind("action=PREPEND X-Murvane: Greylisted", 0) == 0 || a.text == "action=DUNNO\n\n")
        return kind::pass;
    if (a.text.rfind("action=DEFER_IF_PERMIT Greylisted by murvane", 0) == 0)
        return kind::deferred;
    return kind::other;
}

std::string recipient(const std::string &tag, int n)
{
    return tag + "-" + std::to_string(n) + "@example.net";
}

std::string request_for(const std::string &rcpt)
{
    return rcpt_request("192.0.2.1", "alice@example.org", rcpt);
}

// passed_listed - the recipients of the passed triplets that
// `murvane --dump-triplets -h HOME` lists (through the site's server while
// it runs); empty when the listing failed.
std::set<std::string> passed_listed(const std::string &home)
{
    std::set<std::string> listed;
    daemon_result r = run_daemon({"-h", home, "--dump-triplets"});
    if (r.status != 0)
        return listed;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t end = r.out.find('\n', at);
        if (end == std::string::npos)
            break;
        std::vector<std::string> fields;
        size_t f = at;
        for (size_t tab; (tab = r.out.find('\t', f)) < end; f = tab + 1)
            fields.push_back(r.out.substr(f, tab - f));
        fields.push_back(r.out.substr(f, end - f));
        // address, sender, recipient, created, accessed, deferrals, passes
        if (fields.size() == 7 && fields[6] != "0")
            listed.insert(fields[2]);
        at = end + 1;
    }
    return listed;
}

class Replication : public ::testing::Test {
protected:
    void SetUp() override
    {
        enter_namespace();
        if (!namespace_failure.empty())
            GTEST_SKIP() << "no network namespace for the replication tests: " << namespace_failure;
        for (int i = 0; i < site_count; i++)
            write_config(i);
    }

    void TearDown() override
    {
        // What the sites logged tells why a check failed: the last lines of each.
        if (HasFailure()) {
            for (int i = 0; i < site_count; i++) {
                std::vector<std::string> log = server_log(sites[i]);
                size_t from = log.size() > 60 ? log.size() - 60 : 0;
                for (size_t l = from; l < log.size(); l++)
                    fprintf(stderr, "site %d: %s\n", i, log[l].c_str());
            }
        }
        for (auto &s : sites)
            if (s.daemon.pid > 0 && s.daemon.out_fd >= 0)
                stop_server(s, SIGKILL);
    }

    // write_config - site i's DB_CONFIG: every site, itself the local one
    // (the first the group's creator), short timeouts.
    void write_config(int i)
    {
        std::ofstream(homes[i].file("DB_CONFIG"))
            << site_db_config(site_hosts(), replication_port, static_cast<size_t>(i));
    }

    // start_site - site i's server, ready (READY=1 comes once it listens).
    bool start_site(int i)
    {
        server_run run;
        run.address = site_address(i);
        run.args = {"-h", homes[i].path, "--replicate"};
        run.args.insert(run.args.end(), options.begin(), options.end());
        run.preload_first = BIND_SOURCE_LIBRARY;
        run.env = {"MURVANE_BIND_SOURCE=" + site_host(i)};
        sites[i] = start_server(run);
        bool ready = wait_ready(sites[i]);
        EXPECT_TRUE(ready) << "site " << i << " never ready: " << sites[i].daemon.err;
        return ready;
    }

    // in_step - site i answers through a master (a request of its own is
    // decided), and logged that it is in step with it.
    bool in_step(int i, const std::string &tag)
    {
        // A connection each time: a site closes one whose request the
        // library held past its deadline.
        int n = 0;
        bool answered = wait_until([&] {
            int fd = connect_to(site_address(i), 2000);
            if (fd < 0)
                return false;
            kind k = kind_of(ask(fd, request_for(recipient(tag + "-probe", n++)), 5000));
            close(fd);
            return k == kind::pass || k == kind::deferred;
        }, 30000);
        EXPECT_TRUE(answered) << "site " << i << " never answered through a master";
        return answered &&
               wait_for_server_log(sites[i], "this site is in step with the master", 30000);
    }

    // form_group - the first site creates the group as its master, the
    // others join one at a time.
    bool form_group()
    {
        if (!start_site(0) || !wait_for_server_log(sites[0], "this site is master", 30000))
            return false;
        for (int i = 1; i < site_count; i++)
            if (!start_site(i) || !in_step(i, "join" + std::to_string(i)))
                return false;
        return true;
    }

    // stop_site - SIGTERM and an orderly end.
    void stop_site(int i)
    {
        daemon_result r = stop_server(sites[i], SIGTERM, 60000);
        EXPECT_FALSE(r.timed_out) << "site " << i << " did not stop";
        EXPECT_EQ(0, r.status) << "site " << i << ": " << r.err;
        EXPECT_TRUE(r.logged("notice", "server stopped")) << "site " << i;
    }

    // master_now - the site that logged itself master last, among the
    // running ones; -1 when none did.
    int master_now()
    {
        int found = -1;
        for (int i = 0; i < site_count; i++) {
            if (sites[i].daemon.out_fd < 0)
                continue;
            std::vector<std::string> log = server_log(sites[i]);
            for (auto it = log.rbegin(); it != log.rend(); ++it) {
                if (it->find("this site is master") != std::string::npos) {
                    found = i;
                    break;
                }
                if (it->find("this site is a replica") != std::string::npos)
                    break;
            }
        }
        return found;
    }

    std::vector<std::string> options = {"-g", "0"};
    temp_dir homes[site_count];
    server_process sites[site_count];
};

// The passes answered through the group under a steady load, with the
// longest time any answer took.
struct load_record {
    std::mutex lock;
    std::vector<std::string> passed;   // recipients answered as a pass
    std::atomic<int> passes{0};
    std::atomic<int> unavailable{0};
    std::atomic<int> other{0};
    std::atomic<long> slowest_ms{0};
    std::atomic<bool> stop{false};
    std::string first_other;
    std::string slowest;   // the slowest request's recipient and answer
};

// run_load - one client of a site: new triplets one after another (each a
// pass at once with -g 0), until told to stop.
void run_load(int site, const std::string &tag, load_record *load)
{
    int fd = -1;
    for (int n = 0; !load->stop; n++) {
        if (fd < 0 && (fd = connect_to(site_address(site), 2000)) < 0)
            continue;
        std::string rcpt = recipient(tag, n);
        auto began = std::chrono::steady_clock::now();
        answer_read a = ask(fd, request_for(rcpt), 10000);
        if (a.closed && a.text.empty()) {
            // A site closes a connection whose thread the library holds,
            // after its last answer: the mail server connects again and
            // sends the request once more, as this client does.
            close(fd);
            if ((fd = connect_to(site_address(site), 2000)) < 0)
                continue;
            a = ask(fd, request_for(rcpt), 10000);
        }
        long took = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - began).count());
        long seen = load->slowest_ms;
        while (took > seen && !load->slowest_ms.compare_exchange_weak(seen, took)) {
        }
        if (took > 1500) {
            std::lock_guard<std::mutex> hold(load->lock);
            load->slowest += rcpt + " at site " + std::to_string(site) + ": " +
                             std::to_string(took) + " ms, " + a.text;
        }
        switch (kind_of(a)) {
        case kind::pass: {
            std::lock_guard<std::mutex> hold(load->lock);
            load->passed.push_back(rcpt);
            load->passes++;
            break;
        }
        case kind::unavailable:
            load->unavailable++;
            break;
        default: {
            std::lock_guard<std::mutex> hold(load->lock);
            if (load->other++ == 0)
                load->first_other = a.text;
            close(fd);
            fd = -1;
        }
        }
    }
    if (fd >= 0)
        close(fd);
}

// steady_load - four clients of the replicas (sites 1 and 2), run_load
// each, from its construction until stop().
struct steady_load {
    explicit steady_load(load_record *load) : load(load)
    {
        for (int c = 0; c < 4; c++)
            clients.emplace_back(run_load, 1 + c % 2, "load" + std::to_string(c), load);
    }
    ~steady_load() { stop(); }
    void stop()
    {
        load->stop = true;
        for (auto &t : clients)
            t.join();
        clients.clear();
    }
    load_record *load;
    std::vector<std::thread> clients;
};

// check_passes_kept - every triplet answered as a pass is stored, as passed,
// in the home.
void check_passes_kept(const std::string &home, const std::vector<std::string> &passed,
                       const std::string &which)
{
    std::map<std::string, std::string> stored;
    for (auto &[key, value] : read_records(home))
        stored[key] = value;
    int missing = 0;
    std::string first, last;
    for (const auto &rcpt : passed) {
        auto it = stored.find(ipv4_key("192.0.2.1", "alice@example.org", rcpt));
        if (it == stored.end() || decode_record(it->second).pass_count == 0) {
            if (missing++ == 0)
                first = rcpt;
            last = rcpt;
        }
    }
    EXPECT_EQ(0, missing) << which << " lacks " << missing << " of " << passed.size()
                          << " passed triplets, the first " << first << ", the last " << last
                          << "; " << stored.size() << " stored";
}

TEST_F(Replication, EverySiteAnswersThroughTheMaster)
{
    options = {};  // the default delay: a new triplet is deferred
    ASSERT_TRUE(form_group());
    std::string rcpt = "shared@example.net";
    // The same triplet asked at each site in turn, the replicas first: one
    // record, at the master. The replica passes the master's answer on as
    // it came; the later ones have waited a second more, perhaps.
    for (int i : {1, 2, 0}) {
        int fd = connect_to(site_address(i));
        ASSERT_GE(fd, 0);
        answer_read a = ask(fd, request_for(rcpt));
        if (i == 1)
            EXPECT_EQ(deferred_new, a.text);
        else
            EXPECT_EQ(kind::deferred, kind_of(a)) << "site " << i << ": " << a.text;
        close(fd);
    }
    // A request that says it was forwarded is never forwarded again: a
    // replica answers it as unavailable, the master decides it.
    std::string marked = request_for(rcpt);
    marked.insert(marked.size() - 1, "murvane_forwarded=yes\n");
    int replica = connect_to(site_address(1));
    ASSERT_GE(replica, 0);
    EXPECT_EQ(unavailable, ask(replica, marked).text);
    close(replica);
    int master = connect_to(site_address(0));
    ASSERT_GE(master, 0);
    EXPECT_EQ(kind::deferred, kind_of(ask(master, marked)));
    close(master);

    for (int i = site_count - 1; i >= 0; i--)
        stop_site(i);
    // Four requests decided, all at the master, and the record on every site.
    for (int i = 0; i < site_count; i++) {
        record_list records = read_records(homes[i].path);
        std::map<std::string, std::string> stored(records.begin(), records.end());
        auto it = stored.find(ipv4_key("192.0.2.1", "alice@example.org", rcpt));
        ASSERT_NE(stored.end(), it) << "site " << i;
        EXPECT_EQ(4u, decode_record(it->second).block_count) << "site " << i;
    }
}

// A master whose replicas stopped answering commits alone: no decision it
// made then stands, the requests are answered as unavailable; once they are
// back, the group answers again.
TEST_F(Replication, UnacknowledgedCommitIsNoAnswer)
{
    ASSERT_TRUE(form_group());
    ASSERT_TRUE(freeze_process(sites[1].daemon.pid));
    ASSERT_TRUE(freeze_process(sites[2].daemon.pid));
    int fd = connect_to(site_address(0));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(unavailable, ask(fd, request_for("alone@example.net")).text);
    close(fd);
    EXPECT_TRUE(wait_for_server_log(sites[0], "commit not acknowledged by the replication group"));
    kill(sites[1].daemon.pid, SIGCONT);
    kill(sites[2].daemon.pid, SIGCONT);
    // Back together (perhaps after an election), any site answers again.
    int n = 0;
    EXPECT_TRUE(wait_until([&] {
        int c = connect_to(site_address(n % site_count), 2000);
        if (c < 0)
            return false;
        kind k = kind_of(ask(c, request_for(recipient("back", n++)), 5000));
        close(c);
        return k == kind::pass;
    }, 30000));
    for (int i = site_count - 1; i >= 0; i--)
        stop_site(i);
}

// Another process on a running site's home is refused, and harms nothing:
// a spawned daemon, a listing, a second site on the same home.
TEST_F(Replication, SecondProcessOnTheHomeIsRefused)
{
    options = {};
    ASSERT_TRUE(start_site(0));
    ASSERT_TRUE(wait_for_server_log(sites[0], "this site is master", 30000));
    int fd = connect_to(site_address(0));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(deferred_new, ask(fd, request_for("first@example.net")).text);

    const std::string refused = homes[0].path + " is the home of a running replication site: "
                                "not opened";
    daemon_result spawned = run_daemon({"-h", homes[0].path}, request_for("spawned@example.net"));
    EXPECT_EQ(1, spawned.status);
    EXPECT_TRUE(spawned.logged("err", refused)) << spawned.err;
    EXPECT_EQ(std::string::npos, spawned.out.find("Greylisted")) << spawned.out;
    // A listing and the statistics come through the server.
    daemon_result listing = run_daemon({"-h", homes[0].path, "--dump-triplets"});
    EXPECT_EQ(0, listing.status) << listing.err;
    EXPECT_EQ("", listing.err);
    EXPECT_NE(std::string::npos, listing.out.find("192.0.2.1\talice@example.org\t"
                                                  "first@example.net\t")) << listing.out;
    EXPECT_EQ(1, std::count(listing.out.begin(), listing.out.end(), '\n')) << listing.out;
    daemon_result stats = run_daemon({"-h", homes[0].path, "--stats"});
    EXPECT_EQ(0, stats.status) << stats.err;
    EXPECT_NE(std::string::npos, stats.out.find("murvane_triplets{state=\"waiting\"} 1"))
        << stats.out;
    daemon_result clients = run_daemon({"-h", homes[0].path, "--dump-clients"});
    EXPECT_EQ(0, clients.status) << clients.err;
    EXPECT_EQ("", clients.out);

    server_run second;
    second.address = "inet:127.0.0.11:10024";
    second.args = {"-h", homes[0].path, "--replicate"};
    server_process other = start_server(second);
    daemon_result r = stop_server(other, 0, 30000);
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(r.logged("err", homes[0].path + " is in use by another process: not opened as "
                         "a replication site")) << r.err;

    // The site goes on deciding, on the same record.
    EXPECT_EQ(kind::deferred, kind_of(ask(fd, request_for("first@example.net"))));
    close(fd);
    stop_site(0);
    record_list records = read_records(homes[0].path);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(2u, decode_record(records[0].second).block_count);

    // The stopped site's home: a listing reads it (and writes nothing, so
    // that its log stays the group's); a spawned daemon is still refused.
    listing = run_daemon({"-h", homes[0].path, "--dump-triplets"});
    EXPECT_EQ(0, listing.status) << listing.err;
    EXPECT_NE(std::string::npos, listing.out.find("first@example.net")) << listing.out;
    spawned = run_daemon({"-h", homes[0].path}, request_for("spawned@example.net"));
    EXPECT_EQ(1, spawned.status);
    EXPECT_TRUE(spawned.logged("err", homes[0].path + " is the home of a replication site: "
                               "only its server (--replicate) opens it")) << spawned.err;
    records = read_records(homes[0].path);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(2u, decode_record(records[0].second).block_count);
}

// kill -9 of the master under a steady load sent to the replicas: a new
// master within seconds, only answers as unavailable meanwhile, none late,
// and every triplet answered as a pass on both survivors and, once it
// rejoined, on the old master.
TEST_F(Replication, MasterKilledUnderLoadLosesNoPass)
{
    ASSERT_TRUE(form_group());
    load_record load;
    steady_load replicas(&load);
    EXPECT_TRUE(wait_until([&] { return load.passes >= 200; }, 30000));
    kill(sites[0].daemon.pid, SIGKILL);
    stop_server(sites[0], 0);
    auto killed = std::chrono::steady_clock::now();
    int before = load.passes;
    bool recovered = wait_until([&] { return load.passes >= before + 200; }, 30000);
    EXPECT_TRUE(recovered) << "no new master answered";
    long took_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - killed).count());
    int master = master_now();
    EXPECT_TRUE(master == 1 || master == 2) << master;

    // The old master rejoins as a replica, and catches up under the load.
    options.clear();
    options = {"-g", "0"};
    ASSERT_TRUE(start_site(0));
    EXPECT_TRUE(wait_for_server_log(sites[0], "this site is in step with the master", 30000));
    int settled = load.passes;
    EXPECT_TRUE(wait_until([&] { return load.passes >= settled + 100; }, 30000));
    replicas.stop();
    // Each site holds every pass once it has applied the master's log: its
    // listing, through its server, shows them within moments.
    for (int i = 0; i < site_count; i++) {
        size_t held = 0;
        EXPECT_TRUE(wait_until([&] {
            std::set<std::string> listed = passed_listed(homes[i].path);
            held = static_cast<size_t>(std::count_if(load.passed.begin(), load.passed.end(),
                [&](const std::string &r) { return listed.count(r) != 0; }));
            return held == load.passed.size();
        }, 30000)) << "site " << i << " lists " << held << " of " << load.passed.size()
                   << " passes";
    }

    RecordProperty("passes", load.passes.load());
    RecordProperty("unavailable", load.unavailable.load());
    RecordProperty("failover_ms", static_cast<int>(took_ms));
    EXPECT_EQ(0, load.other.load()) << "first other answer: " << load.first_other;
    // The deadlines bound every answer whatever the group does (a second
    // and a half for a forwarded request, where the library may hold a
    // request for five seconds while a site changes role); the rest is the
    // slack of a busy machine.
    EXPECT_LT(load.slowest_ms.load(), 4000) << load.slowest;
    for (int i : {0, 1, 2})
        if (i != master)
            stop_site(i);
    stop_site(master);
    for (int i = 0; i < site_count; i++)
        check_passes_kept(homes[i].path, load.passed, "site " + std::to_string(i));
}

// An empty site joins a group whose master holds 100,000 triplets: it is
// in step once it holds them all, and lists what the master lists.
TEST_F(Replication, EmptySiteCatchesUpOnJoining)
{
    options = {};
    const size_t seeded = 100000;
    time_t now = time(nullptr);
    // Seeded as a home without replication is (the library, reading a
    // DB_CONFIG with sites without replication, keeps what it read of them).
    unlink(homes[0].file("DB_CONFIG").c_str());
    put_generated(homes[0].path, "triplets-1.db", seeded, [&](size_t i) {
        std::string client = "198.51.100." + std::to_string(i % 250 + 1);
        return std::make_pair(ipv4_key(client, "seed@example.org", recipient("seed", i)),
                              record_value(now - 100, now - 50, 1, i % 3));
    });
    write_config(0);
    ASSERT_TRUE(start_site(0));
    ASSERT_TRUE(wait_for_server_log(sites[0], "this site is master", 30000));
    ASSERT_TRUE(start_site(1));
    ASSERT_TRUE(in_step(1, "join"));
    // Both listings through the servers; the joining request may still be
    // on its way to the new site, so the two are compared until they agree.
    std::string master_listing, joined_listing;
    EXPECT_TRUE(wait_until([&] {
        daemon_result m = run_daemon({"-h", homes[0].path, "--dump-triplets"});
        daemon_result j = run_daemon({"-h", homes[1].path, "--dump-triplets"});
        master_listing = m.out;
        joined_listing = j.out;
        return m.status == 0 && j.status == 0 && m.out == j.out;
    }, 30000)) << "the joined site lists " << std::count(joined_listing.begin(),
                                                         joined_listing.end(), '\n')
               << " triplets, the master " << std::count(master_listing.begin(),
                                                        master_listing.end(), '\n');
    EXPECT_EQ(static_cast<long>(seeded) + 1,
              std::count(joined_listing.begin(), joined_listing.end(), '\n'));
    stop_site(1);
    stop_site(0);
}

// A site is removed from the group through any running site: it stops,
// and the two left go on. The master cannot be removed, and a home whose
// site does not run removes nothing.
TEST_F(Replication, RemovedSiteStops)
{
    options = {};
    ASSERT_TRUE(form_group());
    daemon_result master = run_daemon({"-h", homes[1].path, "--remove-site", "127.0.0.11:7001"});
    EXPECT_EQ(1, master.status);
    EXPECT_NE(std::string::npos, master.err.find("site 127.0.0.11:7001 not removed")) << master.err;
    daemon_result r = run_daemon({"-h", homes[1].path, "--remove-site", "127.0.0.13:7001"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("site 127.0.0.13:7001 removed from the group\n", r.out);
    daemon_result removed = stop_server(sites[2], 0, 30000);
    EXPECT_FALSE(removed.timed_out) << "the removed site goes on";
    EXPECT_EQ(0, removed.status) << removed.err;
    EXPECT_TRUE(removed.logged("notice", "replication: this site was removed from the group: "
                               "stopping"));
    int fd = connect_to(site_address(1));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(deferred_new, ask(fd, request_for("after@example.net")).text);
    close(fd);
    daemon_result stopped = run_daemon({"-h", homes[2].path, "--remove-site", "127.0.0.12:7001"});
    EXPECT_EQ(1, stopped.status);
    EXPECT_TRUE(stopped.logged("err", "no replication site runs on " + homes[2].path +
                               ": no site removed")) << stopped.err;
    stop_site(1);
    stop_site(0);
}

// The expiry sweep runs on the master alone; the replicas apply its
// deletions and delete nothing themselves.
TEST_F(Replication, ExpirySweepRunsOnTheMasterOnly)
{
    options = {"--sweep-interval", "1", "-v"};
    time_t now = time(nullptr);
    unlink(homes[0].file("DB_CONFIG").c_str());
    // Never passed, created ten days ago: past the default idle limit.
    put_generated(homes[0].path, "triplets-1.db", 4, [&](size_t i) {
        bool old = i % 2 == 0;
        return std::make_pair(ipv4_key("198.51.100.1", "seed@example.org",
                                       recipient(old ? "old" : "fresh", static_cast<int>(i))),
                              record_value(old ? now - 10 * 86400 : now - 60,
                                           old ? now - 10 * 86400 : now - 60, 1, 0));
    });
    write_config(0);
    ASSERT_TRUE(form_group());
    auto listed = [&](int i, std::string *out) {
        daemon_result r = run_daemon({"-h", homes[i].path, "--dump-triplets"});
        *out = r.out;
        return r.status == 0 && r.out.find("\told-") == std::string::npos &&
               r.out.find("\tfresh-1@example.net\t") != std::string::npos &&
               r.out.find("\tfresh-3@example.net\t") != std::string::npos;
    };
    for (int i = 0; i < site_count; i++) {
        std::string out;
        EXPECT_TRUE(wait_until([&] { return listed(i, &out); }, 30000))
            << "site " << i << " lists:\n" << out;
    }
    EXPECT_TRUE(server_logged(sites[0], "Expiring 198.51.100.1"));
    for (int i = 1; i < site_count; i++)
        EXPECT_FALSE(server_logged(sites[i], "Expiring")) << "site " << i << " swept";
    for (int i = site_count - 1; i >= 0; i--)
        stop_site(i);
}

// A silent partition of the master under a steady load sent to the
// replicas: they elect a master of their own within seconds; the cut-off
// master, still asked by a client that reaches it, answers only as
// unavailable, since no commit of its is acknowledged. After the heal, the
// group has one master again, every triplet answered as a pass is on every
// site, and none of the cut-off master's lone commits is anywhere.
TEST_F(Replication, PartitionedMasterLosesNoPass)
{
    if (system("nft --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no nft here (scripts/test.sh installs nftables)";
    ASSERT_TRUE(form_group());
    load_record load;
    steady_load replicas(&load);
    EXPECT_TRUE(wait_until([&] { return load.passes >= 200; }, 30000));
    ASSERT_TRUE(cut_off(site_hosts(), 0)) << "nft refused the partition's rules";

    load_record isolated;
    std::thread alone(run_load, 0, "isolated", &isolated);
    int before = load.passes;
    bool recovered = wait_until([&] { return load.passes >= before + 200; }, 30000);
    EXPECT_TRUE(recovered) << "the replicas elected no master of their own";
    // At least a few of the cut-off master's answers, each after its wait
    // for acknowledgements.
    EXPECT_TRUE(wait_until([&] { return isolated.unavailable >= 3; }, 30000));
    isolated.stop = true;
    alone.join();
    EXPECT_EQ(0, isolated.passes.load()) << "the cut-off master answered a pass";
    EXPECT_EQ(0, isolated.other.load()) << isolated.first_other;

    ASSERT_TRUE(heal());
    // One master again, and the old one answers through it.
    EXPECT_TRUE(in_step(0, "healed"));
    int settled = load.passes;
    EXPECT_TRUE(wait_until([&] { return load.passes >= settled + 100; }, 30000));
    replicas.stop();
    EXPECT_EQ(0, load.other.load()) << "first other answer: " << load.first_other;
    EXPECT_LT(load.slowest_ms.load(), 4000) << load.slowest;
    RecordProperty("passes", load.passes.load());
    RecordProperty("unavailable", load.unavailable.load());

    for (int i = 0; i < site_count; i++) {
        size_t held = 0;
        size_t lone = 0;
        EXPECT_TRUE(wait_until([&] {
            std::set<std::string> listed = passed_listed(homes[i].path);
            held = static_cast<size_t>(std::count_if(load.passed.begin(), load.passed.end(),
                [&](const std::string &r) { return listed.count(r) != 0; }));
            lone = static_cast<size_t>(std::count_if(listed.begin(), listed.end(),
                [](const std::string &r) { return r.rfind("isolated-", 0) == 0; }));
            return held == load.passed.size();
        }, 30000)) << "site " << i << " lists " << held << " of " << load.passed.size()
                   << " passes";
        EXPECT_EQ(0u, lone) << "site " << i << " kept the cut-off master's lone commits";
    }
    int master = master_now();
    for (int i = 0; i < site_count; i++)
        if (i != master)
            stop_site(i);
    if (master >= 0)
        stop_site(master);
}

// A site that cannot be one is refused at its start, with the reason.
struct refusal_case {
    const char *name;
    std::vector<std::string> args;  // after -h HOME; HOME's DB_CONFIG names 127.0.0.11 local
    std::string config;             // DB_CONFIG, or empty for none
    std::string logged;             // the LOG_ERR line's text, or part of it
};

class Refusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(Refusal, RefusedAtStart)
{
    const refusal_case &c = GetParam();
    enter_namespace();
    if (!namespace_failure.empty())
        GTEST_SKIP() << "no network namespace for the replication tests: " << namespace_failure;
    temp_dir home;
    if (!c.config.empty())
        std::ofstream(home.file("DB_CONFIG")) << c.config;
    std::vector<std::string> args = {"-h", home.path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    daemon_run run;
    run.args = args;
    run.timeout_ms = 30000;
    daemon_result r = run_daemon(run);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.status > 0 || (r.signal != 0 && r.signal != SIGKILL)) << "status " << r.status;
    std::vector<std::string> errors = r.messages("err");
    EXPECT_NE(errors.end(), std::find_if(errors.begin(), errors.end(), [&](const std::string &e) {
        return e.find(c.logged) != std::string::npos;
    })) << "no \"" << c.logged << "\" among " << errors.size() << " errors; " << r.err;
}

const std::string local_site = "repmgr_site 127.0.0.11 7001 db_local_site on db_group_creator on\n";
const std::string inet_listen = "inet:127.0.0.11:10023";

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    ::testing::Values(
        refusal_case{"no_listen", {"--replicate"}, local_site,
                     "fatal: --replicate needs --listen inet:HOST:PORT"},
        refusal_case{"unix_listen", {"--replicate", "--listen", "unix:/tmp/murvane-site"},
                     local_site, "fatal: --replicate needs --listen inet:HOST:PORT"},
        refusal_case{"no_db_config", {"--replicate", "--listen", inet_listen}, "",
                     "DB_CONFIG names no local replication site"},
        refusal_case{"no_local_site", {"--replicate", "--listen", inet_listen},
                     "repmgr_site 127.0.0.12 7001\n", "DB_CONFIG names no local replication site"},
        refusal_case{"remove_site_without_port", {"--remove-site", "127.0.0.13"}, local_site,
                     "fatal: Invalid argument to --remove-site.  HOST:PORT expected"},
        refusal_case{"remove_site_bad_port", {"--remove-site", "127.0.0.13:70000"}, local_site,
                     "fatal: Invalid argument to --remove-site.  HOST:PORT expected"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
