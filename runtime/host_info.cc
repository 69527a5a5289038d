// SPDX-License-Identifier: Apache-2.0
// Reading and writing the host_info element.
#include "runtime/host_info.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include "lib/error_numbers.h"
#include "runtime/xml_escape.h"

// Fills the host record from XML tokens and prints it back as XML. The constructor runs
// clear_host_info, so a new record starts empty; parse itself clears nothing, and a second parse
// into the same record keeps each scalar field its input does not mention. The coprocessor and
// OpenCL records parse and print themselves, and this code only decides which of them are kept and
// written. opencl_cpu_count links the two directions: parse raises it for each record kept, and
// write goes no further than it.
void HOST_INFO::clear_host_info() {
    timezone = 0;
    domain_name[0] = 0;
    ip_addr[0] = 0;
    host_cpid[0] = 0;
    p_ncpus = 0;
    p_vendor[0] = 0;
    p_model[0] = 0;
    p_features[0] = 0;
    p_fpops = p_iops = p_membw = 0;
    p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = m_cache = m_swap = 0;
    d_total = d_free = 0;
    os_name[0] = 0;
    os_version[0] = 0;
    product_name[0] = 0;
    mac_address[0] = 0;
    virtualbox_version[0] = 0;
    opencl_cpu_count = 0;
}

// Each test claims the tag it names and goes on to the next one; a tag no test claims is simply
// passed over. On ERR_XML_PARSE the fields read up to that point stay filled.
int HOST_INFO::parse(XML_PARSER& xp, bool static_items_only) {
    while (!xp.get_tag()) {
        if (xp.token_is("/host_info")) return 0;
        if (xp.parse_double("p_fpops", p_fpops)) {
            // Only the magnitude is kept, so -1e9 in the input is stored as 1e9. p_iops and
            // p_membw are treated alike.
            p_fpops = std::fabs(p_fpops);
            continue;
        }
        if (xp.parse_double("p_iops", p_iops)) {
            p_iops = std::fabs(p_iops);
            continue;
        }
        if (xp.parse_double("p_membw", p_membw)) {
            p_membw = std::fabs(p_membw);
            continue;
        }
        if (xp.parse_double("p_calculated", p_calculated)) continue;
        if (xp.parse_bool("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
        if (xp.parse_str("host_cpid", host_cpid, sizeof(host_cpid))) continue;
        // With static_items_only set, the && stops before parse_int, so the tag matches nothing
        // and timezone keeps its earlier value, 0 in a new record.
        if (!static_items_only && xp.parse_int("timezone", timezone)) continue;
        if (xp.parse_str("domain_name", domain_name, sizeof(domain_name))) continue;
        if (xp.parse_str("ip_addr", ip_addr, sizeof(ip_addr))) continue;
        if (xp.parse_int("p_ncpus", p_ncpus)) continue;
        if (xp.parse_str("p_vendor", p_vendor, sizeof(p_vendor))) continue;
        if (xp.parse_str("p_model", p_model, sizeof(p_model))) continue;
        // The cast to unsigned char in the loop matters: tolower is undefined for negative values
        // other than EOF, which a plain char above 127 can be.
        if (xp.parse_str("p_features", p_features, sizeof(p_features))) {
            // The feature test for hardware virtualisation compares in lower case.
            for (char* p = p_features; *p; ++p) {
                *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
            }
            continue;
        }
        if (xp.parse_double("m_nbytes", m_nbytes)) continue;
        if (xp.parse_double("m_cache", m_cache)) continue;
        if (xp.parse_double("m_swap", m_swap)) continue;
        if (xp.parse_double("d_total", d_total)) continue;
        if (xp.parse_double("d_free", d_free)) continue;
        if (xp.parse_str("os_name", os_name, sizeof(os_name))) continue;
        if (xp.parse_str("os_version", os_version, sizeof(os_version))) continue;
        if (xp.parse_str("virtualbox_version", virtualbox_version, sizeof(virtualbox_version))) {
            continue;
        }
        // The result is not looked at, so an error in the list does not end this parse. If the
        // input ran out inside it, the next get_tag fails as well and the loop ends in
        // ERR_XML_PARSE.
        if (xp.token_is("coprocs")) {
            coprocs.parse(xp);   // a broken coprocessor list leaves the CPU entry
            continue;
        }
        if (xp.token_is("opencl_cpu_prop")) {
            if (opencl_cpu_count < MAX_OPENCL_CPU_PLATFORMS) {
                // The count goes up only after a good parse, so a record that fails leaves its
                // slot to the next one and the slots in use have no gaps.
                if (opencl_cpu_prop[opencl_cpu_count].parse(xp) == 0) ++opencl_cpu_count;
            } else {
                // The record must still be consumed here, or the tags inside it would be offered
                // to the tests above one by one.
                OPENCL_CPU_PROP scratch;   // read past it; only four are kept
                scratch.parse(xp);
            }
            continue;
        }
    }
    return ERR_XML_PARSE;
}

// Returns 0 in every case. Numbers go out with %f, which keeps six decimals, so 0.0000001 is
// written as 0.000000.
int HOST_INFO::write(MIOFILE& out, bool include_net_info, bool include_coprocs) const {
    const char* in = "    ";
    out.printf("<host_info>\n");
    out.printf("    <timezone>%d</timezone>\n", timezone);
    if (include_net_info) {
        write_escaped_element(out, in, "domain_name", domain_name);
        write_escaped_element(out, in, "ip_addr", ip_addr);
    }
    write_escaped_element(out, in, "host_cpid", host_cpid);
    out.printf("    <p_ncpus>%d</p_ncpus>\n", p_ncpus);
    write_escaped_element(out, in, "p_vendor", p_vendor);
    write_escaped_element(out, in, "p_model", p_model);
    write_escaped_element(out, in, "p_features", p_features);
    out.printf("    <p_fpops>%f</p_fpops>\n"
               "    <p_iops>%f</p_iops>\n"
               "    <p_membw>%f</p_membw>\n"
               "    <p_calculated>%f</p_calculated>\n"
               "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
               "    <m_nbytes>%f</m_nbytes>\n"
               "    <m_cache>%f</m_cache>\n"
               "    <m_swap>%f</m_swap>\n"
               "    <d_total>%f</d_total>\n"
               "    <d_free>%f</d_free>\n",
               p_fpops, p_iops, p_membw, p_calculated, p_vm_extensions_disabled ? 1 : 0,
               m_nbytes, m_cache, m_swap, d_total, d_free);
    write_escaped_element(out, in, "os_name", os_name);
    write_escaped_element(out, in, "os_version", os_version);
    // These three are left out when empty. parse has no branch for product_name or mac_address, so
    // reading the output back does not restore them.
    if (product_name[0]) write_escaped_element(out, in, "product_name", product_name);
    if (mac_address[0]) write_escaped_element(out, in, "mac_address", mac_address);
    if (virtualbox_version[0]) {
        write_escaped_element(out, in, "virtualbox_version", virtualbox_version);
    }
    if (include_coprocs) coprocs.write_xml(out);
    // The second condition keeps the loop inside the array whatever the count holds. These records
    // are written even when include_coprocs is false.
    for (int i = 0; i < opencl_cpu_count && i < MAX_OPENCL_CPU_PLATFORMS; ++i) {
        opencl_cpu_prop[i].write_xml(out);
    }
    out.printf("</host_info>\n");
    return 0;
}
