// SPDX-License-Identifier: Apache-2.0
// Setting init-data fields by name, for the client stand-in's command line and
// script: every top-level field of APP_INIT_DATA, every global preference (from
// the preferences' own table) and the host description's numbers, plus the
// stand-in's choice of a task's defaults.
#ifndef VELMARA_SIM_CLIENT_INIT_DATA_FIELDS_H_
#define VELMARA_SIM_CLIENT_INIT_DATA_FIELDS_H_

#include <string>
#include <vector>

#include "runtime/app_init_data.h"

// Sets the field `name` (its element name in init_data.xml, e.g. "result_name",
// "checkpoint_period", "cpu_usage_limit", "p_ncpus") from text, as the file would
// then hold it. Numbers must parse whole; flags take 0/1/true/false. false with
// `error` for an unknown name or a bad value; the record is then unchanged.
bool set_init_data_field(APP_INIT_DATA& aid, const std::string& name,
                         const std::string& value, std::string& error);

// Every name that set_init_data_field accepts, in a fixed order.
std::vector<std::string> init_data_field_names();

// What a client gives a fresh task: a result and workunit name, slot 0, the mapped
// file (shm_key -1), one CPU, the whole fraction range, a 300 s checkpoint period
// and default preferences.
APP_INIT_DATA default_task_init_data();

// Writes aid to `path` through a temporary file renamed over it, so the task never
// reads half a file. true on success.
bool write_init_data_xml(const std::string& path, APP_INIT_DATA& aid, std::string& error);

#endif  // VELMARA_SIM_CLIENT_INIT_DATA_FIELDS_H_
