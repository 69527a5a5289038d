// SPDX-License-Identifier: Apache-2.0
// Test doubles for the driver: a VM controller that records each operation and
// returns scripted results, and a driver environment with a clock that moves only
// when the code sleeps (or a test moves it) and ending calls that unwind by throwing.
#ifndef VELMARA_WRAPPER_DRIVER_FAKES_TEST_H_
#define VELMARA_WRAPPER_DRIVER_FAKES_TEST_H_

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "vbox/vbox_common.h"
#include "wrapper/driver_env.h"

class FAKE_VM : public VBOX_BASE {
  public:
    std::vector<std::string> calls;     // "poll(true)", "create_snapshot(850)", ...
    std::map<std::string, int> result;  // scripted result by operation name; default 0
    std::function<void(FAKE_VM&)> on_poll;   // runs inside poll, before it returns
    std::function<void(FAKE_VM&)> on_settle; // runs inside settle_host_ports
    std::string version = "VirtualBox VBoxManage Interface (Version: 7.0.10r158379)";
    bool system_ready = true;
    std::string system_message;
    double vm_cpu_time = 0;
    double net_sent = 0;
    double net_received = 0;
    unsigned long vm_exit_code = 0;
    bool extensions_disabled = false;
    bool extensions_not_supported = false;
    bool extensions_in_use = false;
    bool host_out_of_memory = false;
    bool host_memory_low = false;
    bool guest_out_of_memory = false;

    // Compares the whole text, arguments included: after poll(true), count("poll(true)") is 1 but
    // count("poll") is 0. Use calls_starting when the arguments do not matter.
    int count(const std::string& call) const {
        return static_cast<int>(std::count(calls.begin(), calls.end(), call));
    }
    bool called(const std::string& call) const { return count(call) > 0; }
    // The calls whose text begins with `prefix`, in order.
    std::vector<std::string> calls_starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& c : calls) {
            // With start position 0, rfind can match only at the beginning, so this is a prefix
            // test: "create_" finds create_vm and create_snapshot(850), but not an operation that
            // merely contains it.
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        }
        return out;
    }

    int initialize() override {
        version_text = version;
        return record("initialize", "initialize");
    }
    int create_vm() override { return record("create_vm", "create_vm"); }
    int register_vm() override { return record("register_vm", "register_vm"); }
    int deregister_vm(bool media) override {
        return record(std::string("deregister_vm(") + (media ? "true)" : "false)"), "deregister_vm");
    }
    int deregister_stale_vm() override { return record("deregister_stale_vm", "deregister_stale_vm"); }
    int poll(bool log_state) override {
        if (on_poll) on_poll(*this);
        return record(log_state ? "poll(true)" : "poll(false)", "poll");
    }
    unsigned long refusals = 0;   // what transient_refusals() says; on_poll may add
    unsigned long transient_refusals() const override { return refusals; }
    // The operations that change the VM's state tell the watch, as the real
    // controller's do.
    int start() override {
        tell_state_may_change();
        return record("start", "start");
    }
    void settle_host_ports() override {
        record("settle_host_ports", "");
        if (on_settle) on_settle(*this);
    }
    void release_host_ports() override { record("release_host_ports", ""); }
    int stop() override {
        tell_state_may_change();
        int r = record("stop", "stop");
        if (!r) online = false;
        return r;
    }
    int poweroff() override {
        tell_state_may_change();
        int r = record("poweroff", "poweroff");
        if (!r) online = false;
        return r;
    }
    int pause() override {
        tell_state_may_change();
        int r = record("pause", "pause");
        if (!r) suspended = pause_requested = true;
        return r;
    }
    int resume() override {
        tell_state_may_change();
        int r = record("resume", "resume");
        if (!r) suspended = pause_requested = false;
        return r;
    }
    int create_snapshot(double elapsed) override {
        char buf[64];
        tell_state_may_change();
        snprintf(buf, sizeof(buf), "create_snapshot(%g)", elapsed);
        return record(buf, "create_snapshot");
    }
    int cleanup_snapshots(bool) override { return record("cleanup_snapshots", "cleanup_snapshots"); }
    int restore_snapshot() override {
        tell_state_may_change();
        return record("restore_snapshot", "restore_snapshot");
    }
    int run(bool restore) override {
        return record(restore ? "run(true)" : "run(false)", "run");
    }
    void cleanup() override {
        record("cleanup", "cleanup");
        // As the real one: a stuck VM is powered off, and the poll after that
        // finds it powered off, no longer crashed.
        online = false;
        crashed = false;
    }
    void dump_hypervisor_logs(bool include) override {
        record(include ? "dump_hypervisor_logs(true)" : "dump_hypervisor_logs(false)", "");
    }
    void dump_hypervisor_status_reports() override { record("dump_hypervisor_status_reports", ""); }
    int is_registered() override { return record("is_registered", "is_registered"); }
    bool is_system_ready(std::string& message) override {
        record("is_system_ready", "");
        if (!system_ready) message = system_message;
        return system_ready;
    }
    bool is_disk_image_registered() override { return false; }
    bool is_extpack_installed() override { return false; }
    bool is_logged_failure_vm_extensions_disabled() override { return extensions_disabled; }
    bool is_logged_failure_vm_extensions_in_use() override { return extensions_in_use; }
    bool is_logged_failure_vm_extensions_not_supported() override {
        return extensions_not_supported;
    }
    bool is_logged_failure_host_out_of_memory() override { return host_out_of_memory; }
    bool is_logged_failure_host_memory_low() override { return host_memory_low; }
    bool is_logged_failure_guest_job_out_of_memory() override { return guest_out_of_memory; }
    int get_guest_additions(std::string&) override { return 0; }
    int get_default_network_interface(std::string&) override { return 0; }
    int get_vm_network_bytes_sent(double& sent) override {
        sent = net_sent;
        return record("get_vm_network_bytes_sent", "get_vm_network_bytes_sent");
    }
    int get_vm_network_bytes_received(double& received) override {
        received = net_received;
        return record("get_vm_network_bytes_received", "get_vm_network_bytes_received");
    }
    int get_vm_process_id() override { return 0; }
    int get_vm_exit_code(unsigned long& exit_code) override {
        exit_code = vm_exit_code;
        return record("get_vm_exit_code", "get_vm_exit_code");
    }
    double get_vm_cpu_time() override {
        record("get_vm_cpu_time", "");
        return vm_cpu_time;
    }
    int set_network_access(bool enabled) override {
        int r = record(enabled ? "set_network_access(true)" : "set_network_access(false)",
                       "set_network_access");
        if (!r) network_suspended = !enabled;
        return r;
    }
    int set_cpu_usage(int percentage) override {
        return record("set_cpu_usage(" + std::to_string(percentage) + ")", "set_cpu_usage");
    }
    int set_network_usage(int kilobytes) override {
        return record("set_network_usage(" + std::to_string(kilobytes) + ")", "set_network_usage");
    }
    int write_floppy(std::string& data) override {
        floppy_text = data;
        return record("write_floppy", "write_floppy");
    }
    int lower_vm_process_priority() override {
        return record("lower_vm_process_priority", "lower_vm_process_priority");
    }
    int reset_vm_process_priority() override {
        return record("reset_vm_process_priority", "reset_vm_process_priority");
    }

    // Payload of the latest write_floppy, kept even when that write was scripted to fail; each
    // write replaces it.
    std::string floppy_text;

  private:
    // Logs the call before looking up its result, so failed operations appear in calls too. A name
    // that is not scripted gives 0, and find is used so that the lookup adds no entry to result.
    int record(const std::string& call, const std::string& op) {
        calls.push_back(call);
        auto it = result.find(op);
        return it == result.end() ? 0 : it->second;
    }
};

// What ended the task in a test; thrown by FAKE_ENV's ending calls.
struct FAKE_ENDING {
    enum KIND { FINISH, FINISH_MESSAGE, TEMPORARY_EXIT } kind;
    int code;            // status of a finish, delay of a temporary exit
    // Tells a null pointer from an empty text, since both leave reason empty.
    bool has_reason;     // a reason or message was passed (not null)
    std::string reason;
    bool is_notice;
};

class FAKE_ENV : public DRIVER_ENV {
  public:
    double clock = 1000;   // small, so that sums of fractions stay exact enough
    // status() hands out a reference to this object, so a change made by a test or a hook is seen
    // at the driver's next look.
    GAVRA_STATUS client;
    bool standalone = false;
    std::vector<double> sleeps;
    std::function<void(FAKE_ENV&)> on_sleep;   // runs after the clock moved
    std::vector<FAKE_ENDING> endings;          // every ending call, in order
    int status_reports = 0;
    double last_cpu_time = 0;
    double last_checkpoint_cpu_time = 0;
    // Lies outside the 0 to 1 range of real progress, so -1 means that no status was reported yet.
    double last_fraction_done = -1;
    std::vector<std::vector<double>> aux_reports;   // cpu, ckpt cpu, fraction, pid, sent, received
    int aux_result = 0;
    int graphics_writes = 0;
    bool checkpoint_due = false;
    int checkpoint_questions = 0;
    int checkpoints_completed = 0;
    APP_INIT_DATA reread_data;
    int rereads = 0;

    double now() override { return clock; }
    void sleep(double seconds) override {
        sleeps.push_back(seconds);
        if (seconds > 0) clock += seconds;
        if (on_sleep) on_sleep(*this);
    }
    // As if every nap were ended early after `tick` seconds (the runtime's request
    // descriptor wakes the loop for flags it does not wait for, too): the loop
    // must look again each time and go on sleeping when nothing it waits for
    // changed. None of the loop's wake descriptors is ever ready here.
    double tick = 0.05;
    bool nap(double seconds, const std::vector<int>&) override {
        sleep(seconds < tick ? seconds : tick);
        return false;
    }
    // With tick_period above 0, the runtime's timer work is the loop's to do in its
    // naps, due every period from the first question on; each tick done is
    // counted and runs on_tick.
    double tick_period = 0;
    double next_tick = 0;
    int runtime_ticks = 0;
    std::function<void(FAKE_ENV&)> on_tick;
    double runtime_tick_in() override {
        if (tick_period <= 0) return -1;
        if (next_tick == 0) next_tick = clock + tick_period;
        return next_tick > clock ? next_tick - clock : 0;
    }
    bool runtime_tick() override {
        if (runtime_tick_in() > 1e-9) return false;
        runtime_ticks++;
        while (next_tick <= clock + 1e-9) next_tick += tick_period;
        if (on_tick) on_tick(*this);
        return false;
    }
    GAVRA_STATUS& status() override { return client; }
    bool is_standalone() override { return standalone; }
    [[noreturn]] void finish(int status) override {
        end({FAKE_ENDING::FINISH, status, false, "", false});
    }
    [[noreturn]] void finish_message(int status, const char* message, bool is_notice) override {
        end({FAKE_ENDING::FINISH_MESSAGE, status, message != nullptr, message ? message : "",
             is_notice});
    }
    [[noreturn]] void temporary_exit(int delay, const char* reason, bool is_notice) override {
        end({FAKE_ENDING::TEMPORARY_EXIT, delay, reason != nullptr, reason ? reason : "",
             is_notice});
    }
    int report_app_status(double cpu_time, double checkpoint_cpu_time,
                          double fraction_done) override {
        status_reports++;
        last_cpu_time = cpu_time;
        last_checkpoint_cpu_time = checkpoint_cpu_time;
        last_fraction_done = fraction_done;
        return 0;
    }
    int report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                              int other_pid, double bytes_sent, double bytes_received) override {
        aux_reports.push_back({cpu_time, checkpoint_cpu_time, fraction_done,
                               static_cast<double>(other_pid), bytes_sent, bytes_received});
        return aux_result;
    }
    int write_graphics_status(double, double, double) override {
        graphics_writes++;
        return 0;
    }
    bool time_to_checkpoint() override {
        checkpoint_questions++;
        return checkpoint_due;
    }
    void checkpoint_completed() override { checkpoints_completed++; }
    void reread_init_data(APP_INIT_DATA& init_data) override {
        rereads++;
        init_data = reread_data;
    }

    // The guest files' requests go to the runtime as from the real environment:
    // the tests look at what the runtime made of them.
    int send_trickle_up(const char* variety, const char* text) override {
        return gavra_send_trickle_up(variety, text);
    }
    int upload_file(const std::string& name) override { return gavra_upload_file(name); }
    int upload_status(const std::string& name) override { return gavra_upload_status(name); }
    void web_graphics_url(const char* url) override { gavra_web_graphics_url(url); }
    void remote_desktop_addr(const char* addr) override { gavra_remote_desktop_addr(addr); }

    // Needs at least one recorded ending, as back() on an empty vector is undefined; check endings
    // first.
    const FAKE_ENDING& last_ending() const { return endings.back(); }

  private:
    // The ending is stored before the throw, so it can be read after the stack has unwound.
    // Throwing on every path is what keeps the promise of [[noreturn]] without ending the test
    // process.
    [[noreturn]] void end(const FAKE_ENDING& e) {
        endings.push_back(e);
        throw e;
    }
};

#endif  // VELMARA_WRAPPER_DRIVER_FAKES_TEST_H_
