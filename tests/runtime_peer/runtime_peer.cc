// runtime_peer: a small task built on the client runtime alone, with the wrapper's
// options, for testing the runtime against the client stand-in over the real
// mapped file. It "works" for a number of seconds, reports status, stops working
// while suspended, sends one trickle and one upload request half way, and ends on
// quit, abort, a lost client or completion. What it sees goes to standard error as
// "peer: ..." lines with the wall-clock time.
//   runtime_peer [--work SECONDS] [--status N] [--quit-finishes]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "lib/util.h"
#include "runtime/gavra_api.h"

namespace {

void say(const char* what, double value = 0) {
    fprintf(stderr, "peer: %s at %.6f (%g)\n", what, dtime(), value);
    fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    double work_seconds = 3;
    int finish_status = 0;
    bool quit_finishes = false;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--work") && i + 1 < argc) work_seconds = atof(argv[++i]);
        else if (!strcmp(argv[i], "--status") && i + 1 < argc) finish_status = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--quit-finishes")) quit_finishes = true;
    }

    GAVRA_OPTIONS options;
    options.slot_owner = 1;
    options.watch_client = 1;
    options.accept_control_msgs = 1;
    gavra_init_options(options);
    say(gavra_is_standalone() ? "standalone" : "attached");

    const double step = 0.02;
    double fraction = 0;
    double last_report = 0;
    bool was_suspended = false;
    bool half_way_done = false;
    bool upload_seen = false;
    // Bounded even when the client never lets it finish.
    double give_up = dtime() + 120;
    while (dtime() < give_up) {
        bool suspended = gavra_status.suspended != 0;
        if (suspended != was_suspended) say(suspended ? "suspended flag set" : "suspended flag cleared");
        was_suspended = suspended;
        if (gavra_status.abort_request) {
            say("abort request");
            gavra_finish(194);
        }
        if (gavra_status.quit_request) {
            say("quit request");
            if (quit_finishes) gavra_finish_message(finish_status, "quit requested", true);
            gavra_temporary_exit(1, "quit requested", false);
        }
        if (gavra_status.no_heartbeat) {
            say("client gone");
            gavra_temporary_exit(1, "client gone", false);
        }
        if (gavra_status.reread_requested) {
            gavra_status.reread_requested = 0;
            gavra_parse_init_data_file();
            APP_INIT_DATA data;
            gavra_get_init_data(data);
            say("init data reread, checkpoint_period", data.checkpoint_period);
        }
        if (!suspended) {
            fraction += step / work_seconds;
            if (fraction > 1) fraction = 1;
        }
        if (!half_way_done && fraction >= 0.5) {
            half_way_done = true;
            gavra_send_trickle_up("peer", "<half_way/>\n");
            std::ofstream("peer_output.txt") << "peer output\n";
            gavra_upload_file("peer_output.txt");
            say("trickle and upload request sent");
        }
        if (half_way_done && !upload_seen) {
            int status = gavra_upload_status("peer_output.txt");
            if (status != ERR_NOT_FOUND) {
                upload_seen = true;
                say("upload status", status);
            }
        }
        if (!suspended && dtime() - last_report >= 0.2) {
            last_report = dtime();
            gavra_report_app_status(0, 0, fraction);
        }
        if (fraction >= 1 && (upload_seen || !half_way_done)) {
            say("work done");
            gavra_finish(finish_status);
        }
        gavra_sleep(step);
    }
    say("gave up");
    gavra_finish(1);
}
