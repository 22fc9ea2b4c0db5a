// SPDX-License-Identifier: BSD-2-Clause
// replication_group.h - what the replication tests and the bench share
// about a group of sites in a network namespace of the program's own: the
// namespace with its loopback up, each site's DB_CONFIG, and the firewall
// rules of a silent partition. Header only, without the test framework, so
// that the bench includes it as it is.
#ifndef MURVANE_TESTS_REPLICATION_GROUP_H
#define MURVANE_TESTS_REPLICATION_GROUP_H

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// loopback_up - bring this network namespace's lo up; "" or why not.
inline std::string loopback_up()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq request {};
    strcpy(request.ifr_name, "lo");
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &request) == 0 &&
              (request.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &request) == 0);
    std::string why = up ? "" : std::string("loopback up: ") + strerror(errno);
    if (s >= 0)
        close(s);
    return why;
}

// enter_network_namespace - a network namespace of this process's own (in
// a user namespace mapping the user to root when it is not root), its
// loopback up; "" or why not.
inline std::string enter_network_namespace()
{
    if (getuid() == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            return std::string("unshare: ") + strerror(errno);
    } else {
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return std::string("not root, and no user namespace: ") + strerror(errno);
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    return loopback_up();
}

// site_db_config - the DB_CONFIG of site `local` of the group at `hosts`,
// all on replication port `port`: every site, the local one marked (the
// first the group's creator), the others bootstrap helpers, and short
// timeouts: acknowledgements within 0.5 s, heartbeats every 0.2 s, a master
// silent for 1 s is gone, elections within 1 s and retried after 1 s.
inline std::string site_db_config(const std::vector<std::string> &hosts, int port, size_t local)
{
    std::string config;
    for (size_t j = 0; j < hosts.size(); j++) {
        config += "repmgr_site " + hosts[j] + " " + std::to_string(port);
        if (j == local)
            config += std::string(" db_local_site on") + (local == 0 ? " db_group_creator on" : "");
        else
            config += " db_bootstrap_helper on";
        config += "\n";
    }
    return config + "rep_set_priority 100\n"
                    "rep_set_timeout DB_REP_ACK_TIMEOUT 500000\n"
                    "rep_set_timeout DB_REP_HEARTBEAT_SEND 200000\n"
                    "rep_set_timeout DB_REP_HEARTBEAT_MONITOR 1000000\n"
                    "rep_set_timeout DB_REP_CONNECTION_RETRY 1000000\n"
                    "rep_set_timeout DB_REP_ELECTION_TIMEOUT 1000000\n"
                    "rep_set_timeout DB_REP_ELECTION_RETRY 1000000\n";
}

// nft - load `rules` into this namespace's firewall; false when nft failed.
inline bool nft(const std::string &rules)
{
    FILE *pipe = popen("nft -f - 2>&1", "w");
    if (pipe == nullptr)
        return false;
    fputs(rules.c_str(), pipe);
    return pclose(pipe) == 0;
}

// cut_off - site `cut`'s traffic with the other sites dropped both ways,
// without a word to either side (no reset, no unreachable): a silent
// partition. The sites' connections must leave from their own addresses
// (bind_source.c); the program's own clients (from 127.0.0.1) still reach
// every site.
inline bool cut_off(const std::vector<std::string> &hosts, size_t cut)
{
    std::string others;
    for (size_t j = 0; j < hosts.size(); j++)
        if (j != cut)
            others += (others.empty() ? "" : ", ") + hosts[j];
    return nft("table inet partition {\n"
               "  chain output {\n"
               "    type filter hook output priority 0; policy accept;\n"
               "    ip saddr " + hosts[cut] + " ip daddr { " + others + " } drop\n"
               "    ip saddr { " + others + " } ip daddr " + hosts[cut] + " drop\n"
               "  }\n"
               "}\n");
}

// heal - the partition's rules gone.
inline bool heal()
{
    return nft("delete table inet partition\n");
}

#endif
