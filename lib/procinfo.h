// SPDX-License-Identifier: Apache-2.0
// A snapshot of the host's process table, read from /proc, with the parent-child
// tree built from it: CPU time of a process and its descendants, and the list of
// this program's descendants for suspending, resuming or ending them. Every call
// takes a fresh snapshot and shares nothing, so any thread may call.
#ifndef VELMARA_LIB_PROCINFO_H_
#define VELMARA_LIB_PROCINFO_H_

#include <cstdint>
#include <map>
#include <vector>

struct PROCINFO {
    int pid;
    int ppid;
    double vsz_bytes;        // virtual size
    double rss_bytes;        // resident size
    double spare_value;      // not used by this program
    uint32_t pageins;        // major page faults
    double cpu_time;         // user + system CPU seconds
    double system_time;      // always 0 in a snapshot; added into totals like cpu_time
    bool belongs_to_client;  // this program, the client's executables, counted processes
    bool spare_flag;         // always false
    char command[256];       // the command name, as the kernel keeps it
    bool visited;            // set while walking the tree, so nothing counts twice
    char reserved[8];        // zero, not read
    std::vector<int> children;

    PROCINFO() { clear(); }
    void clear();
};

// Ordered by ascending process id.
using PROC_MAP = std::map<int, PROCINFO>;

// Fills `pm` with every process of the host and their children lists.
// 0, or ERR_FOPEN when the process table cannot be read.
int procinfo_setup(PROC_MAP& pm);
// Fills `pm` with `pid` and its descendants only, found through the kernel's
// per-thread lists of children, with their children lists: the same records as
// that part of procinfo_setup's table, at the cost of a few reads instead of one
// per process of the host. Reads the whole table where the kernel keeps no such
// lists. 0 (an empty map when `pid` is not running), or ERR_FOPEN as above.
int procinfo_setup_tree(int pid, PROC_MAP& pm);
// Fills every record's `children` from the `ppid`s, in ascending id order.
void find_children(PROC_MAP& pm);
// Adds into `total` the process whose id is total.pid, those in `other_pids`
// (may be null) and all their descendants: CPU times summed, sizes of a process
// itself summed but raised to a descendant's where that is larger (maximum, not
// sum). Processes whose command equals `graphics_command` (may be null) are marked
// as the client's.
void procinfo_app(PROCINFO& total, std::vector<int>* other_pids, PROC_MAP& pm,
                  const char* graphics_command);
// Adds the descendants of `p` into `total` as procinfo_app does.
void add_child_totals(PROCINFO& total, PROC_MAP& pm, PROCINFO& p);

// One /proc/<pid>/stat line into `p` (which is cleared first). The command name
// stands in parentheses and may itself hold spaces and ')'. False when the line
// is not a complete stat line.
bool parse_proc_stat(const char* line, PROCINFO& p);

// CPU seconds of `pid` and all its descendants; 0 when it is not in the table.
double process_tree_cpu_time(int pid);
// All descendants of `pid`, depth first, each before its own descendants; empty
// when the table cannot be read.
void get_descendants(int pid, std::vector<int>& pids);
// True when a waitpid(WNOHANG) of any of them succeeds, which only a child of
// this program can (an ended child is reaped by the question).
bool any_process_exists(std::vector<int>& pids);
// SIGTERM to each (never to an id of 0 or below).
void kill_all(std::vector<int>& pids);
// Ends this program's descendants: with 0, SIGTERM to all of them; otherwise
// SIGTERM to `child_pid`, up to ten seconds' wait for the listed ones to go, then
// SIGTERM to the listed ones and to the descendants found by a second look.
void kill_descendants(int child_pid);
// SIGCONT (resume) or SIGSTOP to every descendant of this program, as listed once.
void suspend_or_resume_descendants(bool resume);

#endif  // VELMARA_LIB_PROCINFO_H_
