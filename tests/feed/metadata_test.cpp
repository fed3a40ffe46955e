// A feed's documents: their canonical form (what signatures cover, so one
// byte off and no other TUF tool agrees), and signatures counted by role
// and threshold.
#include <gtest/gtest.h>

#include "feed/metadata.h"
#include "feed/publish.h"

namespace {

using isp::feed::Json;
using Key = isp::ed25519::SecretKey;

// Signatures are made over canonical text, so the comparison is byte for byte: no spaces, and keys
// in order at every level, as in "B" (0x42) before "a" (0x61) before "b" (0x62). The last case is
// the largest 64-bit unsigned number, which would lose digits if it passed through a double.
TEST(FeedCanonicalJson, WritesTheFormSignaturesCover) {
    const struct {
        const char *parsed;
        const char *canonical;
    } cases[] = {
        {R"({ "b" : 1, "a" : [true, false, null], "B": -2 })", R"({"B":-2,"a":[true,false,null],"b":1})"},
        {R"({"z": {"y": {}, "x": []}})", R"({"z":{"x":[],"y":{}}})"},
        // Only '"' and '\' escaped; other characters as their UTF-8 bytes.
        {R"(["q\"b\\s\/\n\u00e9"])", "[\"q\\\"b\\\\s/\n\xc3\xa9\"]"},
        // Keys by code point: "Z" < "a" < "é".
        {R"({"\u00e9": 1, "a": 2, "Z": 3})", "{\"Z\":3,\"a\":2,\"\xc3\xa9\":1}"},
        {"18446744073709551615", "18446744073709551615"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.parsed);
        auto parsed = isp::feed::parseJson(c.parsed);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(isp::feed::canonicalJson(*parsed), c.canonical);
    }
    // 1.5 is good JSON but has no canonical form, so it parses and is refused afterwards. The
    // unfinished object on the next line already fails to parse.
    EXPECT_EQ(isp::feed::canonicalJson(*isp::feed::parseJson(R"({"a": 1.5})")), std::nullopt);
    EXPECT_EQ(isp::feed::parseJson("{\"a\": 1,"), std::nullopt);
}

TEST(FeedKeys, IdIsTheHashOfTheKeysCanonicalObject) {
    // A fixed key, its object's canonical text hashed by hand elsewhere
    // (sha256sum over the bytes below).
    isp::mtp::PublicKey key{};
    // Bytes 0 to 31, which read as 00 to 1f in the hex of the expected text.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(
        *isp::feed::canonicalJson(isp::feed::keyObject(key)),
        R"({"keytype":"ed25519","keyval":{"public":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},"scheme":"ed25519"})");
    EXPECT_EQ(isp::feed::keyId(key), "b5b3929e2eb1cd5fb401e8d8dd00a903bfac256d06eae9cc38a51d344e14583f");
}

// Each case signs the same targets body with other keys and asks whether the role's threshold of 2
// is reached.
TEST(FeedSignatures, CountDistinctKeysOfTheRoleOnly) {
    const Key a = Key::generate(), b = Key::generate(), other = Key::generate();
    // Targets has keys a and b and needs both. The key called other is a good key of the root, but
    // for other roles only, so its signature must add nothing here.
    const Json rootBody = isp::feed::rootBody(1, std::time(nullptr) + 3600,
                                              {{"root", {{other.publicKey()}, 1}},
                                               {"timestamp", {{other.publicKey()}, 1}},
                                               {"snapshot", {{other.publicKey()}, 1}},
                                               {"targets", {{a.publicKey(), b.publicKey()}, 2}}});
    const auto root = std::get<isp::feed::Root>(isp::feed::parseRoot(rootBody));
    const Json body = isp::feed::targetsBody(1, std::time(nullptr) + 3600, {});
    const struct {
        const char *name;
        std::vector<const Key *> by;
        bool trusted;
    } cases[] = {
        {"both keys", {&a, &b}, true},
        {"one key", {&a}, false},
        {"one key twice", {&a, &a}, false},
        {"one key and another role's", {&a, &other}, false},
        {"both and another role's", {&other, &b, &a}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Goes through text and back, so what is checked is a document as it would be read from a
        // feed.
        auto doc = std::get<isp::feed::Signed>(
            isp::feed::parseSigned(isp::feed::documentText(isp::feed::signDocument(body, c.by))));
        // checkSignatures() returns a value when it refuses, so an empty result means trusted.
        EXPECT_EQ(!isp::feed::checkSignatures(doc, root, "targets"), c.trusted);
    }
    // A signature over other bytes counts for nothing, though its key is right.
    Json forged = isp::feed::signDocument(body, {&a, &b});
    // The version goes from 1 to 2 after signing. Both signatures stay in place under the right
    // key ids, so counting them without verifying would still reach 2.
    forged["signed"]["version"] = 2;
    auto doc = std::get<isp::feed::Signed>(isp::feed::parseSigned(isp::feed::documentText(forged)));
    EXPECT_TRUE(isp::feed::checkSignatures(doc, root, "targets"));
}

// Each case changes one field of a document that is otherwise good, so the refusal can only come
// from that field.
TEST(FeedMetadata, RefusesWhatIsNotADocumentOfItsRole) {
    const std::time_t later = std::time(nullptr) + 3600;
    Json good = isp::feed::timestampBody(1, later, Json{{"version", 1}});
    // Shows that the unchanged document is accepted; without this, a case could pass because of
    // some other mistake in it.
    ASSERT_TRUE(std::holds_alternative<isp::feed::Timestamp>(isp::feed::parseTimestamp(good)));
    // The pointer names the field to replace and the reason is a part of the message expected. 30
    // February has the right shape but is no date, so checking the pattern alone would let it
    // through.
    const struct {
        const char *name;
        const char *pointer;
        Json value;
        const char *reason;
    } cases[] = {
        {"another role", "/_type", "snapshot", "\"_type\" is \"snapshot\""},
        {"another form", "/spec_version", "2.0.0", "not 1.0.x"},
        {"version 0", "/version", 0, "version 0"},
        {"a negative version", "/version", -1, "not a whole number"},
        {"an expiry with a zone", "/expires", "2030-01-01T00:00:00+01:00", "YYYY-MM-DDTHH:MM:SSZ"},
        {"a day that is not", "/expires", "2030-02-30T00:00:00Z", "YYYY-MM-DDTHH:MM:SSZ"},
        {"no snapshot named", "/meta", Json::object(), "no \"snapshot.json\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Json bad = good;
        // Replaces the field in a copy, so that no case carries over the change of the one before.
        bad[Json::json_pointer(c.pointer)] = c.value;
        auto parsed = isp::feed::parseTimestamp(bad);
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
        EXPECT_NE(std::get<std::string>(parsed).find(c.reason), std::string::npos) << std::get<std::string>(parsed);
    }
}

}  // namespace
