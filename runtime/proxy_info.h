// SPDX-License-Identifier: Apache-2.0
// PROXY_INFO: the client's proxy settings, the proxy_info element of init_data.xml.
// The program reads and keeps them; nothing here opens a connection.
#ifndef VELMARA_RUNTIME_PROXY_INFO_H_
#define VELMARA_RUNTIME_PROXY_INFO_H_

#include "lib/miofile.h"
#include "lib/xml_parser.h"

struct PROXY_INFO {
    bool present;              // set by parse when a SOCKS or HTTP server is named
    bool use_http_proxy;
    bool use_http_auth;
    char http_server_name[256];
    int http_server_port;
    char http_user_name[256];
    char http_user_passwd[256];
    bool use_socks_proxy;
    char socks_server_name[256];
    int socks_server_port;
    char socks5_user_name[256];
    char socks5_user_passwd[256];
    char no_proxy[256];
    // Automatic proxy detection; nothing in the init data sets these.
    int autodetect_protocol;
    char autodetect_server_name[256];
    int autodetect_port;

    PROXY_INFO() { clear(); }
    // Everything off and empty, both ports 80.
    void clear();
    // Called right after the proxy_info start tag. Every field starts at zero or
    // empty (ports too). 0 at "/proxy_info", ERR_XML_PARSE at the end of input.
    int parse(XML_PARSER& xp);
    // The whole proxy_info element, in the tags that parse reads.
    int write(MIOFILE& out) const;
};

#endif  // VELMARA_RUNTIME_PROXY_INFO_H_
