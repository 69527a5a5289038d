// SPDX-License-Identifier: Apache-2.0
// MD5 (RFC 1321), written here: incremental state and the hexadecimal digests.
#ifndef VELMARA_LIB_MD5_H_
#define VELMARA_LIB_MD5_H_

#include <cstdint>
#include <string>

struct md5_state_t {
    uint32_t count[2];   // message length in bits, low word first
    uint32_t abcd[4];    // digest buffer
    uint8_t buf[64];     // accumulate block
};

void md5_init(md5_state_t* pms);
void md5_append(md5_state_t* pms, const uint8_t* data, int nbytes);
void md5_finish(md5_state_t* pms, uint8_t digest[16]);

// 32 lowercase hexadecimal digits and a terminator into out (33 bytes); returns 0.
int md5_block(const unsigned char* data, int len, char* out);
std::string md5_string(const unsigned char* data, int len);
inline std::string md5_string(const std::string& s) {
    return md5_string(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
}

#endif  // VELMARA_LIB_MD5_H_
