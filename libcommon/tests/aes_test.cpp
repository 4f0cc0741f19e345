// AES-128, CCM, CMAC and key wrap against their published vectors, and the
// bounds and wiping the callers rely on.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "hexutil.h"
#include "libcommon/aes.h"

namespace
{

// Reads 16 bytes from k. A temporary vector will do as the argument, since it lives until the
// expansion is finished.
aes_key expand(const std::vector<uint8_t> &k)
{
    aes_key key;
    aes_set_key(&key, k.data());
    return key;
}

struct block_vector {
    const char *key, *plain, *cipher;
};

// FIPS 197 appendix C.1, and the cipher example of appendix B.
const block_vector aes_vectors[] = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"2b3f4c92420bce57e3989dce43c2c7c5", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
};

// Each vector is encrypted twice, first into a separate buffer and then over its own input, as the
// slot has to allow both.
TEST(Aes, Fips197)
{
    for (const auto &v : aes_vectors) {
        aes_key key = expand(unhex(v.key));
        auto in = unhex(v.plain);
        uint8_t out[16];
        aes_ops_table.encrypt(&key, in.data(), out);
        EXPECT_EQ(hex(out, 16), v.cipher);
        // in still holds the plaintext here because the first call wrote to out.
        aes_ops_table.encrypt(&key, in.data(), in.data()); // in place
        EXPECT_EQ(hex(in), v.cipher);
    }
}

// FIPS 197 appendix A.1: the first and last words of the expansion.
TEST(Aes, KeyExpansionAndClear)
{
    aes_key key = expand(unhex("2b3f4c92420bce57e3989dce43c2c7c5"));
    // Words 0 to 3 are the key itself, so word 4 is the first derived one. AES-128 has 11 round
    // keys of 4 words, which makes 43 the last index.
    EXPECT_EQ(key.rk[4], 0xa0fafe17u);
    EXPECT_EQ(key.rk[43], 0xb6630ca6u);
    aes_ops_table.clear_key(&key);
    EXPECT_TRUE(all_zero(key));

    // The schedule was all zero just before, so a match here shows that this slot builds the whole
    // expansion by itself.
    aes_ops_table.ccm_set_key(&key, unhex("2b3f4c92420bce57e3989dce43c2c7c5").data());
    EXPECT_EQ(key.rk[43], 0xb6630ca6u);
}

// aad_len is the only divider between associated data and payload in both strings. In the first
// vector 31 bytes with 8 of associated data leave a payload of 23, and sealed is mic_len bytes
// longer than packet.
struct ccm_vector {
    const char *key, *nonce;
    size_t aad_len, mic_len;
    const char *packet, *sealed; // aad ‖ payload, then aad ‖ ciphertext ‖ tag
};

#define KEY_C0 "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
// The packets of 31, 32 and 33 bytes extend one another through the joining of adjacent string
// literals.
#define PKT31 "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e"
#define PKT32 PKT31 "1f"
#define PKT33 PKT32 "20"

// RFC 3610 section 8, packet vectors 1 to 13.
const ccm_vector ccm_vectors[] = {
    {KEY_C0, "00000003020100a0a1a2a3a4a5", 8, 8, PKT31,
     "0001020304050607588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0"},
    {KEY_C0, "00000004030201a0a1a2a3a4a5", 8, 8, PKT32,
     "000102030405060772c91a36e135f8cf291ca894085c87e3cc15c439c9e43a3ba091d56e10400916"},
    {KEY_C0, "00000005040302a0a1a2a3a4a5", 8, 8, PKT33,
     "000102030405060751b1e5f44a197d1da46b0f8e2d282ae871e838bb64da8596574adaa76fbd9fb0c5"},
    {KEY_C0, "00000006050403a0a1a2a3a4a5", 12, 8, PKT31,
     "000102030405060708090a0ba28c6865939a9a79faaa5c4c2a9d4a91cdac8c96c861b9c9e61ef1"},
    {KEY_C0, "00000007060504a0a1a2a3a4a5", 12, 8, PKT32,
     "000102030405060708090a0bdcf1fb7b5d9e23fb9d4e131253658ad86ebdca3e51e83f077d9c2d93"},
    {KEY_C0, "00000008070605a0a1a2a3a4a5", 12, 8, PKT33,
     "000102030405060708090a0b6fc1b011f006568b5171a42d953d469b2570a4bd87405a0443ac91cb94"},
    {KEY_C0, "00000009080706a0a1a2a3a4a5", 8, 10, PKT31,
     "00010203040506070135d1b2c95f41d5d1d4fec185d166b8094e999dfed96c048c56602c97acbb7490"},
    {KEY_C0, "0000000a090807a0a1a2a3a4a5", 8, 10, PKT32,
     "00010203040506077b75399ac0831dd2f0bbd75879a2fd8f6cae6b6cd9b7db24c17b4433f434963f34b4"},
    {KEY_C0, "0000000b0a0908a0a1a2a3a4a5", 8, 10, PKT33,
     "000102030405060782531a60cc24945a4b8279181ab5c84df21ce7f9b73f42e197ea9c07e56b5eb17e5f4e"},
    {KEY_C0, "0000000c0b0a09a0a1a2a3a4a5", 12, 10, PKT31,
     "000102030405060708090a0b07342594157785152b074098330abb141b947b566aa9406b4d999988dd"},
    {KEY_C0, "0000000d0c0b0aa0a1a2a3a4a5", 12, 10, PKT32,
     "000102030405060708090a0b676bb20380b0e301e8ab79590a396da78b834934f53aa2e9107a8b6c022c"},
    {KEY_C0, "0000000e0d0c0ba0a1a2a3a4a5", 12, 10, PKT33,
     "000102030405060708090a0bc0ffa0d6f05bdb67f24d43a4338d2aa4bed7b20e43cd1aa31662e7ad65d6db"},
    {"d7828d13b2b0bdc325a76236df93cc6b", "00412b4ea9cdbe3c9696766cfa", 8, 8,
     "0be1a88bace018b108e8cf97d820ea258460e96ad9cf5289054d895ceac47c",
     "0be1a88bace018b14cb97f86a2a4689a877947ab8091ef5386a6ffbdd080f8e78cf7cb0cddd7b3"},
};

// Seals `payload` in place through the streaming slots, in pieces of the given sizes
// (cut short at the end, the rest in one piece); returns the tag.
std::vector<uint8_t> ccm_seal_pieces(const aes_key &key, const std::vector<uint8_t> &nonce,
                                     const uint8_t *aad, size_t aad_len, size_t mic_len,
                                     std::vector<uint8_t> &payload, std::vector<size_t> pieces)
{
    // The payload's full length goes to the start call because CCM encodes it in the first block
    // of the MAC, before any data is seen. The pieces must therefore add up to exactly that
    // length.
    aes_ccm_ctx ctx;
    EXPECT_EQ(aes_ops_table.ccm_encrypt_start(&key, &ctx, nonce.data(), nonce.size(), aad, aad_len,
                                              mic_len, payload.size()),
              0);
    size_t off = 0;
    for (size_t n : pieces) {
        // Lets one list of pieces serve payloads of different sizes. With 19 bytes, {5, 5, 5, 5,
        // 5} becomes 5, 5, 5, 4 and 0.
        n = std::min(n, payload.size() - off);
        aes_ops_table.ccm_encrypt_update(&key, &ctx, payload.data() + off, n);
        off += n;
    }
    // Takes whatever the list did not cover. This is an empty update when the pieces already
    // reached the end, and the whole payload when the list is empty.
    aes_ops_table.ccm_encrypt_update(&key, &ctx, payload.data() + off, payload.size() - off);
    std::vector<uint8_t> mic(mic_len);
    aes_ops_table.ccm_encrypt_finish(&key, &ctx, mic.data(), mic_len);
    EXPECT_TRUE(all_zero(ctx)) << "finish left the state readable";
    return mic;
}

// Runs each vector through the one-shot slots, then streaming encryption, then streaming
// decryption. The parts share data, so their order matters.
TEST(AesCcm, Rfc3610)
{
    for (const auto &v : ccm_vectors) {
        SCOPED_TRACE(v.nonce);
        aes_key key = expand(unhex(v.key));
        auto nonce = unhex(v.nonce);
        auto packet = unhex(v.packet);
        const std::string sealed = v.sealed;
        const uint8_t *aad = packet.data();

        // One-shot.
        std::vector<uint8_t> data(packet.begin() + v.aad_len, packet.end());
        // Filled by the encryption and then read by the decryption below.
        std::vector<uint8_t> mic(v.mic_len);
        ASSERT_EQ(aes_ops_table.ccm_encrypt(&key, nonce.data(), nonce.size(), aad, v.aad_len,
                                            mic.data(), v.mic_len, data.data(), data.size()),
                  0);
        EXPECT_EQ(hex(aad, v.aad_len) + hex(data) + hex(mic), sealed);

        // Turns data back into plaintext in place. The decryption loop further down starts from it
        // and compares against it, so this step has to succeed first.
        ASSERT_EQ(aes_ops_table.ccm_decrypt(&key, nonce.data(), nonce.size(), aad, v.aad_len,
                                            mic.data(), v.mic_len, data.data(), data.size()),
                  0);
        EXPECT_EQ(hex(data), hex(packet.data() + v.aad_len, packet.size() - v.aad_len));

        // Streaming, in pieces that end inside, at and across block edges.
        for (auto pieces : std::vector<std::vector<size_t>>{
                 {1, 15}, {1, 15, 0, 7}, {16}, {5, 5, 5, 5, 5}, {17}, {0}}) {
            // Sealing overwrites its input, so each list of pieces gets a fresh copy of the
            // plaintext.
            std::vector<uint8_t> d(packet.begin() + v.aad_len, packet.end());
            auto m = ccm_seal_pieces(key, nonce, aad, v.aad_len, v.mic_len, d, pieces);
            EXPECT_EQ(hex(aad, v.aad_len) + hex(d) + hex(m), sealed);
        }

        // Streaming decryption in odd pieces, then a tag with one byte changed:
        // refused, with the payload decrypted in place all the same.
        for (int bad = 0; bad < 2; bad++) {
            // Sealed again in the one-shot way, to give the streaming decryption a ciphertext; mic
            // receives the matching tag.
            std::vector<uint8_t> d(data);
            aes_ops_table.ccm_encrypt(&key, nonce.data(), nonce.size(), aad, v.aad_len, mic.data(),
                                      v.mic_len, d.data(), d.size());
            std::vector<uint8_t> m(mic);
            // The first pass changes nothing; the second flips the lowest bit of the tag's last
            // byte, so a comparison that stops short of the end would miss it.
            m[v.mic_len - 1] ^= uint8_t(bad);
            aes_ccm_ctx ctx;
            ASSERT_EQ(aes_ops_table.ccm_decrypt_start(&key, &ctx, nonce.data(), nonce.size(), aad,
                                                      v.aad_len, v.mic_len, d.size()),
                      0);
            aes_ops_table.ccm_decrypt_update(&key, &ctx, d.data(), 3);
            // Crosses the first block edge, going from byte 3 to byte 17. The shortest payload
            // here has 19 bytes, so the last piece still holds at least 2.
            aes_ops_table.ccm_decrypt_update(&key, &ctx, d.data() + 3, 14);
            aes_ops_table.ccm_decrypt_update(&key, &ctx, d.data() + 17, d.size() - 17);
            // Cleared so that EBADMSG below can only come from the finish call.
            errno = 0;
            EXPECT_EQ(aes_ops_table.ccm_decrypt_finish(&key, &ctx, m.data(), v.mic_len),
                      bad ? -1 : 0);
            if (bad) {
                EXPECT_EQ(errno, EBADMSG);
            }
            EXPECT_EQ(hex(d), hex(data));
            // The state must be wiped after a refused tag as well as after a good one.
            EXPECT_TRUE(all_zero(ctx));
        }
    }
}

// The 36-byte payload fed as 1, 15 and 20 bytes equals one call of 36.
TEST(AesCcm, SplitEqualsWhole)
{
    aes_key key = expand(unhex(KEY_C0));
    auto nonce = unhex("00000003020100a0a1a2a3a4a5");
    // The remaining 19 bytes are zero. With CCM's two-byte length in front, the 22 bytes span more
    // than one block, so the associated data ends in a partly filled one.
    const uint8_t aad[22] = {1, 2, 3};
    std::vector<uint8_t> a(36), b;
    for (size_t i = 0; i < a.size(); i++)
        a[i] = uint8_t(i * 13);
    b = a;
    // No pieces means a single update with all 36 bytes.
    auto ma = ccm_seal_pieces(key, nonce, aad, sizeof(aad), 16, a, {});
    // The first two pieces complete one block between them, and the third holds a full block and 4
    // bytes more.
    auto mb = ccm_seal_pieces(key, nonce, aad, sizeof(aad), 16, b, {1, 15, 20});
    EXPECT_EQ(hex(a), hex(b));
    EXPECT_EQ(hex(ma), hex(mb));
}

// What the format cannot carry is refused before anything is written; the
// largest lengths that fit are taken.
TEST(AesCcm, Bounds)
{
    aes_key key = expand(unhex(KEY_C0));
    // The buffers cover the largest accepted row: a 13-byte nonce, a 16-byte tag and 0x10000 bytes
    // of data.
    std::vector<uint8_t> nonce(13, 0x42), aad(0x10000, 0x17), data(0x10001, 0x99), mic(16, 0xee);
    // CCM has 15 - nonce_len bytes for the payload length. A 13-byte nonce leaves two, so 0xffff
    // fits and 0x10000 does not; a 12-byte nonce leaves three and the same 0x10000 is taken.
    // Nonces may have 7 to 13 bytes, tags an even length from 4 to 16.
    struct {
        size_t nonce_len, aad_len, mic_len, len;
        bool ok;
    } cases[] = {
        {13, 0, 8, 0, true},
        {13, AES_CCM_MAX_AAD - 1, 8, 16, true},
        {13, AES_CCM_MAX_AAD, 8, 16, false}, // needs the six-byte length form
        {13, 0x10000, 8, 16, false},
        {13, 0, 8, 0xffff, true}, // two length bytes
        {13, 0, 8, 0x10000, false},
        {12, 0, 8, 0x10000, true},
        {7, 0, 16, 16, true},
        {6, 0, 8, 16, false},
        {14, 0, 8, 16, false},
        {13, 0, 4, 16, true},
        {13, 0, 2, 16, false},
        {13, 0, 5, 16, false},
        {13, 0, 18, 16, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "nonce " << c.nonce_len << " aad " << c.aad_len
                                        << " mic " << c.mic_len << " len " << c.len);
        // Each row starts from untouched copies, so data and mic remain the reference for what was
        // written.
        std::vector<uint8_t> d(data.begin(), data.begin() + c.len), m(mic);
        errno = 0;
        int r = aes_ops_table.ccm_encrypt(&key, nonce.data(), c.nonce_len, aad.data(), c.aad_len,
                                          m.data(), c.mic_len, d.data(), d.size());
        if (c.ok) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(aes_ops_table.ccm_decrypt(&key, nonce.data(), c.nonce_len, aad.data(),
                                                c.aad_len, m.data(), c.mic_len, d.data(), d.size()),
                      0);
            // Holds only after the decryption just above has undone the encryption.
            EXPECT_TRUE(std::equal(d.begin(), d.end(), data.begin()));
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_TRUE(std::equal(d.begin(), d.end(), data.begin())) << "refused but written";
            // The 0xee filling of the tag buffer must survive a refusal.
            EXPECT_EQ(hex(m), hex(mic));
            // Reset so that the decryption has to set EINVAL itself instead of inheriting it from
            // the encryption.
            errno = 0;
            EXPECT_EQ(aes_ops_table.ccm_decrypt(&key, nonce.data(), c.nonce_len, aad.data(),
                                                c.aad_len, m.data(), c.mic_len, d.data(), d.size()),
                      -1);
            EXPECT_EQ(errno, EINVAL);
        }
    }
}

// Replacing a slot takes effect for every operation built on it.
TEST(AesOps, SlotsAreLoadedAtTheCall)
{
    // Static, because the slot is a plain function pointer: only a lambda without captures
    // converts to one, and such a lambda can reach no ordinary local variables.
    static int calls;
    static void (*saved)(const aes_key *, const uint8_t *, uint8_t *);
    saved = aes_ops_table.encrypt;
    // Counts the call and passes it on, so the results stay correct while the count shows how
    // often the block cipher was used. saved has to be set before this assignment.
    aes_ops_table.encrypt = [](const aes_key *k, const uint8_t *in, uint8_t *out) {
        calls++;
        saved(k, in, out);
    };
    aes_key key = expand(unhex(KEY_C0));
    uint8_t nonce[13] = {}, data[32] = {}, mic[8];
    // The count starts after the key has been expanded, so it covers the encryption alone.
    calls = 0;
    aes_ccm_encrypt(&key, nonce, sizeof(nonce), nullptr, 0, mic, sizeof(mic), data, sizeof(data));
    EXPECT_EQ(calls, 1 + 1 + 2 * 2); // B0, A0, two blocks of MAC and keystream

    // Block by block through the slot, the RFC 3610 packets come out the same.
    for (const auto &v : ccm_vectors) {
        aes_key k = expand(unhex(v.key));
        auto nonce = unhex(v.nonce);
        auto packet = unhex(v.packet);
        std::vector<uint8_t> d(packet.begin() + v.aad_len, packet.end());
        // With 7-byte pieces the updates keep stopping in the middle of blocks, so leftover
        // keystream and MAC state must carry over while the slot is replaced.
        auto m = ccm_seal_pieces(k, nonce, packet.data(), v.aad_len, v.mic_len, d, {7});
        EXPECT_EQ(hex(packet.data(), v.aad_len) + hex(d) + hex(m), v.sealed);
    }
    calls = 0;
    aes_cmac_ctx c;
    aes_cmac_init(&c);
    aes_cmac_update(&key, &c, data, 32);
    // The 16-byte MAC is written over the start of data, whose contents the update has already
    // taken in.
    aes_cmac_final(&key, &c, data);
    EXPECT_EQ(calls, 3); // L, one chained block, the final block
    // The table is shared by the other tests, so the slot must be put back. The checks above are
    // EXPECTs, which do not leave the function early.
    aes_ops_table.encrypt = saved;
}

const char cmac_key[] = "2b3f4c92420bce57e3989dce43c2c7c5";
const char cmac_message[] = "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                            "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";

// RFC 4493 section 4: the first 0, 16, 40 and 64 bytes of the example message.
const struct {
    // Each message is the first len bytes of cmac_message.
    size_t len;
    const char *mac;
} cmac_vectors[] = {
    {0, "bb1d6929e95937287fa37d129b756746"},
    {16, "070a16b46b4d4144f79bdd9dd04a287c"},
    {40, "dfa66747de9ae63030ca32611497c827"},
    {64, "51f0bebf7e3b9d92fc49741779363cfe"},
};

// Unlike ccm_seal_pieces it does not shorten pieces, so they may add up to at most msg.size();
// beyond that the length of the last update would wrap.
std::string cmac(const aes_key &key, const std::vector<uint8_t> &msg, std::vector<size_t> pieces)
{
    aes_cmac_ctx c;
    aes_cmac_init(&c);
    size_t off = 0;
    for (size_t n : pieces) {
        aes_cmac_update(&key, &c, msg.data() + off, n);
        off += n;
    }
    // Feeds the rest, which is often empty. A block held back as possibly the last must not be
    // treated as an inner one because of such an update.
    aes_cmac_update(&key, &c, msg.data() + off, msg.size() - off);
    uint8_t mac[16];
    aes_cmac_final(&key, &c, mac);
    EXPECT_TRUE(all_zero(c));
    return hex(mac, 16);
}

TEST(AesCmac, Rfc4493)
{
    aes_key key = expand(unhex(cmac_key));
    auto all = unhex(cmac_message);
    for (const auto &v : cmac_vectors) {
        SCOPED_TRACE(v.len);
        std::vector<uint8_t> msg(all.begin(), all.begin() + v.len);
        EXPECT_EQ(cmac(key, msg, {}), v.mac);
        // Feeds the message byte by byte. For length 0 the list is empty and the only update has
        // no data.
        std::vector<size_t> ones(v.len, 1);
        EXPECT_EQ(cmac(key, msg, ones), v.mac);
        if (v.len >= 16) {
            // A complete block followed by nothing is still the last block (K1).
            EXPECT_EQ(cmac(key, msg, {16, 0}), v.mac);
            // Completes the first block across two updates, with an empty one on either side.
            EXPECT_EQ(cmac(key, msg, {0, 15, 1, 0}), v.mac);
        }
        if (v.len >= 40) {
            // Starts inside the first block, then crosses two block edges and stops 8 bytes into
            // the third block.
            EXPECT_EQ(cmac(key, msg, {7, 33}), v.mac);
        }
    }
}

// RFC 3394 section 4.1: 128 bits of key data with a 128-bit KEK.
TEST(AesKeyWrap, Rfc3394)
{
    auto kek = unhex("000102030405060708090a0b0c0d0e0f");
    std::vector<uint8_t> buf = unhex("00112233445566778899aabbccddeeff");
    // Two blocks of key data wrap to 24 bytes. The 25th byte is a guard, filled with 0x55 and
    // checked at the end.
    buf.resize(24 + 1, 0x55);
    // The key data lies at the start of the buffer and the wrapped result, 8 bytes longer,
    // replaces it.
    aes_key_wrap(buf.data(), 2, kek.data());
    EXPECT_EQ(hex(buf.data(), 24), "1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5");
    EXPECT_EQ(buf[24], 0x55) << "wrote past 8(n + 1)";
}

// The expanded key-encryption key is wiped before the wrap returns.
TEST(AesKeyWrap, WipesTheKeySchedule)
{
    // The hooks below are lambdas without captures, so what they record has to be static.
    static const aes_key *expanded, *cleared;
    static bool zero_after_clear;
    static auto set_key = aes_ops_table.set_key;
    static auto clear_key = aes_ops_table.clear_key;
    // Statics keep their values when the test is repeated in one process, so they are set anew for
    // each run.
    expanded = cleared = nullptr;
    zero_after_clear = false;
    aes_ops_table.set_key = [](aes_key *k, const uint8_t *b) {
        expanded = k;
        set_key(k, b);
    };
    aes_ops_table.clear_key = [](aes_key *k) {
        cleared = k;
        clear_key(k);
        // Looked at inside the hook, while the schedule surely still exists; once aes_key_wrap has
        // returned, the pointer may no longer be valid.
        zero_after_clear = all_zero(*k);
    };
    uint8_t buf[24] = {1, 2, 3}, kek[16] = {4, 5, 6};
    aes_key_wrap(buf, 2, kek);
    // Both slots are restored before the ASSERT, which would leave the function on failure and
    // keep the hooks in place for later tests.
    aes_ops_table.set_key = set_key;
    aes_ops_table.clear_key = clear_key;
    ASSERT_NE(expanded, nullptr);
    // Compares addresses only: the object cleared must be the very one that was expanded.
    EXPECT_EQ(cleared, expanded);
    EXPECT_TRUE(zero_after_clear);
}

TEST(SecureZero, WipesAndCompares)
{
    // 33 bytes is one more than a multiple of the usual word sizes, so code working in larger
    // steps still has a last single byte to handle.
    uint8_t a[33], b[33];
    memset(a, 0xa5, sizeof(a));
    secure_zero(a, sizeof(a));
    EXPECT_TRUE(all_zero(a));
    memset(b, 0, sizeof(b));
    EXPECT_EQ(ct_compare(a, b, sizeof(a)), 0);
    b[32] = 0x80;
    // The result carries the differing bits: 0x00 against 0x80 in the last byte gives 0x80. Adding
    // 0x01 in the first byte below gives 0x81, so a difference at one end does not hide the other.
    EXPECT_EQ(ct_compare(a, b, sizeof(a)), 0x80);
    b[0] = 0x01;
    EXPECT_EQ(ct_compare(a, b, sizeof(a)), 0x81);
    // A length of 0 compares equal although the first bytes differ.
    EXPECT_EQ(ct_compare(a, b, 0), 0);
}

} // namespace
