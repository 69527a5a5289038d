// SPDX-License-Identifier: Apache-2.0
// MD5 message digest as described in RFC 1321, with the hexadecimal helpers.
#include "lib/md5.h"

#include <cstdio>
#include <cstring>

namespace {

// Computes MD5 digests incrementally and renders them as hexadecimal text. A state passes through
// md5_init, any number of md5_append calls and one md5_finish; md5_block runs that sequence over
// input held in one piece, and md5_string returns its text as a string. The bit count doubles as
// the fill level of buf, so the two must always advance together. process_block folds each
// complete 64-byte block into abcd.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// T[i] = floor(2^32 * |sin(i + 1)|), RFC 1321 section 3.4.
const uint32_t T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Per-round shift amounts.
const int S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void process_block(uint32_t abcd[4], const uint8_t* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) x[i] = load_le32(block + 4 * i);
    uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int k;
        int round = i / 16;
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                k = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                // Each round reads the sixteen words in a different order; here i = 16, 17, 18
                // picks words 1, 6, 11.
                k = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                k = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                k = (7 * i) % 16;
                break;
        }
        uint32_t t = d;
        d = c;
        c = b;
        // The shifts in S run from 4 to 23, so rotl never meets a shift by 32, which is undefined
        // for a 32-bit value.
        b = b + rotl(a + f + x[k] + T[i], S[round][i % 4]);
        a = t;
    }
    abcd[0] += a;
    abcd[1] += b;
    abcd[2] += c;
    abcd[3] += d;
}

}  // namespace

void md5_init(md5_state_t* pms) {
    pms->count[0] = pms->count[1] = 0;
    pms->abcd[0] = 0x67452301;
    pms->abcd[1] = 0xefcdab89;
    pms->abcd[2] = 0x98badcfe;
    pms->abcd[3] = 0x10325476;
}

void md5_append(md5_state_t* pms, const uint8_t* data, int nbytes) {
    if (nbytes <= 0) return;
    size_t n = static_cast<size_t>(nbytes);
    size_t offset = (pms->count[0] >> 3) & 63;
    uint32_t nbits = static_cast<uint32_t>(n << 3);
    // The shift by 3 above drops the top bits of n from the low word; n >> 29 carries them into
    // the high word.
    pms->count[1] += static_cast<uint32_t>(n >> 29);
    pms->count[0] += nbits;
    // A sum smaller than its addend has wrapped: 0xfffffff8 + 16 leaves 8, so one is carried.
    if (pms->count[0] < nbits) pms->count[1]++;

    if (offset) {
        // Tops up the waiting block first: with offset 60 and n 10, 4 bytes complete it and 6 go
        // on below.
        size_t copy = offset + n > 64 ? 64 - offset : n;
        memcpy(pms->buf + offset, data, copy);
        if (offset + copy < 64) return;
        data += copy;
        n -= copy;
        process_block(pms->abcd, pms->buf);
    }
    for (; n >= 64; data += 64, n -= 64) process_block(pms->abcd, data);
    // Only whole blocks have been consumed by now, so the tail starts at buf[0], where the next
    // call's offset expects its end.
    if (n) memcpy(pms->buf, data, n);
}

void md5_finish(md5_state_t* pms, uint8_t digest[16]) {
    static const uint8_t pad[64] = {0x80};
    uint8_t length[8];
    // The message length in bits, little-endian, taken before the padding.
    for (int i = 0; i < 8; i++) {
        length[i] = static_cast<uint8_t>(pms->count[i >> 2] >> ((i & 3) << 3));
    }
    // Pad to 56 bytes mod 64, then append the length.
    int used = static_cast<int>((pms->count[0] >> 3) & 63);
    // Adds 1 to 64 bytes, the first being 0x80: 55 used bytes take 1, 56 take 64. The length then
    // exactly fills a block, so nothing stays unprocessed in buf.
    md5_append(pms, pad, ((55 - used) & 63) + 1);
    md5_append(pms, length, 8);
    for (int i = 0; i < 16; i++) {
        digest[i] = static_cast<uint8_t>(pms->abcd[i >> 2] >> ((i & 3) << 3));
    }
}

int md5_block(const unsigned char* data, int len, char* out) {
    md5_state_t state;
    uint8_t digest[16];
    md5_init(&state);
    // A zero or negative len adds nothing, which yields the digest of empty input.
    md5_append(&state, data, len);
    md5_finish(&state, digest);
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[32] = 0;
    return 0;
}

std::string md5_string(const unsigned char* data, int len) {
    char out[33];
    md5_block(data, len, out);
    return out;
}
