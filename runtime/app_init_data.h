// SPDX-License-Identifier: Apache-2.0
// APP_INIT_DATA: the in-memory form of the client's init_data.xml (user, host,
// application version, task, resource bounds, shared-memory key, host description,
// preferences, proxy), with the functions that read and write that file.
// A plain value: users take whole copies; only project_preferences owns memory.
#ifndef VELMARA_RUNTIME_APP_INIT_DATA_H_
#define VELMARA_RUNTIME_APP_INIT_DATA_H_

#include <cstdio>

#include "runtime/host_info.h"
#include "runtime/prefs.h"
#include "runtime/proxy_info.h"

// Every field of the init data but the one that owns memory: a plain value, so
// that a copy is one assignment and a field added here is copied with the rest.
struct APP_INIT_DATA_VALUES {
    int major_version;
    int minor_version;
    int release;
    int app_version;
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    int userid;
    int teamid;
    int hostid;
    char user_name[256];
    char team_name[256];
    char project_dir[256];
    char gavra_dir[256];
    char wu_name[256];
    char result_name[256];
    char authenticator[256];
    int slot;
    int client_pid;
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_preferences;
    double starting_elapsed_time;
    bool using_sandbox;
    bool vm_extensions_disabled;
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;
    double rsc_disk_bound;
    double computation_deadline;
    double fraction_done_start;
    double fraction_done_end;
    char gpu_type[64];
    int gpu_device_num;
    int gpu_opencl_dev_index;
    double gpu_usage;
    double ncpus;
    bool vbox_window;
    double checkpoint_period;   // seconds
    int shm_key;                // System V IPC key
    double wu_cpu_time;         // seconds
};

struct APP_INIT_DATA : APP_INIT_DATA_VALUES {
    // The whole project_preferences element as raw XML (malloc'ed), or null.
    char* project_preferences;

    // A cleared record without project preferences.
    APP_INIT_DATA();
    // Owns a duplicate of the source's project preferences.
    APP_INIT_DATA(const APP_INIT_DATA& other);
    ~APP_INIT_DATA();
    // Every field to its default. project_preferences becomes null WITHOUT being
    // freed: callers free it first.
    void clear();
    // Copies every value; the target's old project preferences are freed and the
    // source's duplicated.
    void copy(const APP_INIT_DATA& other);
    APP_INIT_DATA& operator=(const APP_INIT_DATA& other);
};

// Reads an init-data document from an open file (not closed here) into aid.
// 0; ERR_XML_PARSE when the root is not app_init_data (aid untouched) or the end
// tag never comes (aid holds what was read); or the preferences parse's error.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid);
// Writes aid in the same format to an open file (not closed here). 0.
int write_init_data_file(FILE* f, APP_INIT_DATA& aid);

#endif  // VELMARA_RUNTIME_APP_INIT_DATA_H_
