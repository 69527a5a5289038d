// SPDX-License-Identifier: Apache-2.0
// What the start-up sequence and the supervision loop need from the world outside
// the VM controller: the clock, sleeping and waiting, the client's requests, the
// runtime's ending calls, reports, checkpoint timing and init-data reread.
// RUNTIME_DRIVER_ENV is the real one (dtime, gavra_sleep, poll on gavra_request_fd,
// gavra_*); tests use a fake. Main thread only.
#ifndef VELMARA_WRAPPER_DRIVER_ENV_H_
#define VELMARA_WRAPPER_DRIVER_ENV_H_

#include <string>
#include <vector>

#include "runtime/app_init_data.h"
#include "runtime/gavra_api.h"
#include "wrapper/ending_line.h"

class VBOX_BASE;

class DRIVER_ENV {
  public:
    virtual ~DRIVER_ENV() = default;

    // Wall-clock seconds since the epoch (dtime).
    virtual double now() = 0;
    // Sleeps about `seconds` (gavra_sleep).
    virtual void sleep(double seconds) = 0;
    // Waits at most `seconds`, and less when the runtime says that a request flag
    // of status() changed (gavra_request_fd) or when one of `wake_fds` becomes
    // readable or reports its end. True when one of `wake_fds` ended the nap. A
    // nap may also end early for nothing (a signal, say), so the caller looks at
    // what it waits for after each one; it clears the runtime's descriptor before
    // it returns, so a change after that look ends the next nap.
    virtual bool nap(double seconds, const std::vector<int>& wake_fds) = 0;
    // The runtime's timer work done in the caller's naps instead of on a thread of
    // its own (gavra_timer_due_in, gavra_timer_tick): the seconds until it is next
    // due (0: now), taking it over, or -1 when the runtime does it itself; and the
    // work that is due, true when it changed a request flag of status().
    virtual double runtime_tick_in() { return -1; }
    virtual bool runtime_tick() { return false; }

    // The client's requests as the runtime's timer thread records them.
    virtual GAVRA_STATUS& status() = 0;
    // True when the wrapper runs without a client.
    virtual bool is_standalone() = 0;

    // Ending calls; none of them returns. A temporary exit whose file for the
    // client cannot be written (a full disk, say) is tried again with the VM left
    // at rest, and in the end the process ends without the file.
    [[noreturn]] virtual void finish(int status) = 0;
    [[noreturn]] virtual void finish_message(int status, const char* message,
                                             bool is_notice) = 0;
    [[noreturn]] virtual void temporary_exit(int delay, const char* reason,
                                             bool is_notice) = 0;

    // Reports to the client; 0 or the runtime's code.
    virtual int report_app_status(double cpu_time, double checkpoint_cpu_time,
                                  double fraction_done) = 0;
    virtual int report_app_status_aux(double cpu_time, double checkpoint_cpu_time,
                                      double fraction_done, int other_pid,
                                      double bytes_sent, double bytes_received) = 0;
    virtual int write_graphics_status(double cpu_time, double elapsed_time,
                                      double fraction_done) = 0;

    // True when the client's checkpoint period has run out.
    virtual bool time_to_checkpoint() = 0;
    virtual void checkpoint_completed() = 0;

    // Rereads init_data.xml into the runtime and copies it into `init_data`.
    virtual void reread_init_data(APP_INIT_DATA& init_data) = 0;

    // What the guest's files ask of the client (wrapper/guest_files.h): a
    // trickle message, an intermediate upload and its status, the addresses of
    // the web application and the remote desktop. The runtime's codes, where it has one.
    virtual int send_trickle_up(const char* variety, const char* text) = 0;
    virtual int upload_file(const std::string& name) = 0;
    virtual int upload_status(const std::string& name) = 0;
    virtual void web_graphics_url(const char* url) = 0;
    virtual void remote_desktop_addr(const char* addr) = 0;
};

// The real environment: the runtime's calls, unchanged.
class RUNTIME_DRIVER_ENV : public DRIVER_ENV {
  public:
    double now() override;
    void sleep(double seconds) override;
    bool nap(double seconds, const std::vector<int>& wake_fds) override;
    double runtime_tick_in() override;
    bool runtime_tick() override;
    GAVRA_STATUS& status() override;
    bool is_standalone() override;
    [[noreturn]] void finish(int status) override;
    [[noreturn]] void finish_message(int status, const char* message, bool is_notice) override;
    [[noreturn]] void temporary_exit(int delay, const char* reason, bool is_notice) override;
    int report_app_status(double cpu_time, double checkpoint_cpu_time,
                          double fraction_done) override;
    int report_app_status_aux(double cpu_time, double checkpoint_cpu_time,
                              double fraction_done, int other_pid, double bytes_sent,
                              double bytes_received) override;
    int write_graphics_status(double cpu_time, double elapsed_time,
                              double fraction_done) override;
    bool time_to_checkpoint() override;
    void checkpoint_completed() override;
    void reread_init_data(APP_INIT_DATA& init_data) override;
    int send_trickle_up(const char* variety, const char* text) override;
    int upload_file(const std::string& name) override;
    int upload_status(const std::string& name) override;
    void web_graphics_url(const char* url) override;
    void remote_desktop_addr(const char* addr) override;

    // The ending calls leave one sentence as the log's last line (ending_line.h);
    // for it they look at the controller's completion file and at whether the
    // supervision loop has begun. The controller is not owned.
    void watch_ending(VBOX_BASE* vm) { vm_ = vm; }
    void supervision_begins() { during_startup_ = false; }

  private:
    void say_how_it_ends_(TASK_ENDING::KIND kind, int status, const char* reason);
    void forget_ending_by_hand_();

    VBOX_BASE* vm_ = nullptr;
    bool during_startup_ = true;
    // The last runtime_tick_in() took the runtime's timer work over: the nap
    // that follows it need not watch the runtime's request descriptor.
    bool ticking_ = false;
};

#endif  // VELMARA_WRAPPER_DRIVER_ENV_H_
