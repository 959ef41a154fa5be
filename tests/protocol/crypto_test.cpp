/*
 * Checks the crypto wrappers against published test vectors and against one another: hashing and
 * key derivation first, then authenticated encryption, Ed25519 signatures, and finally the scalar
 * and point arithmetic on that same curve. Inputs are fixed, so a failure repeats exactly. Small
 * builders supply the vectors, scalars and points that several tests share. Tests that look inside
 * a returned value first assert that it is present. Table-driven tests set a trace, so a failing
 * check names its row.
 */
#include "protocol/crypto.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "support/hex.hpp"

namespace kestrum::protocol::crypto {
namespace {

using testing::array_from_hex;
using testing::from_hex;

// The view borrows the characters instead of copying them, so it is valid only while they live.
// The callers here pass string literals or views of them, which last for the whole run.
ByteView text(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Crypto, InitialisesOnce) {
    EXPECT_TRUE(ensure_initialized());
    // A repeated call must also report success, so that callers need not know whether somebody
    // initialised the library earlier.
    EXPECT_TRUE(ensure_initialized());
}

TEST(Crypto, DigestsOverSeveralPartsEqualTheDigestOfTheirConcatenation) {
    EXPECT_EQ(
        sha256(text("abc")),
        array_from_hex<32>("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // The empty part in the middle must contribute nothing: "a", "" and "bc" hash to the same
    // digest as "abc", with no separators or lengths mixed in.
    EXPECT_EQ(sha256({text("a"), text(""), text("bc")}), sha256(text("abc")));
    EXPECT_EQ(
        sha512(text("abc")),
        array_from_hex<64>("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                           "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"));
    EXPECT_EQ(sha512({text("ab"), text("c")}), sha512(text("abc")));
}

TEST(Crypto, HkdfMatchesRfc5869) {
    struct Case {
        const char* name;
        // All three share one type, so the compiler cannot notice a row that lists them in the
        // wrong order.
        Bytes ikm, salt, info;
        std::string_view prk, okm;
    };
    const Case cases[] = {
        {"test case 1", Bytes(22, 0x0b), from_hex("000102030405060708090a0b0c"),
         from_hex("f0f1f2f3f4f5f6f7f8f9"),
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"test case 3, empty salt and info",
         Bytes(22, 0x0b),
         {},
         {},
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The salt is the first argument and the key material the second, the reverse of the order
        // in which the rows list them.
        Sha256Digest prk = hkdf_extract(c.salt, c.ikm);
        EXPECT_EQ(prk, array_from_hex<32>(c.prk));
        // 42 bytes take one full 32-byte block and 10 bytes of a second, so this covers both the
        // chaining between blocks and the cut at the end.
        EXPECT_EQ(hkdf_expand(prk, c.info, 42), from_hex(c.okm));
    }
}

TEST(Crypto, HkdfExpandLengths) {
    const Sha256Digest prk = hkdf_extract({}, text("secret"));
    // HKDF numbers its blocks with a single byte starting at 1, so 255 blocks of 32 bytes, 8160 in
    // all, is the most it can produce.
    auto longest = hkdf_expand(prk, text("info"), 255 * 32);
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->size(), 255u * 32u);
    // A shorter output is a prefix of a longer one.
    EXPECT_EQ(hkdf_expand(prk, text("info"), 33), Bytes(longest->begin(), longest->begin() + 33));
    // Asking for nothing is a success with an empty result. A refusal holds no value and would not
    // equal Bytes{}.
    EXPECT_EQ(hkdf_expand(prk, text("info"), 0), Bytes{});
    // One byte more would need block number 256, which the one-byte counter cannot express.
    EXPECT_FALSE(hkdf_expand(prk, text("info"), 255 * 32 + 1));
    // The info string separates keys: one pseudorandom key with two different labels must yield
    // two different outputs.
    EXPECT_NE(hkdf_expand_array<32>(prk, text("a")), hkdf_expand_array<32>(prk, text("b")));
}

// The sealed field holds the ciphertext with the tag appended: 114 bytes of ciphertext followed by
// 16 of tag, 130 in all.
struct AeadVector {
    AeadKey key;
    AeadNonce nonce;
    Bytes aad;
    std::string_view plaintext;
    Bytes sealed;
};

AeadVector rfc8439_vector() {
    AeadKey key;
    for (std::size_t i = 0; i < key.size(); ++i) {
        // For the 32-byte key this counts from 0x80 to 0x9f, so the sum stays within a byte.
        key[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    return {
        key,
        array_from_hex<12>("070000004041424344454647"),
        from_hex("50515253c0c1c2c3c4c5c6c7"),
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
        "future, sunscreen would be it.",
        from_hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
                 "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
                 "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
                 "3ff4def08e4b7a9de576d26586cec64b6116"
                 "1ae10b594f09e26a7e902ecbd0600691"),
    };
}

TEST(Crypto, AeadMatchesRfc8439) {
    const AeadVector v = rfc8439_vector();
    // Sealing depends on nothing but these four inputs, so the whole output, tag included, can be
    // compared byte for byte.
    EXPECT_EQ(aead_seal(v.key, v.nonce, text(v.plaintext), v.aad), v.sealed);
    auto opened = aead_open(v.key, v.nonce, v.sealed, v.aad);
    ASSERT_TRUE(opened);
    // The two calls to text make separate views of the same characters, so the iterators still
    // form one valid range.
    EXPECT_EQ(*opened, Bytes(text(v.plaintext).begin(), text(v.plaintext).end()));
}

TEST(Crypto, AeadRefusesAnythingAltered) {
    const AeadVector v = rfc8439_vector();
    struct Case {
        const char* name;
        AeadKey key;
        AeadNonce nonce;
        Bytes aad;
        Bytes sealed;
    };
    // The value is taken as a copy, so the good vector stays intact for the other rows. The
    // generic parameter lets one helper serve keys, nonces and byte vectors.
    auto flipped = [](auto value, std::size_t at) {
        value[at] ^= 0x01;
        return value;
    };
    // A row departs from the good vector in a single input, so a wrongly accepted row points at
    // what was not authenticated. The last two rows are shorter than the 16-byte tag and leave no
    // room for any ciphertext.
    const Case cases[] = {
        {"ciphertext byte", v.key, v.nonce, v.aad, flipped(v.sealed, 0)},
        {"tag byte", v.key, v.nonce, v.aad, flipped(v.sealed, v.sealed.size() - 1)},
        {"nonce", v.key, flipped(v.nonce, 11), v.aad, v.sealed},
        {"key", flipped(v.key, 0), v.nonce, v.aad, v.sealed},
        {"associated data", v.key, v.nonce, flipped(v.aad, 3), v.sealed},
        {"associated data missing", v.key, v.nonce, {}, v.sealed},
        {"truncated", v.key, v.nonce, v.aad, Bytes(v.sealed.begin(), v.sealed.end() - 1)},
        {"shorter than a tag", v.key, v.nonce, v.aad, Bytes(15, 0)},
        {"empty", v.key, v.nonce, v.aad, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(aead_open(c.key, c.nonce, c.sealed, c.aad));
    }
}

TEST(Crypto, AeadOfAnEmptyMessageIsJustTheTag) {
    const AeadKey key{};
    const AeadNonce nonce{};
    auto sealed = aead_seal(key, nonce, {});
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), kAeadTagSize);
    // Opening must yield a present but empty message, which callers have to tell apart from a
    // refusal.
    EXPECT_EQ(aead_open(key, nonce, *sealed), Bytes{});
}

// RFC 8032 section 7.1, tests 1 to 3.
struct SignatureVector {
    std::string_view seed, public_key, message, signature;
};
constexpr SignatureVector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
     "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
     "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
     "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Crypto, Ed25519MatchesRfc8032) {
    for (const SignatureVector& v : kRfc8032) {
        SCOPED_TRACE(v.public_key);
        Ed25519KeyPair pair = ed25519_keypair_from_seed(array_from_hex<32>(v.seed));
        EXPECT_EQ(pair.public_key, array_from_hex<32>(v.public_key));
        const Bytes message = from_hex(v.message);
        // Ed25519 derives its per-signature nonce from the key and the message, so signing is
        // deterministic and the result can be compared with the published bytes.
        const Ed25519Signature signature = ed25519_sign(pair.secret_key, message);
        EXPECT_EQ(signature, array_from_hex<64>(v.signature));
        EXPECT_TRUE(ed25519_verify(pair.public_key, message, signature));
    }
}

// The group order l = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::string_view kOrderLittleEndian =
    "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

// Scalars are little-endian, so a small value sits in byte 0 and the rest stays zero. The same
// bytes also serve as a point encoding whose y coordinate is that value.
Scalar small_scalar(std::uint8_t value) {
    Scalar s{};
    s[0] = value;
    return s;
}

// The base point has y = 4/5, which encodes in little-endian form as 0x58 followed by thirty-one
// bytes of 0x66. The top bit of the last byte is clear, selecting the even x.
Point base_point() {
    Point b;
    b.fill(0x66);
    b[0] = 0x58;
    return b;
}

TEST(Crypto, ScalarReduction) {
    // The reduction takes 64 bytes, so the 32-byte order is copied to the low end and the upper
    // half stays zero.
    std::array<std::uint8_t, 64> order{};
    const Bytes l = from_hex(kOrderLittleEndian);
    std::copy(l.begin(), l.end(), order.begin());
    EXPECT_EQ(scalar_reduce(order), Scalar{});
    // The lowest byte goes from 0xed to 0xee without a carry, so the buffer now holds l + 1.
    order[0] += 1;
    EXPECT_EQ(scalar_reduce(order), small_scalar(1));

    // 3l + 5 as 48 big-endian bytes.
    EXPECT_EQ(scalar_reduce_big_endian(array_from_hex<48>(
                  "00000000000000000000000000000000300000000000000000000000000000003e9ced9be8e6d68"
                  "30837294f16e17bcc")),
              small_scalar(5));
    // This is 2^384 - 1, the largest 48-byte input. It reads the same in both byte orders, so the
    // case before it is the one that checks the order.
    std::array<std::uint8_t, 48> all_ones;
    all_ones.fill(0xFF);
    EXPECT_EQ(
        scalar_reduce_big_endian(all_ones),
        array_from_hex<32>("70622aa02921823995dd4f5e437f4ab631c1a2305aced97e9a3286d015621002"));
}

TEST(Crypto, PointArithmetic) {
    const Point b = base_point();
    EXPECT_EQ(scalarmult_base(small_scalar(1)), b);
    auto two_b = scalarmult_base(small_scalar(2));
    auto three_b = scalarmult_base(small_scalar(3));
    ASSERT_TRUE(two_b && three_b);
    EXPECT_EQ(point_add(b, b), two_b);
    EXPECT_EQ(point_add(*two_b, b), three_b);
    EXPECT_EQ(point_sub(*three_b, b), two_b);
    EXPECT_EQ(scalarmult(small_scalar(3), b), three_b);
    // 2 times 3B must equal 6B, which ties multiplication of a given point to the separate
    // base-point function.
    EXPECT_EQ(scalarmult(small_scalar(2), *three_b), scalarmult_base(small_scalar(6)));
}

TEST(Crypto, PointValidity) {
    // y = 2 has no x on the curve; y = 3 has one; (0, -1) is the point of order 2.
    const Point off_curve = small_scalar(2);
    const Point on_curve = small_scalar(3);
    Point order_two;
    // This is p - 1 = 2^255 - 20 in little-endian form, which stands for y = -1: 0xec, then 0xff
    // bytes, then 0x7f.
    order_two.fill(0xFF);
    order_two[0] = 0xEC;
    order_two[31] = 0x7F;
    // The sum lies on the curve but outside the prime-order subgroup, because the order-two part
    // remains. Addition accepts such operands, since it asks only for points on the curve.
    auto b_plus_torsion = point_add(base_point(), order_two);
    ASSERT_TRUE(b_plus_torsion);

    struct Case {
        const char* name;
        Point point;
        bool on_curve;
        bool in_main_subgroup;
    };
    const Case cases[] = {
        {"base point", base_point(), true, true},
        {"not on the curve", off_curve, false, false},
        {"on the curve, mixed order", on_curve, true, false},
        {"point of order two", order_two, true, false},
        {"base point plus torsion", *b_plus_torsion, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(point_on_curve(c.point), c.on_curve);
        EXPECT_EQ(point_in_main_subgroup(c.point), c.in_main_subgroup);
    }
    EXPECT_FALSE(point_add(off_curve, base_point()));
    EXPECT_FALSE(point_sub(base_point(), off_curve));
    EXPECT_FALSE(scalarmult(small_scalar(2), off_curve));
    // Multiplication is stricter than addition: this point is on the curve, yet it is refused for
    // lying outside the main subgroup.
    EXPECT_FALSE(scalarmult(small_scalar(2), *b_plus_torsion));
}

TEST(Crypto, ScalarMultiplicationByZeroFails) {
    // Zero times a point is the identity, and both multiplications report that as a failure
    // instead of returning its encoding.
    EXPECT_FALSE(scalarmult_base(Scalar{}));
    EXPECT_FALSE(scalarmult(Scalar{}, base_point()));
    // l itself reduces to zero: [l]B is the identity, which is refused too.
    EXPECT_FALSE(scalarmult_base(array_from_hex<32>(kOrderLittleEndian)));
}

}  // namespace
}  // namespace kestrum::protocol::crypto
