// SPDX-License-Identifier: Apache-2.0
// Reading and writing the coprocessor records of the host description.
#include "runtime/coproc.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/error_numbers.h"
#include "runtime/xml_escape.h"

namespace {

// "a b c": up to three integers separated by single blanks (CUDA's dimensions).
void parse_dims(const char* text, int dims[3]) {
    // Texts with fewer than three numbers leave the rest at 0: "512 256" gives 512, 256, 0, and an
    // empty text gives three zeros.
    dims[0] = dims[1] = dims[2] = 0;
    const char* p = text;
    for (int i = 0; i < 3 && p; ++i) {
        dims[i] = atoi(p);
        // After the last number no blank is found, p becomes null and the loop ends before its
        // third round if need be.
        p = strchr(p, ' ');
        if (p) ++p;
    }
}

// The fields that every vendor record has, its OpenCL view included. True when
// the token was one of them; `retval` then holds the OpenCL record's error, if any.
bool parse_vendor_field(XML_PARSER& xp, COPROC& c, int& retval) {
    // The callers pass an uninitialised variable and test it whenever this returns true, so it
    // needs a value before the first return.
    retval = 0;
    if (xp.parse_int("count", c.count)) return true;
    if (xp.parse_double("peak_flops", c.peak_flops)) return true;
    if (xp.parse_bool("have_opencl", c.have_opencl)) return true;
    if (xp.parse_double("available_ram", c.available_ram)) return true;
    if (xp.parse_double("req_secs", c.req_secs)) return true;
    if (xp.parse_double("req_instances", c.req_instances)) return true;
    if (xp.parse_double("estimated_delay", c.estimated_delay)) return true;
    if (xp.token_is("coproc_opencl")) {
        // True is returned even if the nested record failed, because its tokens have been used up.
        // The caller must therefore look at retval before it goes on to the next tag.
        retval = c.opencl_prop.parse(xp, "/coproc_opencl");
        return true;
    }
    // The token is not a shared field; the caller then tries its vendor's own tags on it.
    return false;
}

// The same fields written, in their order, with the vendor's own API flag
// (have_cuda, have_cal) after peak_flops when `api_tag` is given.
void write_vendor_fields(MIOFILE& out, const COPROC& c, const char* api_tag, bool api_value) {
    const char* in = "      ";
    out.printf("%s<count>%d</count>\n", in, c.count);
    out.printf("%s<peak_flops>%f</peak_flops>\n", in, c.peak_flops);
    // The tag is chosen by the vendor: have_cuda for NVIDIA, have_cal for ATI, and none for Intel,
    // which passes a null pointer.
    if (api_tag) out.printf("%s<%s>%d</%s>\n", in, api_tag, api_value ? 1 : 0, api_tag);
    out.printf("%s<have_opencl>%d</have_opencl>\n", in, c.have_opencl ? 1 : 0);
    // Amounts and rates are printed with %f, which keeps six decimals; a smaller fraction reads
    // back as 0.
    out.printf("%s<available_ram>%f</available_ram>\n", in, c.available_ram);
    out.printf("%s<req_secs>%f</req_secs>\n", in, c.req_secs);
    out.printf("%s<req_instances>%f</req_instances>\n", in, c.req_instances);
    out.printf("%s<estimated_delay>%f</estimated_delay>\n", in, c.estimated_delay);
}

}  // namespace

// ---- PCI_INFO ----------------------------------------------------------------

int PCI_INFO::parse(XML_PARSER& xp) {
    // Elements missing from the text keep their cleared values, and a reused object carries
    // nothing over from an earlier record.
    clear();
    while (!xp.get_tag()) {
        if (xp.token_is("/pci_info")) return 0;
        if (xp.parse_int("bus_id", bus_id)) continue;
        if (xp.parse_int("device_id", device_id)) continue;
        if (xp.parse_int("domain_id", domain_id)) continue;
    }
    // Reached when the input ends before the closing tag. The fields read up to then stay set, so
    // the object must not be used as a complete record.
    return ERR_XML_PARSE;
}

void PCI_INFO::write(MIOFILE& out) const {
    out.printf("      <pci_info>\n"
               "         <bus_id>%d</bus_id>\n"
               "         <device_id>%d</device_id>\n"
               "         <domain_id>%d</domain_id>\n"
               "      </pci_info>\n",
               bus_id, device_id, domain_id);
}

// ---- OPENCL_DEVICE_PROP ------------------------------------------------------

void OPENCL_DEVICE_PROP::clear() {
    // Strings are emptied by their first byte; the bytes behind it are left as they were.
    name[0] = 0;
    vendor[0] = 0;
    vendor_id = 0;
    available = 0;
    half_fp_config = single_fp_config = double_fp_config = 0;
    endian_little = 0;
    execution_capabilities = 0;
    extensions[0] = 0;
    global_mem_size = local_mem_size = 0;
    max_clock_frequency = max_compute_units = 0;
    opencl_platform_version[0] = 0;
    opencl_device_version[0] = 0;
    opencl_driver_version[0] = 0;
    device_num = 0;
    peak_flops = 0;
    opencl_available_ram = 0;
    opencl_device_index = 0;
    warn_bad_cuda = false;
    // These two are derived from the device version text and are reset with it, so a record
    // without a usable version ends up with 0 in both.
    opencl_device_version_int = 0;
    opencl_driver_revision = 0;
}

// Unlike the other parse methods here, this one does not clear the object first. Its callers in
// this code do so through their own clear(), which reaches opencl_prop. The end tag is passed in,
// slash included, because the same record appears as coproc_opencl in a vendor record and as
// opencl_cpu_info for a processor.
int OPENCL_DEVICE_PROP::parse(XML_PARSER& xp, const char* end_tag) {
    while (!xp.get_tag()) {
        // The derived numbers are computed at the end tag, because the version text may stand
        // anywhere in the record.
        if (xp.token_is(end_tag)) {
            get_device_version_int();   // a version of another form leaves 0
            get_driver_revision();
            return 0;
        }
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("vendor", vendor, sizeof(vendor))) continue;
        if (xp.parse_ulonglong("vendor_id", vendor_id)) continue;
        if (xp.parse_int("available", available)) continue;
        if (xp.parse_ulonglong("half_fp_config", half_fp_config)) continue;
        if (xp.parse_ulonglong("single_fp_config", single_fp_config)) continue;
        if (xp.parse_ulonglong("double_fp_config", double_fp_config)) continue;
        if (xp.parse_int("endian_little", endian_little)) continue;
        if (xp.parse_ulonglong("execution_capabilities", execution_capabilities)) continue;
        if (xp.parse_str("extensions", extensions, sizeof(extensions))) continue;
        if (xp.parse_ulonglong("global_mem_size", global_mem_size)) continue;
        if (xp.parse_ulonglong("local_mem_size", local_mem_size)) continue;
        if (xp.parse_int("max_clock_frequency", max_clock_frequency)) continue;
        if (xp.parse_int("max_compute_units", max_compute_units)) continue;
        if (xp.parse_str("opencl_platform_version", opencl_platform_version,
                         sizeof(opencl_platform_version))) continue;
        if (xp.parse_str("opencl_device_version", opencl_device_version,
                         sizeof(opencl_device_version))) continue;
        if (xp.parse_str("opencl_driver_version", opencl_driver_version,
                         sizeof(opencl_driver_version))) continue;
        if (xp.parse_int("device_num", device_num)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (xp.parse_double("opencl_available_ram", opencl_available_ram)) continue;
        if (xp.parse_int("opencl_device_index", opencl_device_index)) continue;
        if (xp.parse_bool("warn_bad_cuda", warn_bad_cuda)) continue;
    }
    // The input ended inside the record, so the derived numbers were not computed.
    return ERR_XML_PARSE;
}

// Turns "OpenCL 1.2 ..." into 102 and "OpenCL 3.0 ..." into 300. On failure the field keeps its
// earlier value, which is 0 after clear().
int OPENCL_DEVICE_PROP::get_device_version_int() {
    int major, minor;
    // Both numbers are needed: "OpenCL 2" fills one of them and is refused. Text after the minor
    // number does not matter.
    if (sscanf(opencl_device_version, "OpenCL %d.%d", &major, &minor) != 2) {
        return ERR_NOT_FOUND;
    }
    // The client's text: a version no device has would overflow the product.
    if (major < 0 || major > 1000000 || minor < 0 || minor > 99) return ERR_NOT_FOUND;
    // With the minor number held to 99, the results sort like the versions: 1.2 gives 102 and 2.0
    // gives 200. The largest accepted version gives 100000099, which fits a 32-bit int.
    opencl_device_version_int = major * 100 + minor;
    return 0;
}

void OPENCL_DEVICE_PROP::get_driver_revision() {
    opencl_driver_revision = 0;
    const char* p = strrchr(opencl_device_version, '(');
    if (!p) return;
    // The product of a decimal fraction and 100 can fall just short of the whole number. Rounding
    // keeps the later conversion, which cuts off decimals, from losing one.
    double rev = std::round(atof(p + 1) * 100);
    // A number that does not fit an int would make the conversion undefined.
    if (rev > -2e9 && rev < 2e9) opencl_driver_revision = static_cast<int>(rev);
}

// The tag comes without a slash here, while parse() takes the closing form with it; the two must
// name the same element. The two derived numbers are not written, since parse() computes them
// again from the version text.
void OPENCL_DEVICE_PROP::write_xml(MIOFILE& out, const char* tag) const {
    const char* in = "         ";
    out.printf("      <%s>\n", tag);
    // Free text goes through the escaping writer, because a name or extension list with & or < in
    // it would break the XML. The numbers need no escaping.
    write_escaped_element(out, in, "name", name);
    write_escaped_element(out, in, "vendor", vendor);
    out.printf("%s<vendor_id>%llu</vendor_id>\n", in, vendor_id);
    out.printf("%s<available>%d</available>\n", in, available);
    out.printf("%s<half_fp_config>%llu</half_fp_config>\n", in, half_fp_config);
    out.printf("%s<single_fp_config>%llu</single_fp_config>\n", in, single_fp_config);
    out.printf("%s<double_fp_config>%llu</double_fp_config>\n", in, double_fp_config);
    out.printf("%s<endian_little>%d</endian_little>\n", in, endian_little);
    out.printf("%s<execution_capabilities>%llu</execution_capabilities>\n", in,
               execution_capabilities);
    write_escaped_element(out, in, "extensions", extensions);
    out.printf("%s<global_mem_size>%llu</global_mem_size>\n", in, global_mem_size);
    out.printf("%s<local_mem_size>%llu</local_mem_size>\n", in, local_mem_size);
    out.printf("%s<max_clock_frequency>%d</max_clock_frequency>\n", in, max_clock_frequency);
    out.printf("%s<max_compute_units>%d</max_compute_units>\n", in, max_compute_units);
    write_escaped_element(out, in, "opencl_platform_version", opencl_platform_version);
    write_escaped_element(out, in, "opencl_device_version", opencl_device_version);
    write_escaped_element(out, in, "opencl_driver_version", opencl_driver_version);
    out.printf("%s<device_num>%d</device_num>\n", in, device_num);
    out.printf("%s<peak_flops>%f</peak_flops>\n", in, peak_flops);
    out.printf("%s<opencl_available_ram>%f</opencl_available_ram>\n", in, opencl_available_ram);
    out.printf("%s<opencl_device_index>%d</opencl_device_index>\n", in, opencl_device_index);
    out.printf("%s<warn_bad_cuda>%d</warn_bad_cuda>\n", in, warn_bad_cuda ? 1 : 0);
    out.printf("      </%s>\n", tag);
}

// ---- OPENCL_CPU_PROP ---------------------------------------------------------

void OPENCL_CPU_PROP::clear() {
    platform_vendor[0] = 0;
    opencl_prop.clear();
}

int OPENCL_CPU_PROP::parse(XML_PARSER& xp) {
    // Also clears the nested device record, which its own parse() relies on.
    clear();
    while (!xp.get_tag()) {
        if (xp.token_is("/opencl_cpu_prop")) return 0;
        if (xp.parse_str("platform_vendor", platform_vendor, sizeof(platform_vendor))) continue;
        if (xp.token_is("opencl_cpu_info")) {
            int retval = opencl_prop.parse(xp, "/opencl_cpu_info");
            // The nested parser fails when the input ends inside its record, so there is nothing
            // left to read here either.
            if (retval) return retval;
        }
    }
    return ERR_XML_PARSE;
}

void OPENCL_CPU_PROP::write_xml(MIOFILE& out) const {
    out.printf("   <opencl_cpu_prop>\n");
    write_escaped_element(out, "      ", "platform_vendor", platform_vendor);
    // The element name must match the one that parse() looks for, and the closing form it hands to
    // the nested parser.
    opencl_prop.write_xml(out, "opencl_cpu_info");
    out.printf("   </opencl_cpu_prop>\n");
}

// ---- COPROC ------------------------------------------------------------------

void COPROC::clear() {
    type[0] = 0;
    count = 0;
    non_gpu = false;
    peak_flops = 0;
    have_cuda = have_cal = have_opencl = false;
    available_ram = 0;
    req_secs = req_instances = 0;
    estimated_delay = 0;
    for (int i = 0; i < MAX_COPROC_INSTANCES; ++i) {
        // Instance i stands for device i until a record lists other numbers.
        device_nums[i] = i;
        pci_infos[i].clear();
    }
    // Needed before a nested OpenCL record is read, as that parser keeps whatever it finds in the
    // object.
    opencl_prop.clear();
}

int COPROC::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        // Plain text between the elements is skipped before the name comparisons, so that it
        // cannot be mistaken for a tag.
        if (!xp.token_is_tag) continue;
        // A record without a type is refused even though it is well formed, because the type is
        // the key by which COPROCS compares entries and picks the form to write.
        if (xp.token_is("/coproc")) return type[0] ? 0 : ERR_XML_PARSE;
        if (xp.parse_str("type", type, sizeof(type))) continue;
        if (xp.parse_int("count", count)) continue;
        if (xp.parse_double("req_secs", req_secs)) continue;
        if (xp.parse_double("req_instances", req_instances)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        char buf[256];
        if (xp.parse_str("device_nums", buf, sizeof(buf))) {
            int n = 0;
            char* save = nullptr;
            // Numbers beyond the array are dropped. Fewer numbers leave the later instances at
            // their defaults: "2 5" gives 2, 5, 2, 3 and so on. strtok_r cuts the text up in
            // place, which is why it works on the local buffer, and it treats a run of blanks as
            // one.
            for (char* p = strtok_r(buf, " ", &save); p && n < MAX_COPROC_INSTANCES;
                 p = strtok_r(nullptr, " ", &save)) {
                device_nums[n++] = atoi(p);
            }
            continue;
        }
        if (xp.parse_bool("non_gpu", non_gpu)) continue;
    }
    return ERR_XML_PARSE;
}

// Writes the same fields that COPROC::parse() reads. The OpenCL record, the PCI entries, the free
// memory and the delay are no part of this short form and are lost if a vendor entry is written
// this way.
void COPROC::write_xml(MIOFILE& out) const {
    out.printf("   <coproc>\n");
    write_escaped_element(out, "      ", "type", type);
    out.printf("      <count>%d</count>\n"
               "      <req_secs>%f</req_secs>\n"
               "      <req_instances>%f</req_instances>\n"
               "      <peak_flops>%f</peak_flops>\n",
               count, req_secs, req_instances, peak_flops);
    // The count comes from the text and can exceed the array, so the loop is held to its size. A
    // count of 0 or less writes no list.
    int n = count < MAX_COPROC_INSTANCES ? count : MAX_COPROC_INSTANCES;
    if (n > 0) {
        out.printf("      <device_nums>");
        // The blank goes before every number but the first, giving "2 5" with none at the ends.
        for (int i = 0; i < n; ++i) out.printf(i ? " %d" : "%d", device_nums[i]);
        out.printf("</device_nums>\n");
    }
    // Written as an empty element when set and left out otherwise; a missing element reads back as
    // false.
    if (non_gpu) out.printf("      <non_gpu/>\n");
    out.printf("   </coproc>\n");
}

// ---- COPROC_NVIDIA -----------------------------------------------------------

void COPROC_NVIDIA::clear() {
    // Must come first, because it empties the type and sets the delay to 0, both of which get
    // their vendor values below.
    COPROC::clear();
    // The vendor form has no type element, so parse() gets its type from here.
    // COPROCS::write_xml() compares entries against this text.
    copy_text(type, "NVIDIA");
    estimated_delay = -1;
    cuda_version = 0;
    display_driver_version = 0;
    // Zeroes the numbers and empties the name in one step. This holds while prop is a plain
    // structure; a member with a constructor or memory of its own would be damaged.
    memset(&prop, 0, sizeof(prop));
    // The base has cleared the PCI entries themselves; this count says how many of them hold
    // parsed data.
    pci_info_count = 0;
}

int COPROC_NVIDIA::parse(XML_PARSER& xp) {
    char buf[256];
    clear();
    while (!xp.get_tag()) {
        if (xp.token_is("/coproc_cuda")) return 0;
        int retval;
        // The shared fields are tried first. A nested OpenCL record is read whole in there, so its
        // own name and peak_flops elements do not reach the tests below or overwrite the vendor's
        // values.
        if (parse_vendor_field(xp, *this, retval)) {
            if (retval) return retval;
            continue;
        }
        // Kept out of the shared fields because the tag depends on the vendor.
        if (xp.parse_bool("have_cuda", have_cuda)) continue;
        if (xp.parse_int("cudaVersion", cuda_version)) continue;
        if (xp.parse_int("drvVersion", display_driver_version)) continue;
        if (xp.parse_str("name", prop.name, sizeof(prop.name))) continue;
        if (xp.parse_double("totalGlobalMem", prop.totalGlobalMem)) continue;
        if (xp.parse_double("sharedMemPerBlock", prop.sharedMemPerBlock)) continue;
        if (xp.parse_int("regsPerBlock", prop.regsPerBlock)) continue;
        if (xp.parse_int("warpSize", prop.warpSize)) continue;
        if (xp.parse_double("memPitch", prop.memPitch)) continue;
        if (xp.parse_int("maxThreadsPerBlock", prop.maxThreadsPerBlock)) continue;
        if (xp.parse_str("maxThreadsDim", buf, sizeof(buf))) {
            // The three numbers arrive as one text and are split here; a missing one becomes 0.
            parse_dims(buf, prop.maxThreadsDim);
            continue;
        }
        if (xp.parse_str("maxGridSize", buf, sizeof(buf))) {
            parse_dims(buf, prop.maxGridSize);
            continue;
        }
        if (xp.parse_int("clockRate", prop.clockRate)) continue;
        if (xp.parse_double("totalConstMem", prop.totalConstMem)) continue;
        if (xp.parse_int("major", prop.major)) continue;
        if (xp.parse_int("minor", prop.minor)) continue;
        if (xp.parse_double("textureAlignment", prop.textureAlignment)) continue;
        if (xp.parse_int("deviceOverlap", prop.deviceOverlap)) continue;
        if (xp.parse_int("multiProcessorCount", prop.multiProcessorCount)) continue;
        if (xp.token_is("pci_info")) {
            PCI_INFO pi;
            pi.parse(xp);   // a truncated entry shows as the end of input next
            // An entry beyond the array is still read to its end, which keeps the parser in step
            // with the text, and is then dropped.
            if (pci_info_count < MAX_COPROC_INSTANCES) pci_infos[pci_info_count++] = pi;
            continue;
        }
    }
    return ERR_XML_PARSE;
}

// The tags must stay the same as those in parse(), which ignores names it does not know: a
// misspelt one would lose its value without an error.
void COPROC_NVIDIA::write_xml(MIOFILE& out) const {
    const char* in = "      ";
    out.printf("   <coproc_cuda>\n");
    write_vendor_fields(out, *this, "have_cuda", have_cuda);
    out.printf("%s<cudaVersion>%d</cudaVersion>\n", in, cuda_version);
    out.printf("%s<drvVersion>%d</drvVersion>\n", in, display_driver_version);
    write_escaped_element(out, in, "name", prop.name);
    out.printf("%s<totalGlobalMem>%f</totalGlobalMem>\n", in, prop.totalGlobalMem);
    out.printf("%s<sharedMemPerBlock>%f</sharedMemPerBlock>\n", in, prop.sharedMemPerBlock);
    out.printf("%s<regsPerBlock>%d</regsPerBlock>\n", in, prop.regsPerBlock);
    out.printf("%s<warpSize>%d</warpSize>\n", in, prop.warpSize);
    out.printf("%s<memPitch>%f</memPitch>\n", in, prop.memPitch);
    out.printf("%s<maxThreadsPerBlock>%d</maxThreadsPerBlock>\n", in, prop.maxThreadsPerBlock);
    out.printf("%s<maxThreadsDim>%d %d %d</maxThreadsDim>\n", in, prop.maxThreadsDim[0],
               prop.maxThreadsDim[1], prop.maxThreadsDim[2]);
    out.printf("%s<maxGridSize>%d %d %d</maxGridSize>\n", in, prop.maxGridSize[0],
               prop.maxGridSize[1], prop.maxGridSize[2]);
    out.printf("%s<clockRate>%d</clockRate>\n", in, prop.clockRate);
    out.printf("%s<totalConstMem>%f</totalConstMem>\n", in, prop.totalConstMem);
    out.printf("%s<major>%d</major>\n", in, prop.major);
    out.printf("%s<minor>%d</minor>\n", in, prop.minor);
    out.printf("%s<textureAlignment>%f</textureAlignment>\n", in, prop.textureAlignment);
    out.printf("%s<deviceOverlap>%d</deviceOverlap>\n", in, prop.deviceOverlap);
    out.printf("%s<multiProcessorCount>%d</multiProcessorCount>\n", in, prop.multiProcessorCount);
    // Writes as many entries as were stored, which can be fewer than count.
    for (int i = 0; i < pci_info_count; ++i) pci_infos[i].write(out);
    // Depends on the flag alone. A nested record that was read while have_opencl was false is kept
    // in memory but not written.
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl");
    out.printf("   </coproc_cuda>\n");
}

// ---- COPROC_ATI --------------------------------------------------------------

void COPROC_ATI::clear() {
    // The base comes first here too, since the type and the delay set below would otherwise be
    // undone.
    COPROC::clear();
    copy_text(type, "ATI");
    estimated_delay = -1;
    name[0] = 0;
    version[0] = 0;
    amdrt_detected = false;
    atirt_detected = false;
    // attribs is zeroed as raw bytes and has to stay a plain structure for this.
    memset(&attribs, 0, sizeof(attribs));
}

int COPROC_ATI::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (xp.token_is("/coproc_ati")) return 0;
        int retval;
        // A true result with an error means that the nested OpenCL record broke off, and the whole
        // vendor record fails with it.
        if (parse_vendor_field(xp, *this, retval)) {
            if (retval) return retval;
            continue;
        }
        if (xp.parse_bool("have_cal", have_cal)) continue;
        if (xp.parse_str("name", name, sizeof(name))) continue;
        // The member is called version, but its element is CALVersion, both here and in
        // write_xml(). The Intel record uses plain version instead.
        if (xp.parse_str("CALVersion", version, sizeof(version))) continue;
        if (xp.parse_bool("amdrt_detected", amdrt_detected)) continue;
        if (xp.parse_bool("atirt_detected", atirt_detected)) continue;
        if (xp.parse_int("target", attribs.target)) continue;
        if (xp.parse_int("localRAM", attribs.localRAM)) continue;
        if (xp.parse_int("uncachedRemoteRAM", attribs.uncachedRemoteRAM)) continue;
        if (xp.parse_int("cachedRemoteRAM", attribs.cachedRemoteRAM)) continue;
        if (xp.parse_int("engineClock", attribs.engineClock)) continue;
        if (xp.parse_int("memoryClock", attribs.memoryClock)) continue;
        if (xp.parse_int("wavefrontSize", attribs.wavefrontSize)) continue;
        if (xp.parse_int("numberOfSIMD", attribs.numberOfSIMD)) continue;
        if (xp.parse_int("doublePrecision", attribs.doublePrecision)) continue;
        if (xp.parse_int("pitch_alignment", attribs.pitch_alignment)) continue;
        if (xp.parse_int("surface_alignment", attribs.surface_alignment)) continue;
        if (xp.parse_int("maxResource1DWidth", attribs.maxResource1DWidth)) continue;
        if (xp.parse_int("maxResource2DWidth", attribs.maxResource2DWidth)) continue;
        if (xp.parse_int("maxResource2DHeight", attribs.maxResource2DHeight)) continue;
    }
    return ERR_XML_PARSE;
}

void COPROC_ATI::write_xml(MIOFILE& out) const {
    const char* in = "      ";
    out.printf("   <coproc_ati>\n");
    write_vendor_fields(out, *this, "have_cal", have_cal);
    write_escaped_element(out, in, "name", name);
    write_escaped_element(out, in, "CALVersion", version);
    out.printf("%s<amdrt_detected>%d</amdrt_detected>\n", in, amdrt_detected ? 1 : 0);
    out.printf("%s<atirt_detected>%d</atirt_detected>\n", in, atirt_detected ? 1 : 0);
    // Each value is paired with its tag once, so the opening and closing tags cannot differ. The
    // values are copied from attribs at every call, so the table cannot be static. A new attribute
    // needs a row here and a matching line in parse().
    const struct {
        const char* tag;
        int value;
    } ints[] = {
        {"target", attribs.target},
        {"localRAM", attribs.localRAM},
        {"uncachedRemoteRAM", attribs.uncachedRemoteRAM},
        {"cachedRemoteRAM", attribs.cachedRemoteRAM},
        {"engineClock", attribs.engineClock},
        {"memoryClock", attribs.memoryClock},
        {"wavefrontSize", attribs.wavefrontSize},
        {"numberOfSIMD", attribs.numberOfSIMD},
        {"doublePrecision", attribs.doublePrecision},
        {"pitch_alignment", attribs.pitch_alignment},
        {"surface_alignment", attribs.surface_alignment},
        {"maxResource1DWidth", attribs.maxResource1DWidth},
        {"maxResource2DWidth", attribs.maxResource2DWidth},
        {"maxResource2DHeight", attribs.maxResource2DHeight},
    };
    for (const auto& a : ints) out.printf("%s<%s>%d</%s>\n", in, a.tag, a.value, a.tag);
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl");
    out.printf("   </coproc_ati>\n");
}

// ---- COPROC_INTEL ------------------------------------------------------------

void COPROC_INTEL::clear() {
    COPROC::clear();
    // The text differs from the class name and has to stay as it is, because entries are matched
    // by it.
    copy_text(type, "intel_gpu");
    estimated_delay = -1;
    name[0] = 0;
    version[0] = 0;
}

int COPROC_INTEL::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (xp.token_is("/coproc_intel_gpu")) return 0;
        int retval;
        // With the shared fields handled here, a name and a version are all that this vendor adds.
        if (parse_vendor_field(xp, *this, retval)) {
            if (retval) return retval;
            continue;
        }
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("version", version, sizeof(version))) continue;
    }
    return ERR_XML_PARSE;
}

void COPROC_INTEL::write_xml(MIOFILE& out) const {
    const char* in = "      ";
    out.printf("   <coproc_intel_gpu>\n");
    // The null tag leaves out the API flag, and the false behind it is not used.
    write_vendor_fields(out, *this, nullptr, false);
    write_escaped_element(out, in, "name", name);
    write_escaped_element(out, in, "version", version);
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl");
    out.printf("   </coproc_intel_gpu>\n");
}

// ---- COPROCS -----------------------------------------------------------------

void COPROCS::clear() {
    n_rsc = 0;
    // The whole table is cleared, including entries beyond the old n_rsc, and the full vendor
    // records after it, so nothing of an earlier parse can be written later.
    for (COPROC& c : coprocs) c.clear();
    nvidia.clear();
    ati.clear();
    intel_gpu.clear();
    COPROC cpu;
    copy_text(cpu.type, "CPU");
    // Uses n_rsc as the index, so the reset to 0 above puts the CPU at entry 0. The loops over
    // coprocessors start at 1 because of this.
    add(cpu);
}

// Tests for room before duplicates, so a full table reports overflow even for a type it already
// holds. On either error the table is unchanged.
int COPROCS::add(const COPROC& c) {
    if (n_rsc >= MAX_RSC) return ERR_BUFFER_OVERFLOW;
    // Starts behind the CPU, so a new entry is compared with the coprocessors alone.
    for (int i = 1; i < n_rsc; ++i) {
        if (strcmp(c.type, coprocs[i].type) == 0) return ERR_DUP_COPROC_TYPE;
    }
    coprocs[n_rsc++] = c;
    return 0;
}

namespace {

// Appends the base part of a parsed record; kinds beyond the table are dropped.
void append(COPROCS& cs, const COPROC& c) {
    // Unlike add(), this does not compare types and reports nothing. Assigning a vendor record to
    // a table entry copies its COPROC part alone; the vendor's own fields stay in nvidia, ati or
    // intel_gpu, where write_xml() fetches them.
    if (cs.n_rsc < MAX_RSC) cs.coprocs[cs.n_rsc++] = c;
}

}  // namespace

int COPROCS::parse(XML_PARSER& xp) {
    clear();   // leaves the CPU as entry 0
    while (!xp.get_tag()) {
        // Success means that the closing tag was reached. Records that failed on the way have been
        // left out and do not change the result.
        if (xp.token_is("/coprocs")) return 0;
        if (xp.token_is("coproc_cuda")) {
            if (nvidia.parse(xp)) {
                // A half-read record may already have a count above 0, which write_xml() takes as
                // the sign of a full record. Clearing it removes that sign.
                nvidia.clear();
            } else {
                append(*this, nvidia);
            }
            continue;
        }
        if (xp.token_is("coproc_ati")) {
            if (ati.parse(xp)) {
                // Nothing is appended for a failed record, so the table and the vendor object
                // agree that it is absent.
                ati.clear();
            } else {
                append(*this, ati);
            }
            continue;
        }
        if (xp.token_is("coproc_intel_gpu")) {
            if (intel_gpu.parse(xp)) {
                // The error itself is not passed on. If the record broke off because the input
                // ended, the next get_tag() ends the loop and the method returns its own error.
                intel_gpu.clear();
            } else {
                append(*this, intel_gpu);
            }
            continue;
        }
        if (xp.token_is("coproc")) {
            // A new object for each element, as the short form has no vendor member to be kept in.
            COPROC c;
            int retval = c.parse(xp);
            if (retval) {
                // A record without a type fails at its own closing tag, so the parser stands
                // behind it and the records that follow are still read.
                fprintf(stderr, "failed to parse <coproc>: %d\n", retval);
            } else {
                append(*this, c);
            }
            continue;
        }
    }
    // The input ended before the closing tag. Entries read up to then remain in the table.
    return ERR_XML_PARSE;
}

void COPROCS::write_xml(MIOFILE& out) const {
    out.printf("<coprocs>\n");
    // The CPU at entry 0 is not written; clear() puts it back when the text is read again.
    for (int i = 1; i < n_rsc; ++i) {
        const COPROC& c = coprocs[i];
        // A vendor entry is written from its full vendor record.
        if (strcmp(c.type, nvidia.type) == 0 && nvidia.count > 0) {
            // The count is tested along with the type because an entry can carry a vendor's type
            // without a full record, for instance when it came through add() with type "NVIDIA"
            // while nvidia.count is still 0. Such an entry falls through to the short form.
            nvidia.write_xml(out);
        } else if (strcmp(c.type, ati.type) == 0 && ati.count > 0) {
            ati.write_xml(out);
        } else if (strcmp(c.type, intel_gpu.type) == 0 && intel_gpu.count > 0) {
            intel_gpu.write_xml(out);
        } else {
            // Uses the entry in the table itself, which holds all that the short form needs.
            c.write_xml(out);
        }
    }
    out.printf("</coprocs>\n");
}
