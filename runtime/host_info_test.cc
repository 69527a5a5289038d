// SPDX-License-Identifier: Apache-2.0
// Tests of the host description and its coprocessor records.
#include "runtime/host_info.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/error_numbers.h"

namespace {

// Parses `body` as the content of a host_info element; stderr in *err.
int parse_host(const std::string& body, HOST_INFO& h, std::string* err = nullptr) {
    // parse expects the start tag to be consumed already and returns 0 only at the end tag, so the
    // helper adds just the end tag.
    std::string text = body + "</host_info>\n";
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    // The capture encloses the parse alone. GetCapturedStderr has to follow before the helper
    // returns, because googletest allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    int retval = h.parse(xp, false);
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return retval;
}

// One element of nearly every scalar kind goes in, with values picked to show what parse changes
// on the way: signs, letter case and an escaped ampersand.
TEST(HostInfoTest, ProcessorAndSystemFields) {
    HOST_INFO h;
    ASSERT_EQ(0, parse_host("<timezone>-18000</timezone>\n"
                            "<domain_name>box</domain_name>\n"
                            "<ip_addr>10.0.0.2</ip_addr>\n"
                            "<host_cpid>0123abcd</host_cpid>\n"
                            "<p_ncpus>16</p_ncpus>\n"
                            "<p_vendor>AuthenticAMD</p_vendor>\n"
                            "<p_model>AMD Ryzen 9 &amp; co</p_model>\n"
                            "<p_features>FPU VME VMX SSE2</p_features>\n"
                            "<p_fpops>-1e9</p_fpops>\n"
                            "<p_iops>-2e9</p_iops>\n"
                            "<p_membw>-3</p_membw>\n"
                            "<p_calculated>1700000000</p_calculated>\n"
                            "<p_vm_extensions_disabled>1</p_vm_extensions_disabled>\n"
                            "<m_nbytes>3.3e10</m_nbytes>\n"
                            "<m_cache>524288</m_cache>\n"
                            "<m_swap>2e9</m_swap>\n"
                            "<d_total>1e12</d_total>\n"
                            "<d_free>4e11</d_free>\n"
                            "<os_name>Linux Debian</os_name>\n"
                            "<os_version>6.1.0-18-amd64</os_version>\n"
                            "<product_name>ignored</product_name>\n"
                            "<virtualbox_version>7.0.14</virtualbox_version>\n",
                            h));
    EXPECT_EQ(-18000, h.timezone);
    EXPECT_STREQ("box", h.domain_name);
    EXPECT_STREQ("10.0.0.2", h.ip_addr);
    EXPECT_STREQ("0123abcd", h.host_cpid);
    EXPECT_EQ(16, h.p_ncpus);
    EXPECT_STREQ("AuthenticAMD", h.p_vendor);
    // The input has &amp;, so this shows that strings are stored unescaped.
    EXPECT_STREQ("AMD Ryzen 9 & co", h.p_model);
    EXPECT_STREQ("fpu vme vmx sse2", h.p_features);
    // The three benchmark figures went in negative; -1e9, -2e9 and -3 come out as 1e9, 2e9 and 3.
    EXPECT_DOUBLE_EQ(1e9, h.p_fpops);
    EXPECT_DOUBLE_EQ(2e9, h.p_iops);
    EXPECT_DOUBLE_EQ(3, h.p_membw);
    EXPECT_DOUBLE_EQ(1.7e9, h.p_calculated);
    EXPECT_TRUE(h.p_vm_extensions_disabled);
    EXPECT_DOUBLE_EQ(3.3e10, h.m_nbytes);
    EXPECT_DOUBLE_EQ(524288, h.m_cache);
    EXPECT_DOUBLE_EQ(2e9, h.m_swap);
    EXPECT_DOUBLE_EQ(1e12, h.d_total);
    EXPECT_DOUBLE_EQ(4e11, h.d_free);
    EXPECT_STREQ("Linux Debian", h.os_name);
    EXPECT_STREQ("6.1.0-18-amd64", h.os_version);
    // product_name was in the input, but parse has no branch for it, so the empty string from the
    // constructor remains.
    EXPECT_STREQ("", h.product_name);
    EXPECT_STREQ("7.0.14", h.virtualbox_version);
    // No coprocs element: the CPU is still the one entry.
    EXPECT_EQ(1, h.coprocs.n_rsc);
    EXPECT_STREQ("CPU", h.coprocs.coprocs[0].type);
}

// Checks that a long feature list survives whole and is lowered to its last character, not just at
// the start. It has to stay below the 1024 bytes of p_features, terminator included.
TEST(HostInfoTest, FeatureListLongerThanATokenIsKept) {
    std::string features;
    while (features.size() < 900) features += "AVX512F ";
    // The loop adds 8 characters at a time and stops at the first size not below 900, which is 113
    // rounds or 904 characters. With VMX the list is 907 long.
    HOST_INFO h;
    ASSERT_EQ(0, parse_host("<p_features>" + features + "VMX</p_features>", h));
    std::string got = h.p_features;
    EXPECT_EQ(features.size() + 3, got.size());
    EXPECT_EQ("avx512f ", got.substr(0, 8));
    // The space belongs to the last repeated word, so the match also proves that nothing was lost
    // between it and the end.
    EXPECT_EQ(" vmx", got.substr(got.size() - 4));
}

// Builds its own parser because parse_host passes false for static_items_only.
TEST(HostInfoTest, StaticItemsOnlyLeavesTheTimezone) {
    std::string text = "<timezone>3600</timezone><p_ncpus>2</p_ncpus></host_info>";
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    HOST_INFO h;
    ASSERT_EQ(0, h.parse(xp, true));
    // The 0 comes from the constructor; the 3600 in the input was passed over, and reading went on
    // to p_ncpus after it.
    EXPECT_EQ(0, h.timezone);
    EXPECT_EQ(2, h.p_ncpus);
}

TEST(HostInfoTest, UnknownElementsArePassedOverTokenByToken) {
    HOST_INFO h;
    // Nothing is skipped as a whole: a known tag inside an unknown element is read.
    ASSERT_EQ(0, parse_host("<future><p_ncpus>4</p_ncpus></future>\n<p_vendor>V</p_vendor>", h));
    EXPECT_EQ(4, h.p_ncpus);
    EXPECT_STREQ("V", h.p_vendor);
}

// The input stops inside the coprocs element. HOST_INFO::parse ignores the error of the nested
// parse, then finds no further tag itself and reports ERR_XML_PARSE, with the processor count
// already stored.
TEST(HostInfoTest, EndOfInputIsAParseError) {
    MIOFILE mf;
    mf.init_buf_read("<p_ncpus>4</p_ncpus><coprocs>");
    XML_PARSER xp(&mf);
    HOST_INFO h;
    EXPECT_EQ(ERR_XML_PARSE, h.parse(xp, false));
    EXPECT_EQ(4, h.p_ncpus);
}

// Shared by two tests. It holds one record for each of three vendors, a generic coproc with a
// type, and one without a type that has to be refused. Some lists are short on purpose of the
// checks: maxGridSize gives two numbers and device_nums also two.
const char COPROCS_XML[] =
    "<coprocs>\n"
    "<coproc_cuda>\n"
    "   <count>2</count>\n"
    "   <have_cuda>1</have_cuda>\n"
    "   <have_opencl>1</have_opencl>\n"
    "   <peak_flops>4.5e12</peak_flops>\n"
    "   <cudaVersion>12020</cudaVersion>\n"
    "   <drvVersion>53512</drvVersion>\n"
    "   <name>NVIDIA GeForce RTX 3060</name>\n"
    "   <totalGlobalMem>12884901888</totalGlobalMem>\n"
    "   <maxThreadsDim>1024 1024 64</maxThreadsDim>\n"
    "   <maxGridSize>2147483647 65535</maxGridSize>\n"
    "   <major>8</major>\n"
    "   <minor>6</minor>\n"
    "   <pci_info><bus_id>1</bus_id><device_id>0</device_id><domain_id>0</domain_id></pci_info>\n"
    "   <pci_info><bus_id>2</bus_id><device_id>3</device_id><domain_id>4</domain_id></pci_info>\n"
    "   <coproc_opencl>\n"
    "      <name>NVIDIA GeForce RTX 3060</name>\n"
    "      <vendor_id>4318</vendor_id>\n"
    "      <global_mem_size>12884901888</global_mem_size>\n"
    "      <opencl_device_version>OpenCL 3.0 CUDA (535.12)</opencl_device_version>\n"
    "      <warn_bad_cuda/>\n"
    "   </coproc_opencl>\n"
    "</coproc_cuda>\n"
    "<coproc_ati>\n"
    "   <count>1</count>\n"
    "   <name>Radeon</name>\n"
    "   <CALVersion>1.4.1848</CALVersion>\n"
    "   <localRAM>2048</localRAM>\n"
    "   <atirt_detected/>\n"
    "</coproc_ati>\n"
    "<coproc_intel_gpu>\n"
    "   <count>1</count>\n"
    "   <name>Intel UHD</name>\n"
    "   <version>1.2</version>\n"
    "</coproc_intel_gpu>\n"
    "<coproc>\n"
    "   <type>apple_gpu</type>\n"
    "   <count>2</count>\n"
    "   <device_nums>2 3</device_nums>\n"
    "   <non_gpu/>\n"
    "</coproc>\n"
    "<coproc>\n"
    "   <count>1</count>\n"
    "</coproc>\n"
    "</coprocs>\n";

// Follows each record of COPROCS_XML to its place: a row in the coprocs table for every kind, and
// for the vendors also the detailed record beside it.
TEST(HostInfoTest, CoprocessorsOfEveryKind) {
    HOST_INFO h;
    std::string err;
    ASSERT_EQ(0, parse_host(COPROCS_XML, h, &err));
    // The coproc without a type is reported and left out.
    EXPECT_EQ("failed to parse <coproc>: -112\n", err);
    const COPROCS& c = h.coprocs;
    // The CPU entry plus NVIDIA, ATI, intel_gpu and apple_gpu make 5. The rows follow the order of
    // the input, after the CPU at index 0.
    ASSERT_EQ(5, c.n_rsc);
    EXPECT_STREQ("CPU", c.coprocs[0].type);
    EXPECT_STREQ("NVIDIA", c.coprocs[1].type);
    EXPECT_EQ(2, c.coprocs[1].count);
    EXPECT_STREQ("ATI", c.coprocs[2].type);
    EXPECT_STREQ("intel_gpu", c.coprocs[3].type);
    EXPECT_STREQ("apple_gpu", c.coprocs[4].type);

    const COPROC_NVIDIA& nv = c.nvidia;
    EXPECT_TRUE(nv.have_cuda);
    EXPECT_DOUBLE_EQ(4.5e12, nv.peak_flops);
    EXPECT_DOUBLE_EQ(-1, nv.estimated_delay);   // the vendor default
    EXPECT_EQ(12020, nv.cuda_version);
    EXPECT_EQ(53512, nv.display_driver_version);
    EXPECT_STREQ("NVIDIA GeForce RTX 3060", nv.prop.name);
    EXPECT_DOUBLE_EQ(12884901888.0, nv.prop.totalGlobalMem);
    EXPECT_EQ(64, nv.prop.maxThreadsDim[2]);
    // This is the largest 32-bit signed int, so the value has to be read without going through
    // anything narrower.
    EXPECT_EQ(2147483647, nv.prop.maxGridSize[0]);
    EXPECT_EQ(65535, nv.prop.maxGridSize[1]);
    // Only two numbers were given, so the third place reads as 0.
    EXPECT_EQ(0, nv.prop.maxGridSize[2]);
    EXPECT_EQ(2, nv.pci_info_count);
    // The second pci_info has other numbers than the first, so a 4 at index 1 shows that the two
    // were not stored over each other.
    EXPECT_EQ(4, nv.pci_infos[1].domain_id);
    EXPECT_EQ(4318u, nv.opencl_prop.vendor_id);
    // 12884901888 is 12 times 2^30, too large for 32 bits.
    EXPECT_EQ(12884901888ULL, nv.opencl_prop.global_mem_size);
    EXPECT_TRUE(nv.opencl_prop.warn_bad_cuda);
    // Derived from the text "OpenCL 3.0 CUDA (535.12)": 3 * 100 + 0 is 300, and the number in
    // parentheses gives 535 * 100 + 12, or 53512, the same form as drvVersion.
    EXPECT_EQ(300, nv.opencl_prop.opencl_device_version_int);
    EXPECT_EQ(53512, nv.opencl_prop.opencl_driver_revision);

    EXPECT_STREQ("Radeon", c.ati.name);
    EXPECT_STREQ("1.4.1848", c.ati.version);
    EXPECT_EQ(2048, c.ati.attribs.localRAM);
    EXPECT_TRUE(c.ati.atirt_detected);
    EXPECT_STREQ("Intel UHD", c.intel_gpu.name);
    EXPECT_STREQ("1.2", c.intel_gpu.version);

    const COPROC& generic = c.coprocs[4];
    EXPECT_TRUE(generic.non_gpu);
    EXPECT_EQ(2, generic.device_nums[0]);
    EXPECT_EQ(3, generic.device_nums[1]);
    // The list "2 3" replaced only the first two places; each later place still holds its own
    // index.
    for (int i = 2; i < MAX_COPROC_INSTANCES; ++i) EXPECT_EQ(i, generic.device_nums[i]);
}

// The version becomes major * 100 + minor, so 1.2 gives 102. The revision comes from a number in
// parentheses: (10) gives 1000 and (3.25) gives 325, even after an earlier (a). "(Build 10)" does
// not start with a number and gives 0, as do a text without the OpenCL prefix and versions that
// are negative or too large.
TEST(HostInfoTest, OpenclVersionsOfOtherForms) {
    const struct {
        const char* version;
        int version_int;
        int revision;
    } cases[] = {
        {"OpenCL 1.2", 102, 0},
        {"OpenCL 2.1 (10)", 201, 1000},
        {"OpenCL 2.0 (Build 10)", 200, 0},
        {"OpenCL 1.1 (a) (3.25)", 101, 325},
        {"Vendor 3.0", 0, 0},
        {"(1e300)", 0, 0},
        // A version no device has: never an overflowing product.
        {"OpenCL 2147483647.99", 0, 0},
        {"OpenCL -5.1", 0, 0},
    };
    for (const auto& c : cases) {
        // The end tag is included because OPENCL_DEVICE_PROP::parse is told which tag to stop at,
        // here "/coproc_opencl".
        std::string text = std::string("<opencl_device_version>") + c.version +
                           "</opencl_device_version></coproc_opencl>";
        MIOFILE mf;
        mf.init_buf_read(text.c_str());
        XML_PARSER xp(&mf);
        // A new record in each round, so a 0 expected for one version cannot be hidden or faked by
        // the round before.
        OPENCL_DEVICE_PROP p;
        ASSERT_EQ(0, p.parse(xp, "/coproc_opencl")) << c.version;
        EXPECT_EQ(c.version_int, p.opencl_device_version_int) << c.version;
        EXPECT_EQ(c.revision, p.opencl_driver_revision) << c.version;
    }
}

// A vendor record that breaks off must leave no half-read data behind and add no row to the table.
TEST(HostInfoTest, AVendorRecordThatFailsIsClearedAndLeftOut) {
    HOST_INFO h;
    // The nested OpenCL record never ends: the vendor record fails with it.
    std::string text = "<coprocs><coproc_ati><count>3</count><coproc_opencl><name>x</name>";
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    // The set is parsed directly because HOST_INFO::parse would drop this return value.
    EXPECT_EQ(ERR_XML_PARSE, h.coprocs.parse(xp));
    EXPECT_EQ(1, h.coprocs.n_rsc);
    // The count of 3 had been read before the failure, so the 0 shows that the record was cleared
    // afterwards. The type, in contrast, is expected to be "ATI" again.
    EXPECT_EQ(0, h.coprocs.ati.count);
    EXPECT_STREQ("ATI", h.coprocs.ati.type);
}

// Gives each fixed array more than it can hold and checks that the first entries are kept, the
// surplus is dropped, and reading continues.
TEST(HostInfoTest, FixedArraysBoundWhatIsKept) {
    std::string body = "<coprocs>\n";
    for (int i = 0; i < 12; ++i) {
        body += "<coproc><type>kind" + std::to_string(i) + "</type><count>1</count></coproc>\n";
    }
    body += "</coprocs>\n";
    for (int i = 0; i < 6; ++i) {
        body += "<opencl_cpu_prop><platform_vendor>v" + std::to_string(i) +
                "</platform_vendor><opencl_cpu_info><name>n</name></opencl_cpu_info>"
                "</opencl_cpu_prop>\n";
    }
    body += "<pci_junk/>\n<p_ncpus>3</p_ncpus>\n";
    std::string many_nums;
    for (int i = 0; i < 70; ++i) many_nums += "1 ";
    HOST_INFO h;
    ASSERT_EQ(0, parse_host(body, h));
    EXPECT_EQ(MAX_RSC, h.coprocs.n_rsc);
    // The CPU takes index 0, so kind0 lands at 1 and kind6 at 7, the last row; kind7 to kind11
    // find the table full.
    EXPECT_STREQ("kind6", h.coprocs.coprocs[MAX_RSC - 1].type);
    EXPECT_EQ(MAX_OPENCL_CPU_PLATFORMS, h.opencl_cpu_count);
    // Six platforms, v0 to v5, were offered. v3 is the last that fits, and v4 and v5 went through
    // the scratch record.
    EXPECT_STREQ("v3", h.opencl_cpu_prop[3].platform_vendor);
    EXPECT_EQ(3, h.p_ncpus);   // reading went on after the dropped ones

    // COPROC::parse starts after its start tag, so the text begins with the contents. The 70 ones
    // must fill every place of device_nums, with the numbers left over ignored.
    std::string text = "<type>t</type><device_nums>" + many_nums + "</device_nums></coproc>";
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    COPROC c;
    ASSERT_EQ(0, c.parse(xp));
    for (int i = 0; i < MAX_COPROC_INSTANCES; ++i) EXPECT_EQ(1, c.device_nums[i]) << i;
}

TEST(HostInfoTest, AddRefusesADuplicateTypeAndAFullTable) {
    COPROCS cs;
    COPROC c;
    strcpy(c.type, "NVIDIA");
    // A new set already has its CPU row, so this first add makes two, and the refused duplicate
    // below leaves it at two.
    EXPECT_EQ(0, cs.add(c));
    EXPECT_EQ(ERR_DUP_COPROC_TYPE, cs.add(c));
    EXPECT_EQ(2, cs.n_rsc);
    // i only makes the type names differ; n_rsc ends the loop. The ASSERT is needed here, since a
    // failing add would not raise n_rsc and the loop would go on without end.
    for (int i = 0; cs.n_rsc < MAX_RSC; ++i) {
        snprintf(c.type, sizeof(c.type), "t%d", i);
        ASSERT_EQ(0, cs.add(c));
    }
    // The type is a new one, so the error can only come from the full table and not from the
    // duplicate check.
    strcpy(c.type, "one_more");
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, cs.add(c));
    cs.clear();
    EXPECT_EQ(1, cs.n_rsc);
    EXPECT_STREQ("CPU", cs.coprocs[0].type);
    // Clearing must empty the old rows too, not just lower n_rsc.
    EXPECT_STREQ("", cs.coprocs[1].type);
}

// Pins down which parts survive clear_host_info, since callers that want an empty coprocessor set
// have to clear it separately.
TEST(HostInfoTest, ClearLeavesTheCoprocessorSet) {
    HOST_INFO h;
    ASSERT_EQ(0, parse_host(std::string(COPROCS_XML) + "<p_ncpus>2</p_ncpus>"
                            "<opencl_cpu_prop><platform_vendor>p</platform_vendor></opencl_cpu_prop>",
                            h));
    ASSERT_EQ(1, h.opencl_cpu_count);
    h.clear_host_info();
    EXPECT_EQ(0, h.p_ncpus);
    EXPECT_EQ(0, h.opencl_cpu_count);
    EXPECT_EQ(5, h.coprocs.n_rsc);
    // The record outlives its count of 0, so code that reads opencl_cpu_prop has to go by
    // opencl_cpu_count. The next parse writes over index 0.
    EXPECT_STREQ("p", h.opencl_cpu_prop[0].platform_vendor);
}

}  // namespace
