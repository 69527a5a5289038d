// SPDX-License-Identifier: Apache-2.0
// HOST_INFO: the host description of init_data.xml (processor, memory, disk,
// operating system, VirtualBox version, coprocessors). The wrapper uses only
// p_features (to look for the virtualisation feature); the rest is read and kept.
#ifndef VELMARA_RUNTIME_HOST_INFO_H_
#define VELMARA_RUNTIME_HOST_INFO_H_

#include "lib/miofile.h"
#include "lib/xml_parser.h"
#include "runtime/coproc.h"

struct HOST_INFO {
    int timezone;
    char domain_name[256];
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];     // lower case
    double p_fpops;            // absolute values
    double p_iops;
    double p_membw;
    double p_calculated;
    bool p_vm_extensions_disabled;
    double m_nbytes;
    double m_cache;
    double m_swap;
    double d_total;
    double d_free;
    char os_name[256];
    char os_version[256];
    char product_name[256];    // not read from the init data
    char mac_address[256];     // not read from the init data
    char virtualbox_version[256];
    COPROCS coprocs;
    int opencl_cpu_count;      // elements of opencl_cpu_prop in use
    OPENCL_CPU_PROP opencl_cpu_prop[MAX_OPENCL_CPU_PLATFORMS];

    HOST_INFO() { clear_host_info(); }
    // Every field empty or 0, opencl_cpu_count included; the coprocessor set and
    // the OpenCL records themselves are left as they are.
    void clear_host_info();
    // After the host_info start tag: 0 at "/host_info", ERR_XML_PARSE at the end
    // of input. static_items_only leaves the timezone unread.
    int parse(XML_PARSER& xp, bool static_items_only);
    // The whole host_info element; the network identity (domain name, address)
    // and the coprocessors only when asked for.
    int write(MIOFILE& out, bool include_net_info, bool include_coprocs) const;
};

#endif  // VELMARA_RUNTIME_HOST_INFO_H_
