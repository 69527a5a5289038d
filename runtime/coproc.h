// SPDX-License-Identifier: Apache-2.0
// The host's coprocessors (GPUs) as the client describes them in host_info: the
// generic record, one record per vendor, their OpenCL properties and the set of
// all of them. Filled only by parsing; nothing in the wrapper schedules on them.
#ifndef VELMARA_RUNTIME_COPROC_H_
#define VELMARA_RUNTIME_COPROC_H_

#include "lib/miofile.h"
#include "lib/xml_parser.h"

constexpr int MAX_COPROC_INSTANCES = 64;   // device numbers and PCI entries kept
constexpr int MAX_RSC = 8;                 // coprocessor kinds kept, the CPU included
constexpr int MAX_OPENCL_CPU_PLATFORMS = 4;

struct PCI_INFO {
    int bus_id;
    int device_id;
    int domain_id;

    PCI_INFO() { clear(); }
    void clear() { bus_id = device_id = domain_id = 0; }
    // After the pci_info start tag: 0 at "/pci_info", ERR_XML_PARSE at the end.
    int parse(XML_PARSER& xp);
    void write(MIOFILE& out) const;
};

// The OpenCL view of one device.
struct OPENCL_DEVICE_PROP {
    char name[256];
    char vendor[256];
    unsigned long long vendor_id;
    int available;
    unsigned long long half_fp_config;
    unsigned long long single_fp_config;
    unsigned long long double_fp_config;
    int endian_little;
    unsigned long long execution_capabilities;
    char extensions[1024];
    unsigned long long global_mem_size;
    unsigned long long local_mem_size;
    int max_clock_frequency;
    int max_compute_units;
    char opencl_platform_version[64];
    char opencl_device_version[64];
    char opencl_driver_version[32];
    int device_num;
    double peak_flops;
    double opencl_available_ram;
    int opencl_device_index;
    bool warn_bad_cuda;
    // Derived by parse from opencl_device_version: "OpenCL 1.2" gives 102, and
    // the number after the last '(' times 100 (0 when there is none).
    int opencl_device_version_int;
    int opencl_driver_revision;

    OPENCL_DEVICE_PROP() { clear(); }
    void clear();
    // Reads the properties up to end_tag: 0, or ERR_XML_PARSE at the end of input.
    int parse(XML_PARSER& xp, const char* end_tag);
    // The properties between <tag> and </tag>.
    void write_xml(MIOFILE& out, const char* tag) const;
    // major * 100 + minor of an "OpenCL %d.%d" version text; ERR_NOT_FOUND when
    // the text is not of that form (the value then stays as it was).
    int get_device_version_int();
    // The number after the last '(' of the version text, times 100, rounded.
    void get_driver_revision();
};

// One OpenCL platform of the CPU.
struct OPENCL_CPU_PROP {
    char platform_vendor[256];
    OPENCL_DEVICE_PROP opencl_prop;

    OPENCL_CPU_PROP() { clear(); }
    void clear();
    // After the opencl_cpu_prop start tag: 0 at "/opencl_cpu_prop", ERR_XML_PARSE
    // at the end of input, or the error of the nested device record.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out) const;
};

// One kind of coprocessor; the base of the vendor records.
struct COPROC {
    char type[256];
    int count;
    bool non_gpu;
    double peak_flops;
    bool have_cuda;
    bool have_cal;
    bool have_opencl;
    double available_ram;
    double req_secs;
    double req_instances;
    double estimated_delay;
    int device_nums[MAX_COPROC_INSTANCES];
    PCI_INFO pci_infos[MAX_COPROC_INSTANCES];
    OPENCL_DEVICE_PROP opencl_prop;

    COPROC() { clear(); }
    // Type empty, numbers 0, device numbers 0 to 63.
    void clear();
    // After the coproc start tag: 0 at "/coproc" when a type was read,
    // ERR_XML_PARSE otherwise (and at the end of input).
    int parse(XML_PARSER& xp);
    // The generic coproc element.
    void write_xml(MIOFILE& out) const;
};

// Properties of an NVIDIA device as CUDA reports them (names as CUDA has them).
struct CUDA_DEVICE_PROP {
    char name[256];
    double totalGlobalMem;
    double sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    double memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;
    double totalConstMem;
    int major;
    int minor;
    double textureAlignment;
    int deviceOverlap;
    int multiProcessorCount;
};

struct COPROC_NVIDIA : public COPROC {
    int cuda_version;             // tag cudaVersion
    int display_driver_version;   // tag drvVersion
    CUDA_DEVICE_PROP prop;
    int pci_info_count;           // pci_info elements kept in pci_infos

    COPROC_NVIDIA() { clear(); }
    // Type "NVIDIA", estimated_delay -1, all else 0 or empty.
    void clear();
    // After the coproc_cuda start tag: 0 at "/coproc_cuda", ERR_XML_PARSE at the
    // end of input, or the error of the nested OpenCL record.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out) const;
};

// The CAL attributes of an ATI device.
struct CAL_DEVICE_ATTRIBS {
    int target;
    int localRAM;
    int uncachedRemoteRAM;
    int cachedRemoteRAM;
    int engineClock;
    int memoryClock;
    int wavefrontSize;
    int numberOfSIMD;
    int doublePrecision;
    int pitch_alignment;
    int surface_alignment;
    int maxResource1DWidth;
    int maxResource2DWidth;
    int maxResource2DHeight;
};

struct COPROC_ATI : public COPROC {
    char name[256];
    char version[50];      // tag CALVersion
    bool amdrt_detected;
    bool atirt_detected;
    CAL_DEVICE_ATTRIBS attribs;

    COPROC_ATI() { clear(); }
    // Type "ATI", estimated_delay -1, all else 0 or empty.
    void clear();
    // After the coproc_ati start tag; results as COPROC_NVIDIA::parse.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out) const;
};

struct COPROC_INTEL : public COPROC {
    char name[256];
    char version[50];

    COPROC_INTEL() { clear(); }
    // Type "intel_gpu", estimated_delay -1, all else 0 or empty.
    void clear();
    // After the coproc_intel_gpu start tag; results as COPROC_NVIDIA::parse.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out) const;
};

// Every kind of coprocessor of the host. Entry 0 is always the CPU.
struct COPROCS {
    int n_rsc;                 // entries of coprocs in use
    COPROC coprocs[MAX_RSC];
    COPROC_NVIDIA nvidia;
    COPROC_ATI ati;
    COPROC_INTEL intel_gpu;

    COPROCS() { clear(); }
    // Resets every entry and vendor record and adds the CPU entry.
    void clear();
    // After the coprocs start tag: 0 at "/coprocs", ERR_XML_PARSE at the end of input.
    int parse(XML_PARSER& xp);
    // Appends a copy of c: 0, ERR_BUFFER_OVERFLOW when full, ERR_DUP_COPROC_TYPE
    // when an entry after the CPU has the same type.
    int add(const COPROC& c);
    // The whole coprocs element: the vendor records that were found and the
    // other non-CPU entries as generic coproc elements.
    void write_xml(MIOFILE& out) const;
};

// COPROCS::add's answer to a second entry of one type. The error table has no
// text for it, so it reads "Error -220".
constexpr int ERR_DUP_COPROC_TYPE = -220;

#endif  // VELMARA_RUNTIME_COPROC_H_
