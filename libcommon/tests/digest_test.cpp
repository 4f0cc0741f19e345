// MD5, SHA-1 and SHA-256 against the published examples, fed in every way.
#include <gtest/gtest.h>

#include <string>

#include "hexutil.h"
#include "libcommon/md5.h"
#include "libcommon/sha1.h"
#include "libcommon/sha256.h"

namespace
{

// One known answer: the digest in lowercase hex for the message repeated the given number of
// times.
struct vector {
    std::string message; // repeated `repeat` times
    unsigned repeat;
    const char *digest;
};

// Must stay above the tables that copy it, because globals in one source file are initialized from
// top to bottom. A thousand repeats make a million bytes.
const std::string million_a_chunk(1000, 'a');

// RFC 1321 appendix A.5.
const vector md5_vectors[] = {
    {"", 1, "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", 1, "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", 1, "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", 1, "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1,
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890", 8, "57edf4a22be3c955ac49da2e2107b67a"},
};

// FIPS 180-4 examples (and the long message of its predecessor's examples).
const vector sha1_vectors[] = {
    {"", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {million_a_chunk, 1000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

// The third message has 56 bytes. With the 0x80 marker and the 8-byte length it needs 65, so its
// padding spills into a second block.
const vector sha256_vectors[] = {
    {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {million_a_chunk, 1000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// Wraps one algorithm's three functions so that the same checks serve all of them. Ctx is its
// context type and N its digest length in bytes, which must match what final writes, as d has no
// spare room.
template <typename Ctx, size_t N> struct hash {
    void (*init)(Ctx *);
    void (*update)(Ctx *, const void *, size_t);
    void (*final)(Ctx *, uint8_t *);

    std::string digest_whole(const vector &v) const
    {
        // The context starts out uninitialized, so init has to set everything the digest depends
        // on.
        Ctx c;
        uint8_t d[N];
        init(&c);
        for (unsigned i = 0; i < v.repeat; i++)
            update(&c, v.message.data(), v.message.size());
        final(&c, d);
        // The wipe is checked here, while the context is still in scope and nothing has reused its
        // memory.
        EXPECT_TRUE(all_zero(c)) << "final left the context readable";
        return hex(d, N);
    }

    // The whole message (repeats included) in pieces of `step` bytes.
    std::string digest_split(const vector &v, size_t step) const
    {
        // Joining the repeats first lets pieces run across them: the 80-byte message in steps of
        // 64 is fed as 64 and 16 bytes. An empty message gets no update call at all here, whereas
        // digest_whole makes one of length 0.
        std::string all;
        for (unsigned i = 0; i < v.repeat; i++)
            all += v.message;
        Ctx c;
        uint8_t d[N];
        init(&c);
        for (size_t off = 0; off < all.size(); off += step)
            update(&c, all.data() + off, std::min(step, all.size() - off));
        final(&c, d);
        return hex(d, N);
    }

    // K is the table length, deduced from the array or given as 1 for a single vector.
    template <size_t K> void check(const vector (&table)[K]) const
    {
        for (const auto &v : table) {
            // Names the message in a failure, cut to 20 characters to keep the long one readable.
            SCOPED_TRACE(v.message.substr(0, 20) + " x" + std::to_string(v.repeat));
            EXPECT_EQ(digest_whole(v), v.digest);
            if (v.repeat > 8)
                continue; // the long message is already fed in 1000-byte pieces
            // The steps surround the 64-byte block: 63 leaves a byte free, 64 fills it exactly and
            // 65 overruns it. 55 is the longest input that still fits in one block with its
            // padding, as 55 + 1 + 8 = 64.
            for (size_t step : {1, 3, 55, 63, 64, 65})
                EXPECT_EQ(digest_split(v, step), v.digest) << "pieces of " << step;
        }
    }
};

TEST(Digest, Md5Rfc1321)
{
    hash<md5_ctx, 16>{md5_init, md5_update, md5_final}.check(md5_vectors);
}

TEST(Digest, Sha1Fips180)
{
    hash<sha1_ctx, 20>{sha1_init, sha1_update, sha1_final}.check(sha1_vectors);
}

TEST(Digest, Sha256Fips180)
{
    hash<sha256_ctx, 32>{sha256_init, sha256_update, sha256_final}.check(sha256_vectors);
}

// Messages whose padding straddles the block end (55, 56, 63, 64 bytes) are
// where a length or padding slip shows; compare the split and whole forms
// and the three digests against known values of "a" * n.
TEST(Digest, PaddingBoundaries)
{
    // At 55 bytes the padding ends the same block, at 56 it needs another, and at 64 it follows a
    // full block.
    struct {
        size_t n;
        const char *md5, *sha1, *sha256;
    } cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65", "c1c8bbdc22796e28c0e15163d20899b65621d65a",
         "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {56, "3b0c8ac703f828b04c6c197006d17218", "c2db330f6083854c99d4b5bfb6e8f29f201be699",
         "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {64, "014842d480b571495a4a0363793f7367", "0098ba824b5c16427bd7a1122a5a442a25ec644d",
         "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    for (const auto &c : cases) {
        // The digest stays null only until the first assignment below, which must come before
        // check compares it.
        vector v{std::string(c.n, 'a'), 1, nullptr};
        SCOPED_TRACE(c.n);
        v.digest = c.md5;
        // The braces copy v into a one-element table, so v.digest can be changed for the next
        // algorithm.
        hash<md5_ctx, 16>{md5_init, md5_update, md5_final}.check<1>({v});
        v.digest = c.sha1;
        hash<sha1_ctx, 20>{sha1_init, sha1_update, sha1_final}.check<1>({v});
        v.digest = c.sha256;
        hash<sha256_ctx, 32>{sha256_init, sha256_update, sha256_final}.check<1>({v});
    }
}

} // namespace
