// SPDX-License-Identifier: Apache-2.0
// MD5 against the test suite of RFC 1321, whole and in pieces.
#include "lib/md5.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the digests against known answers, then checks that splitting the input does not change
// the result. The table drives both md5_string and md5_block, while the piecewise test calls
// md5_init, md5_append and md5_finish itself and compares against md5_string. A last test hashes a
// long input in a single append.
const struct {
    const char* input;
    const char* digest;
} rfc1321_suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5Test, Rfc1321Suite) {
    for (const auto& c : rfc1321_suite) {
        std::string in = c.input;
        EXPECT_EQ(c.digest, md5_string(in)) << in;
        char out[34];
        // Sentinel just past the 33 bytes md5_block may write: 32 digits and the terminator.
        out[33] = 'x';
        EXPECT_EQ(0, md5_block(reinterpret_cast<const unsigned char*>(in.data()),
                               static_cast<int>(in.size()), out));
        EXPECT_STREQ(c.digest, out);
        EXPECT_EQ('x', out[33]);
    }
}

// Renders a raw digest the way md5_string does, so that the two can be compared as text.
std::string hex(const uint8_t digest[16]) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; i++) {
        s += digits[digest[i] >> 4];
        s += digits[digest[i] & 15];
    }
    return s;
}

TEST(Md5Test, PiecesGiveTheSameDigestAsTheWhole) {
    // Lengths around the 64-byte block and the 56-byte padding boundary.
    for (size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
        std::vector<uint8_t> data(len);
        // The factor 7 is odd, so values repeat only after 256 bytes and neighbouring 64-byte
        // blocks differ; mixing them up would change the digest.
        for (size_t i = 0; i < len; i++) data[i] = static_cast<uint8_t>(i * 7 + 3);
        std::string whole = md5_string(data.data(), static_cast<int>(len));
        for (size_t piece : {1u, 3u, 63u, 64u, 65u}) {
            md5_state_t st;
            md5_init(&st);
            for (size_t off = 0; off < len; off += piece) {
                // The last piece may be shorter: 1000 bytes in pieces of 63 end with one of 55.
                size_t n = std::min(piece, len - off);
                md5_append(&st, data.data() + off, static_cast<int>(n));
            }
            uint8_t digest[16];
            md5_finish(&st, digest);
            EXPECT_EQ(whole, hex(digest)) << len << " in pieces of " << piece;
        }
    }
}

TEST(Md5Test, MillionAs) {
    // A million bytes are exactly 15625 blocks, so buf stays empty until the padding, which then
    // fills a block of its own.
    std::string a(1000000, 'a');
    EXPECT_EQ("7707d6ae4e027c70eea2a935c2296f21", md5_string(a));
}

}  // namespace
