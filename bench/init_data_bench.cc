// SPDX-License-Identifier: Apache-2.0
// Cost of reading a realistic init_data.xml (the runtime does it at start-up and
// after each preference change), of the whole-record copies its users take, and
// of writing the record back.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "runtime/app_init_data.h"

namespace {

// What a client writes for a task with one GPU, a proxy and the usual preferences.
const char INIT_DATA_XML[] = R"XML(<?xml version="1.0"?>
<app_init_data>
<major_version>7</major_version>
<minor_version>24</minor_version>
<release>1</release>
<app_version>2005</app_version>
<userid>1234</userid>
<teamid>56</teamid>
<hostid>7890</hostid>
<app_name>velmara_test</app_name>
<project_preferences>
<max_jobs>2</max_jobs>
<color_scheme>Tahiti Sunset</color_scheme>
</project_preferences>
<team_name>Team &amp;amp; Co</team_name>
<user_name>Zo&amp;#235;</user_name>
<project_dir>/var/lib/gavra/projects/example.org_test</project_dir>
<gavra_dir>/var/lib/gavra</gavra_dir>
<authenticator>0123456789abcdef0123456789abcdef</authenticator>
<wu_name>test_wu_1</wu_name>
<result_name>test_wu_1_0</result_name>
<shm_key>1627389952</shm_key>
<slot>3</slot>
<client_pid>4242</client_pid>
<wu_cpu_time>12.500000</wu_cpu_time>
<starting_elapsed_time>100.250000</starting_elapsed_time>
<using_sandbox>0</using_sandbox>
<vm_extensions_disabled>0</vm_extensions_disabled>
<user_total_credit>1500.500000</user_total_credit>
<user_expavg_credit>20.000000</user_expavg_credit>
<host_total_credit>800.000000</host_total_credit>
<host_expavg_credit>10.000000</host_expavg_credit>
<resource_share_fraction>0.500000</resource_share_fraction>
<checkpoint_period>600.000000</checkpoint_period>
<fraction_done_start>0.000000</fraction_done_start>
<fraction_done_end>1.000000</fraction_done_end>
<gpu_type></gpu_type>
<gpu_device_num>-1</gpu_device_num>
<gpu_opencl_dev_index>-1</gpu_opencl_dev_index>
<gpu_usage>0.000000</gpu_usage>
<ncpus>2.000000</ncpus>
<rsc_fpops_est>1000000000000.000000</rsc_fpops_est>
<rsc_fpops_bound>10000000000000.000000</rsc_fpops_bound>
<rsc_memory_bound>2147483648.000000</rsc_memory_bound>
<rsc_disk_bound>8589934592.000000</rsc_disk_bound>
<computation_deadline>1700000000.000000</computation_deadline>
<vbox_window>0</vbox_window>
<host_info>
    <timezone>3600</timezone>
    <domain_name>volunteer-pc</domain_name>
    <ip_addr>192.168.1.20</ip_addr>
    <host_cpid>9f8e7d6c5b4a39281706f5e4d3c2b1a0</host_cpid>
    <p_ncpus>8</p_ncpus>
    <p_vendor>GenuineIntel</p_vendor>
    <p_model>Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz [Family 6 Model 158 Stepping 10]</p_model>
    <p_features>FPU VME DE PSE TSC MSR PAE MCE CX8 APIC SEP MTRR PGE MCA CMOV PAT PSE36 CLFLUSH DTS ACPI MMX FXSR SSE SSE2 SS HT TM PBE SYSCALL NX PDPE1GB RDTSCP LM CONSTANT_TSC VMX SMX EST TM2 SSSE3 SDBG FMA CX16 XTPR PDCM PCID SSE4_1 SSE4_2 X2APIC MOVBE POPCNT AES XSAVE AVX F16C RDRAND</p_features>
    <p_fpops>4500000000.000000</p_fpops>
    <p_iops>12000000000.000000</p_iops>
    <p_membw>1000000000.000000</p_membw>
    <p_calculated>1699990000.000000</p_calculated>
    <p_vm_extensions_disabled>0</p_vm_extensions_disabled>
    <m_nbytes>16673189888.000000</m_nbytes>
    <m_cache>12582912.000000</m_cache>
    <m_swap>2147479552.000000</m_swap>
    <d_total>502392610816.000000</d_total>
    <d_free>201392610816.000000</d_free>
    <os_name>Linux Debian</os_name>
    <os_version>Debian GNU/Linux 12 (bookworm) [6.1.0-18-amd64|libc 2.36]</os_version>
    <virtualbox_version>7.0.14</virtualbox_version>
<coprocs>
   <coproc_cuda>
      <count>1</count>
      <name>NVIDIA GeForce GTX 1060 6GB</name>
      <available_ram>6370361344.000000</available_ram>
      <have_cuda>1</have_cuda>
      <have_opencl>1</have_opencl>
      <peak_flops>4374144000000.000000</peak_flops>
      <cudaVersion>12020</cudaVersion>
      <drvVersion>53512</drvVersion>
      <totalGlobalMem>6370361344.000000</totalGlobalMem>
      <sharedMemPerBlock>49152.000000</sharedMemPerBlock>
      <regsPerBlock>65536</regsPerBlock>
      <warpSize>32</warpSize>
      <memPitch>2147483647.000000</memPitch>
      <maxThreadsPerBlock>1024</maxThreadsPerBlock>
      <maxThreadsDim>1024 1024 64</maxThreadsDim>
      <maxGridSize>2147483647 65535 65535</maxGridSize>
      <clockRate>1708500</clockRate>
      <totalConstMem>65536.000000</totalConstMem>
      <major>6</major>
      <minor>1</minor>
      <textureAlignment>512.000000</textureAlignment>
      <deviceOverlap>1</deviceOverlap>
      <multiProcessorCount>10</multiProcessorCount>
      <pci_info>
         <bus_id>1</bus_id>
         <device_id>0</device_id>
         <domain_id>0</domain_id>
      </pci_info>
      <coproc_opencl>
         <name>NVIDIA GeForce GTX 1060 6GB</name>
         <vendor>NVIDIA Corporation</vendor>
         <vendor_id>4318</vendor_id>
         <available>1</available>
         <half_fp_config>0</half_fp_config>
         <single_fp_config>191</single_fp_config>
         <double_fp_config>63</double_fp_config>
         <endian_little>1</endian_little>
         <execution_capabilities>1</execution_capabilities>
         <extensions>cl_khr_global_int32_base_atomics cl_khr_fp64 cl_nv_device_attribute_query</extensions>
         <global_mem_size>6370361344</global_mem_size>
         <local_mem_size>49152</local_mem_size>
         <max_clock_frequency>1708</max_clock_frequency>
         <max_compute_units>10</max_compute_units>
         <opencl_platform_version>OpenCL 3.0 CUDA 12.2.138</opencl_platform_version>
         <opencl_device_version>OpenCL 3.0 CUDA (535.12)</opencl_device_version>
         <opencl_driver_version>535.129.03</opencl_driver_version>
         <device_num>0</device_num>
      </coproc_opencl>
   </coproc_cuda>
   <coproc>
      <type>miner_asic</type>
      <count>2</count>
      <device_nums>0 1</device_nums>
      <non_gpu/>
   </coproc>
</coprocs>
<opencl_cpu_prop>
   <platform_vendor>The pocl project</platform_vendor>
   <opencl_cpu_info>
      <name>pthread-haswell</name>
      <opencl_device_version>OpenCL 3.0 PoCL HSTR: pthread-x86_64-pc-linux-gnu-haswell</opencl_device_version>
   </opencl_cpu_info>
</opencl_cpu_prop>
</host_info>
<proxy_info>
    <socks_server_name></socks_server_name>
    <socks_server_port>80</socks_server_port>
    <http_server_name>proxy.example.org</http_server_name>
    <http_server_port>3128</http_server_port>
    <socks5_user_name></socks5_user_name>
    <socks5_user_passwd></socks5_user_passwd>
    <http_user_name></http_user_name>
    <http_user_passwd></http_user_passwd>
    <no_proxy>localhost</no_proxy>
</proxy_info>
<global_preferences>
   <source_project>http://example.org/test/</source_project>
   <mod_time>1699000000.000000</mod_time>
   <run_on_batteries>0</run_on_batteries>
   <run_if_user_active>1</run_if_user_active>
   <run_gpu_if_user_active>0</run_gpu_if_user_active>
   <suspend_cpu_usage>25.000000</suspend_cpu_usage>
   <start_hour>0.000000</start_hour>
   <end_hour>0.000000</end_hour>
   <net_start_hour>0.000000</net_start_hour>
   <net_end_hour>0.000000</net_end_hour>
   <day_prefs>
      <day_of_week>2</day_of_week>
      <net_start_hour>1.000000</net_start_hour>
      <net_end_hour>6.000000</net_end_hour>
   </day_prefs>
   <leave_apps_in_memory>0</leave_apps_in_memory>
   <confirm_before_connecting>1</confirm_before_connecting>
   <work_buf_min_days>0.100000</work_buf_min_days>
   <work_buf_additional_days>0.500000</work_buf_additional_days>
   <max_ncpus_pct>100.000000</max_ncpus_pct>
   <cpu_scheduling_period_minutes>60.000000</cpu_scheduling_period_minutes>
   <disk_interval>60.000000</disk_interval>
   <disk_max_used_gb>0.000000</disk_max_used_gb>
   <disk_max_used_pct>90.000000</disk_max_used_pct>
   <disk_min_free_gb>0.100000</disk_min_free_gb>
   <vm_max_used_pct>75.000000</vm_max_used_pct>
   <ram_max_used_busy_pct>50.000000</ram_max_used_busy_pct>
   <ram_max_used_idle_pct>90.000000</ram_max_used_idle_pct>
   <max_bytes_sec_up>0.000000</max_bytes_sec_up>
   <max_bytes_sec_down>0.000000</max_bytes_sec_down>
   <cpu_usage_limit>80.000000</cpu_usage_limit>
   <daily_xfer_limit_mb>0.000000</daily_xfer_limit_mb>
   <daily_xfer_period_days>0</daily_xfer_period_days>
</global_preferences>
</app_init_data>
)XML";

// A private directory holding init_data.xml, removed when the benchmark ends.
class SAMPLE_SLOT {
  public:
    // Makes the directory and writes the sample text into it. No error is reported from here: each
    // benchmark opens path() itself and skips with a message when that fails.
    SAMPLE_SLOT() {
        // mkdtemp overwrites the six X's in place, so the template has to be a writable string
        // that ends in them; /tmp/velmara_bench_XXXXXX might become /tmp/velmara_bench_a1B2c3. The
        // unique name keeps benchmark processes that run at the same time out of each other's
        // files.
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/velmara_bench_XXXXXX";
        if (mkdtemp(&tmpl[0])) dir_ = tmpl;
        path_ = dir_ + "/init_data.xml";
        // The "e" in the mode is glibc's close-on-exec flag, here and in the other fopen calls.
        FILE* f = fopen(path_.c_str(), "we");
        if (f) {
            fputs(INIT_DATA_XML, f);
            // Closing flushes the buffered text, so the file is complete before a benchmark first
            // reads it.
            fclose(f);
        }
    }
    // Runs when the benchmark function returns, after its timed loop, so the clean-up is not part
    // of the figures.
    ~SAMPLE_SLOT() {
        // The error_code overload reports a failed removal through ec instead of throwing a
        // filesystem error, which must not leave a destructor. The result is ignored, since a
        // leftover directory does not affect the measurement.
        std::error_code ec;
        // dir_ stays empty when mkdtemp failed, and then there is no directory of this object's
        // own to remove.
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    // The pointer belongs to path_, so it is valid only while the slot lives; the benchmarks keep
    // theirs as a local for the whole function.
    const char* path() const { return path_.c_str(); }

  private:
    // Set only after mkdtemp succeeded, which makes it the destructor's sign that there is
    // something to delete.
    std::string dir_;
    std::string path_;
};

// Times the full read as a user of the file pays for it: open, parse and close are all inside the
// loop. The file was written just before, so its contents normally come from the page cache and
// the figure says little about disk speed.
void BM_ParseInitDataFile(benchmark::State& state) {
    // Built before the loop and therefore untimed. The library may call this function several
    // times while it looks for a suitable iteration count, and each call gets a fresh directory.
    SAMPLE_SLOT slot;
    // One record serves all iterations, so its construction and destruction are not timed; each
    // parse after the first works on a record that has already been filled.
    APP_INIT_DATA aid;
    for (auto _ : state) {
        FILE* f = fopen(slot.path(), "re");
        if (!f) {
            state.SkipWithError("cannot open the sample file");
            // SkipWithError only marks the run as failed; a range-based loop has to be left
            // explicitly, or the code below would go on with a null stream.
            break;
        }
        int retval = parse_init_data_file(f, aid);
        // Closed before the result is looked at, so that the failure path does not leak the
        // stream.
        fclose(f);
        // Any nonzero result counts as a failed parse; timing a parse that gave up early would
        // look like a fast one.
        if (retval) {
            state.SkipWithError("the sample file did not parse");
            break;
        }
        // Makes the compiler treat a parsed field as used, so that the work behind it is not
        // dropped as dead code.
        benchmark::DoNotOptimize(aid.slot);
    }
    // Adds a bytes-per-second figure to the report. The array's size includes the terminating NUL,
    // which fputs did not write, hence the - 1: for a text of 10,000 bytes, 500 iterations count
    // as 5,000,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(sizeof(INIT_DATA_XML) - 1));
}
BENCHMARK(BM_ParseInitDataFile);

// Times a copy of a filled record. The parse happens once, before the loop, so that the copies
// carry realistic contents and not the defaults of an empty record.
void BM_CopyInitData(benchmark::State& state) {
    SAMPLE_SLOT slot;
    APP_INIT_DATA aid;
    FILE* f = fopen(slot.path(), "re");
    // The short circuit keeps a null stream away from the parser, so one message covers both a
    // file that did not open and one that did not parse.
    if (!f || parse_init_data_file(f, aid)) state.SkipWithError("the sample file did not parse");
    // The stream may be null here, because a failed open does not return early; fclose must not be
    // given a null pointer.
    if (f) fclose(f);
    for (auto _ : state) {
        // The copy lives for one iteration, so its destruction is timed along with its
        // construction.
        APP_INIT_DATA copy(aid);
        benchmark::DoNotOptimize(copy.project_preferences);
    }
    // sizeof covers the object itself and not memory its members may hold elsewhere, so the rate
    // is a lower bound on the bytes moved when there is such memory.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(sizeof(APP_INIT_DATA)));
}
BENCHMARK(BM_CopyInitData);

// Times turning a parsed record back into text. The input is parsed once outside the loop, and no
// byte count is set, so the report gives time per write without a throughput.
void BM_WriteInitDataFile(benchmark::State& state) {
    SAMPLE_SLOT slot;
    APP_INIT_DATA aid;
    FILE* f = fopen(slot.path(), "re");
    if (!f || parse_init_data_file(f, aid)) state.SkipWithError("the sample file did not parse");
    if (f) fclose(f);
    // The null device discards what it is given, which leaves formatting, stdio buffering and the
    // write calls in the figure but no disk. It also lets one stream serve all iterations without
    // a file that grows.
    FILE* out = fopen("/dev/null", "we");
    if (!out) state.SkipWithError("cannot open /dev/null");
    for (auto _ : state) {
        // Keeps a null stream from the writer, and from fflush, which would take null to mean
        // every open output stream.
        if (!out) break;
        write_init_data_file(out, aid);
        // Empties the stdio buffer within the iteration that filled it; otherwise the cost of the
        // last part of one record would fall into a later iteration, or into the untimed fclose.
        fflush(out);
    }
    if (out) fclose(out);
}
// Registration stores the function with the library during static initialisation. Nothing else
// refers to these functions, so one without its BENCHMARK line would never run.
BENCHMARK(BM_WriteInitDataFile);

}  // namespace

// Expands to main, so it has to stand outside the unnamed namespace. It parses the library's flags
// and runs the registered benchmarks; --benchmark_filter=BM_CopyInitData, for instance, picks out
// the copy alone.
BENCHMARK_MAIN();
