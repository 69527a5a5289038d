// SPDX-License-Identifier: Apache-2.0
// Which disk controllers VirtualBox builds: the storagectl --add types, the
// --controller models, the pairs that go together, and the controller velmara asks
// for once a job's settings are applied. Used by the job check.
#ifndef VELMARA_JOB_DISK_CONTROLLER_H_
#define VELMARA_JOB_DISK_CONTROLLER_H_

#include <string>

class VBOX_JOB;

struct DISK_CONTROLLER {
    std::string type;    // storagectl --add
    std::string model;   // storagectl --controller
};

// The controller that VM creation asks for: the job's type and model, except that
// ISO contextualisation with the default model PIIX4 gets sata with IntelAHCI.
DISK_CONTROLLER effective_disk_controller(const VBOX_JOB& job);

// The type or model as VirtualBox writes it ("sata" for "SATA", "IntelAhci" for
// "intelahci"), or nullptr when VirtualBox has none of that name. Case is ignored.
const char* find_disk_controller_type(const std::string& type);
const char* find_disk_controller_model(const std::string& model);
// The models that a type takes, for a fix ("PIIX3, PIIX4 or ICH6"); "" for an
// unknown type.
std::string models_for_disk_controller_type(const std::string& type);
// True when VirtualBox builds a controller of this type with this chip. Both must
// be known names.
bool is_accepted_disk_controller(const std::string& type, const std::string& model);

#endif  // VELMARA_JOB_DISK_CONTROLLER_H_
