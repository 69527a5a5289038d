// SPDX-License-Identifier: Apache-2.0
// Reading and writing the proxy_info element.
#include "runtime/proxy_info.h"

#include "lib/error_numbers.h"
#include "runtime/xml_escape.h"

// Turns a proxy_info element into a PROXY_INFO record and back. parse resets the record through
// clear, stores each recognised tag in its field and works out present when it meets the end tag;
// write emits the same tags from the fields. present itself is not written, because parse derives
// it again from the server names.
void PROXY_INFO::clear() {
    present = false;
    use_http_proxy = false;
    use_http_auth = false;
    http_server_name[0] = 0;
    http_server_port = 80;
    http_user_name[0] = 0;
    http_user_passwd[0] = 0;
    use_socks_proxy = false;
    socks_server_name[0] = 0;
    socks_server_port = 80;
    socks5_user_name[0] = 0;
    socks5_user_passwd[0] = 0;
    no_proxy[0] = 0;
    autodetect_protocol = 0;
    autodetect_server_name[0] = 0;
    autodetect_port = 80;
}

int PROXY_INFO::parse(XML_PARSER& xp) {
    // Unlike clear(), a port the file leaves out reads as 0.
    clear();
    http_server_port = 0;
    socks_server_port = 0;
    autodetect_port = 0;
    while (!xp.get_tag()) {
        if (xp.token_is("/proxy_info")) {
            // Decided only here, once both names have had their chance to be read. Flags and ports
            // don't count: use_http_proxy with port 3128 but no server name leaves present false.
            present = socks_server_name[0] || http_server_name[0];
            return 0;
        }
        if (xp.parse_bool("use_http_proxy", use_http_proxy)) continue;
        if (xp.parse_bool("use_socks_proxy", use_socks_proxy)) continue;
        if (xp.parse_bool("use_http_auth", use_http_auth)) continue;
        // sizeof gives the whole buffer because these fields are arrays inside the struct; for a
        // pointer field it would give the pointer's size instead.
        if (xp.parse_str("socks_server_name", socks_server_name, sizeof(socks_server_name))) continue;
        if (xp.parse_int("socks_server_port", socks_server_port)) continue;
        if (xp.parse_str("http_server_name", http_server_name, sizeof(http_server_name))) continue;
        if (xp.parse_int("http_server_port", http_server_port)) continue;
        if (xp.parse_str("socks5_user_name", socks5_user_name, sizeof(socks5_user_name))) continue;
        if (xp.parse_str("socks5_user_passwd", socks5_user_passwd, sizeof(socks5_user_passwd))) continue;
        if (xp.parse_str("http_user_name", http_user_name, sizeof(http_user_name))) continue;
        if (xp.parse_str("http_user_passwd", http_user_passwd, sizeof(http_user_passwd))) continue;
        if (xp.parse_str("no_proxy", no_proxy, sizeof(no_proxy))) continue;
        // Other tokens are passed over one by one.
    }
    // Reached when the tags run out before the end tag. Fields read so far keep their values, but
    // present is still false from clear().
    return ERR_XML_PARSE;
}

namespace {

void write_flag(MIOFILE& out, const char* tag, bool value) {
    // A false flag writes nothing, which reads back as false because parse starts from clear().
    if (value) out.printf("    <%s/>\n", tag);
}

}  // namespace

int PROXY_INFO::write(MIOFILE& out) const {
    const char* in = "    ";
    out.printf("<proxy_info>\n");
    write_flag(out, "use_http_proxy", use_http_proxy);
    write_flag(out, "use_socks_proxy", use_socks_proxy);
    write_flag(out, "use_http_auth", use_http_auth);
    write_escaped_element(out, in, "socks_server_name", socks_server_name);
    // Ports are written whatever their value: a cleared record holds 80, and without the element
    // parse would read it back as 0.
    out.printf("    <socks_server_port>%d</socks_server_port>\n", socks_server_port);
    write_escaped_element(out, in, "http_server_name", http_server_name);
    out.printf("    <http_server_port>%d</http_server_port>\n", http_server_port);
    write_escaped_element(out, in, "socks5_user_name", socks5_user_name);
    write_escaped_element(out, in, "socks5_user_passwd", socks5_user_passwd);
    write_escaped_element(out, in, "http_user_name", http_user_name);
    write_escaped_element(out, in, "http_user_passwd", http_user_passwd);
    write_escaped_element(out, in, "no_proxy", no_proxy);
    out.printf("</proxy_info>\n");
    return 0;
}
