// SPDX-License-Identifier: Apache-2.0
// What the whole-process benchmarks (wrapper_run, many_tasks) share: the clocks,
// small file helpers, and one look at a running process's CPU time and memory in
// /proc. Benchmark code only, never in the product.
#ifndef VELMARA_BENCH_BENCH_PROCESS_H_
#define VELMARA_BENCH_BENCH_PROCESS_H_

#include <string>

double monotonic_now();
// Seconds since the epoch.
double wall_now();

// The file's bytes; empty when it cannot be read.
std::string whole_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
// The lines of `text` that hold `part`.
int count_lines(const std::string& text, const std::string& part);

// One look at a process.
struct SAMPLE {
    double t = 0;              // monotonic
    double wall = 0;           // seconds since the epoch
    double own_cpu = 0;        // every thread of the process
    double children_cpu = 0;   // the children it reaped (the VBoxManage runs)
    long hwm_kb = 0;           // peak resident memory
    long rss_kb = 0;
    // From each thread's schedstat (nanoseconds on a CPU, not the clock ticks of
    // /proc/<pid>/stat): the main thread's, the other threads' (the runtime's
    // timer thread), and their context switches, voluntary and not: the wake-ups.
    double main_sched = 0;
    double other_sched = 0;
    long switches = 0;
};
// False when the process's /proc files cannot be read (it has ended).
bool sample_process(int pid, SAMPLE& s);
// The per-thread part of a sample alone.
void sample_threads(int pid, SAMPLE& s);

#endif  // VELMARA_BENCH_BENCH_PROCESS_H_
