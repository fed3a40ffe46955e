/*
 * Turns the text of a signed metadata document into typed roles and checks its signatures against
 * a root. parseSigned() splits the text into the signed part, that part's canonical bytes and the
 * signatures; a role's parser then reads the signed part, and checkSignatures() counts keys over
 * the canonical bytes. Each role parser keeps a local reason that a Fields object fills on the
 * first failure, and returns either the filled struct or that reason. The role parsers see no
 * signatures and checkSignatures() looks at neither version nor expiry, so a caller has to ask for
 * each. The remaining functions convert keys, times, hex and names to and from text.
 */
#include "feed/metadata.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <sodium.h>

#include "protocol/bytes.h"
#include "protocol/sha256.h"
#include "protocol/sodium_start.h"

namespace isp::feed {
namespace {

// A whole number not below 0, however the parser or a builder typed it.
bool isCount(const Json &v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); }

// A field's reader: the value, or sets why (naming the field) and gives nothing.
class Fields {
public:
    // Keeps a reference, so the caller's string must outlive this object. It must also start
    // empty, because an empty reason is what ok() takes for no failure.
    explicit Fields(std::string &why) : why_(why) {}

    // Does nothing once a reason is set, so reads can follow one another unchecked and the first
    // failure is the one reported. The pointer points into object and is good only as long as
    // object is.
    const Json *member(const Json &object, const std::string &name, const std::string &where) {
        if (!ok()) return nullptr;
        if (!object.is_object()) return fail(where + ": not an object");
        auto it = object.find(name);
        if (it == object.end()) return fail(where + ": no \"" + name + "\"");
        return &*it;
    }
    // The sign is checked before the conversion, since a -1 read as unsigned would become a huge
    // count. A number written 1.0 is a float to the parser and is refused too.
    std::optional<std::uint64_t> count(const Json &object, const std::string &name, const std::string &where) {
        const Json *v = member(object, name, where);
        if (!v) return std::nullopt;
        if (!isCount(*v)) return failNone(where + ": \"" + name + "\" is not a whole number");
        return v->get<std::uint64_t>();
    }
    const std::string *text(const Json &object, const std::string &name, const std::string &where) {
        const Json *v = member(object, name, where);
        if (!v) return nullptr;
        if (!v->is_string()) return failText(where + ": \"" + name + "\" is not a string");
        return &v->get_ref<const std::string &>();
    }
    // A null from member() passes straight through, its reason already set.
    const Json *object(const Json &parent, const std::string &name, const std::string &where) {
        const Json *v = member(parent, name, where);
        if (v && !v->is_object()) return fail(where + ": \"" + name + "\" is not an object");
        return v;
    }
    bool ok() const { return why_.empty(); }
    // Later reasons are dropped: they are often only consequences of the first.
    void set(const std::string &why) {
        if (ok()) why_ = why;
    }

private:
    const Json *fail(const std::string &why) { return set(why), nullptr; }
    std::nullopt_t failNone(const std::string &why) { return set(why), std::nullopt; }
    const std::string *failText(const std::string &why) { return set(why), nullptr; }
    std::string &why_;
};

// The dot belongs to the prefix, so "1.0.31" is read while "1.01" and "1.1.0" are not.
bool specVersionReadable(const std::string &text) { return text == "1.0" || text.rfind("1.0.", 0) == 0; }

// Reports through f alone and may leave out partly filled, so the caller must ask f.ok() before it
// hands out on.
void readCommon(Fields &f, const Json &body, const char *type, Common &out) {
    const std::string where = std::string("\"signed\" of ") + type;
    if (const std::string *t = f.text(body, "_type", where); t && *t != type)
        f.set(where + ": \"_type\" is \"" + *t + "\"");
    if (const std::string *s = f.text(body, "spec_version", where); s && !specVersionReadable(*s))
        f.set(where + ": spec_version \"" + *s + "\" is not 1.0.x");
    // Version 0 is refused, which leaves 0 free to mean that there is no version yet, as
    // Repository uses it.
    if (auto v = f.count(body, "version", where)) {
        if (*v == 0) f.set(where + ": version 0");
        out.version = *v;
    }
    if (const std::string *e = f.text(body, "expires", where)) {
        if (auto when = parseTime(*e)) out.expires = *when;
        else f.set(where + ": \"expires\" is not YYYY-MM-DDTHH:MM:SSZ");
    }
}

// Decodes each hash and writes it out again with hex(), so both letter cases in a document end up
// as one form that can be compared as text. With required false a missing "hashes" gives an empty
// map; an empty "hashes" object passes either way, so a caller that needs an algorithm must look
// for it.
Hashes readHashes(Fields &f, const Json &object, const std::string &where, bool required) {
    Hashes out;
    if (!required && !object.contains("hashes")) return out;
    const Json *hashes = f.object(object, "hashes", where);
    if (!hashes) return out;
    for (const auto &[name, value] : hashes->items()) {
        auto bytes = value.is_string() ? fromHex(value.get<std::string>()) : std::nullopt;
        // fromHex() turns an empty string into no bytes rather than a failure, hence the second
        // test.
        if (!bytes || bytes->empty()) f.set(where + ": hash \"" + name + "\" is not hex");
        else out[name] = hex(*bytes);
    }
    return out;
}

// Only the version is required. A missing length stays nullopt, which is not the same as a length
// of 0.
MetaFile readMetaFile(Fields &f, const Json &meta, const std::string &name, const std::string &where) {
    MetaFile out;
    const Json *file = f.object(meta, name, where);
    if (!file) return out;
    const std::string here = where + " \"" + name + "\"";
    if (auto v = f.count(*file, "version", here)) out.version = *v;
    if (file->contains("length")) out.length = f.count(*file, "length", here);
    out.hashes = readHashes(f, *file, here, false);
    return out;
}

}  // namespace

Parsed<Signed> parseSigned(const std::string &text) {
    auto doc = parseJson(text);
    if (!doc) return std::string("not JSON");
    std::string why;
    Fields f(why);
    Signed out;
    const Json *body = f.object(*doc, "signed", "the document");
    const Json *sigs = f.member(*doc, "signatures", "the document");
    // Past this check both pointers are set, since Fields gives null only together with a reason.
    if (!f.ok()) return why;
    if (!sigs->is_array()) return std::string("the document: \"signatures\" is not a list");
    out.body = *body;
    // The bytes come from the parsed value and not from the text, so spacing and key order in the
    // served file do not affect a signature.
    auto canonical = canonicalJson(*body);
    if (!canonical) return std::string("\"signed\" holds a number that is not a whole number");
    out.canonical = std::move(*canonical);
    for (const Json &sig : *sigs) {
        const std::string *keyid = f.text(sig, "keyid", "a signature");
        const std::string *bytes = f.text(sig, "sig", "a signature");
        // Both strings are dereferenced next. A signature lacking either member fails the whole
        // document, unlike one whose bytes merely do not fit.
        if (!f.ok()) return why;
        auto raw = fromHex(*bytes);
        // A signature that is not Ed25519's 64 bytes counts for nothing, as
        // one of a scheme we do not know; it does not spoil the document.
        Signed::Signature s{*keyid, {}};
        if (raw && raw->size() == s.bytes.size()) {
            std::copy(raw->begin(), raw->end(), s.bytes.begin());
            out.signatures.push_back(s);
        }
    }
    return out;
}

// Reads the keys, then the four roles. Failures that would leave a null pointer to follow return
// at once; the others wait in why until the end.
Parsed<Root> parseRoot(const Json &body) {
    std::string why;
    Fields f(why);
    Root out;
    readCommon(f, body, "root", out);
    if (const Json *c = f.member(body, "consistent_snapshot", "root")) {
        if (!c->is_boolean()) f.set("root: \"consistent_snapshot\" is not true or false");
        else out.consistentSnapshot = c->get<bool>();
    }
    if (const Json *keys = f.object(body, "keys", "root")) {
        for (const auto &[id, key] : keys->items()) {
            const std::string where = "root: key " + id;
            const std::string *type = f.text(key, "keytype", where);
            const std::string *scheme = f.text(key, "scheme", where);
            const Json *val = f.object(key, "keyval", where);
            const std::string *pub = val ? f.text(*val, "public", where) : nullptr;
            if (!f.ok()) return why;
            // Keys of other types are listed but can sign nothing we check.
            if (*type != "ed25519" || *scheme != "ed25519") continue;
            auto raw = fromHex(*pub);
            if (!raw || raw->size() != 32) return where + ": \"public\" is not 64 hex digits";
            // The id covers the whole key object, so an additional member in it changes the id as
            // well. This ties each id in the document to one key.
            auto canonical = canonicalJson(key);
            if (!canonical || hex(sha256(std::span(reinterpret_cast<const std::uint8_t *>(canonical->data()),
                                                   canonical->size()))) != id)
                return where + ": the id is not the SHA-256 of the key";
            PublicKey k{};
            std::copy(raw->begin(), raw->end(), k.begin());
            out.keys[id] = k;
        }
    }
    if (const Json *roles = f.object(body, "roles", "root")) {
        // All four roles must be present; a role of another name is ignored and never reaches
        // out.roles.
        for (const char *name : {"root", "timestamp", "snapshot", "targets"}) {
            const Json *role = f.object(*roles, name, "root: roles");
            if (!role) return why;
            const std::string where = std::string("root: role ") + name;
            RoleKeys keys;
            if (auto t = f.count(*role, "threshold", where)) keys.threshold = *t;
            const Json *ids = f.member(*role, "keyids", where);
            if (!f.ok()) return why;
            // With a threshold of 0, checkSignatures() would accept a document that nobody signed,
            // as 0 >= 0 holds.
            if (keys.threshold == 0) return where + ": threshold 0";
            if (!ids->is_array()) return where + ": \"keyids\" is not a list";
            for (const Json &id : *ids) {
                if (!id.is_string()) return where + ": a key id is not a string";
                // Ids are kept as listed, even doubled or without a key in out.keys;
                // checkSignatures() is where those stop counting.
                keys.keyids.push_back(id.get<std::string>());
            }
            out.roles[name] = std::move(keys);
        }
    }
    if (!f.ok()) return why;
    return out;
}

Parsed<Timestamp> parseTimestamp(const Json &body) {
    std::string why;
    Fields f(why);
    Timestamp out;
    readCommon(f, body, "timestamp", out);
    if (const Json *meta = f.object(body, "meta", "timestamp"))
        out.snapshot = readMetaFile(f, *meta, "snapshot.json", "timestamp: meta");
    if (!f.ok()) return why;
    return out;
}

Parsed<Snapshot> parseSnapshot(const Json &body) {
    std::string why;
    Fields f(why);
    Snapshot out;
    readCommon(f, body, "snapshot", out);
    if (const Json *meta = f.object(body, "meta", "snapshot")) {
        for (const auto &[name, file] : meta->items()) out.meta[name] = readMetaFile(f, *meta, name, "snapshot: meta");
        // Callers rely on this entry and fetch it with at(), which throws when it is missing.
        if (!out.meta.count("targets.json")) f.set("snapshot: meta: no \"targets.json\"");
    }
    if (!f.ok()) return why;
    return out;
}

Parsed<Targets> parseTargets(const Json &body) {
    std::string why;
    Fields f(why);
    Targets out;
    readCommon(f, body, "targets", out);
    if (const Json *targets = f.object(body, "targets", "targets")) {
        for (const auto &[name, info] : targets->items()) {
            const std::string where = "targets: \"" + name + "\"";
            Target t;
            t.name = name;
            if (auto length = f.count(info, "length", where)) t.length = *length;
            t.hashes = readHashes(f, info, where, true);
            if (f.ok() && !t.hashes.count("sha256")) f.set(where + ": no sha256 among its hashes");
            // A missing or ill-typed "custom", board or version leaves the optional unset instead
            // of failing the document, and firmwareByBoard() then passes the target over.
            if (const auto custom = info.find("custom"); f.ok() && custom != info.end() && custom->is_object()) {
                auto board = custom->find("board");
                auto version = custom->find("version");
                // The bound must come before the cast: 65536 would wrap to 0, which offerFor()
                // takes for any board.
                if (board != custom->end() && isCount(*board) && board->get<std::uint64_t>() <= 0xFFFF)
                    t.board = static_cast<std::uint16_t>(board->get<std::uint64_t>());
                if (version != custom->end() && version->is_string())
                    t.version = parseVersion(version->get<std::string>());
            }
            out.targets.push_back(std::move(t));
        }
    }
    if (!f.ok()) return why;
    return out;
}

std::optional<std::string> checkSignatures(const Signed &doc, const Root &root, const std::string &role) {
    auto r = root.roles.find(role);
    if (r == root.roles.end()) return "root names no " + role + " role";
    const RoleKeys &keys = r->second;
    std::set<std::string> roleIds(keys.keyids.begin(), keys.keyids.end());
    // Holds keys and not ids, so one public key listed under two ids still counts once.
    std::set<PublicKey> counted;
    const auto *message = reinterpret_cast<const std::uint8_t *>(doc.canonical.data());
    // Must run before libsodium is used to verify.
    startSodium();
    for (const auto &sig : doc.signatures) {
        if (!roleIds.count(sig.keyid)) continue;
        auto key = root.keys.find(sig.keyid);
        // Passes over an id whose key was not kept by parseRoot(), and spares a second
        // verification of a key that already counted.
        if (key == root.keys.end() || counted.count(key->second)) continue;
        if (crypto_sign_verify_detached(sig.bytes.data(), message, doc.canonical.size(), key->second.data()) == 0)
            counted.insert(key->second);
    }
    // With a threshold of 2 and valid signatures by A, A again and a key of another role, counted
    // holds one key and the answer is "signed by 1 of the 2 ...".
    if (counted.size() >= keys.threshold) return std::nullopt;
    return "signed by " + std::to_string(counted.size()) + " of the " + std::to_string(keys.threshold) + " " + role +
           " keys it needs";
}

// The key's id is a hash over exactly these members, so a change here changes the id of every key,
// and roots already written would no longer list the ids keyId() gives.
Json keyObject(const PublicKey &key) {
    return Json{{"keytype", "ed25519"}, {"scheme", "ed25519"}, {"keyval", {{"public", hex(key)}}}};
}

// The result is dereferenced unchecked because a key object holds strings only, and
// canonicalJson() is refused over numbers.
std::string keyId(const PublicKey &key) {
    const std::string canonical = *canonicalJson(keyObject(key));
    return hex(sha256(std::span(reinterpret_cast<const std::uint8_t *>(canonical.data()), canonical.size())));
}

std::string timeText(std::time_t when) {
    std::tm tm{};
    gmtime_r(&when, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::optional<std::time_t> parseTime(const std::string &text) {
    std::tm tm{};
    char z = 0;
    int used = 0;
    // %n adds nothing to sscanf's count of 7 and is stored only once all the fields matched; used
    // == 20 then shows that the whole text was consumed.
    if (text.size() != 20 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &z, &used) != 7 ||
        z != 'Z' || used != 20)
        return std::nullopt;
    // std::tm counts years from 1900 and months from 0, so 2027-01 becomes 127 and 0.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    std::time_t when = timegm(&tm);
    // timegm() carries excess days over, turning 2027-02-30 into 2027-03-02. Writing the time back
    // and comparing catches that, and also fields with a sign or space that sscanf lets through.
    if (when == -1 || timeText(when) != text) return std::nullopt;  // 2027-02-30 and the like
    return when;
}

// Takes both letter cases; "1F" gives 1 * 16 + 15 = 31. An odd length or another character gives
// nullopt, while empty text gives an empty vector, so callers that need bytes check the size.
std::optional<std::vector<std::uint8_t>> fromHex(const std::string &text) {
    if (text.size() % 2) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::string hashedName(const std::string &name, const std::string &hash) {
    const auto slash = name.rfind('/');
    if (slash == std::string::npos) return hash + "." + name;
    return name.substr(0, slash + 1) + hash + "." + name.substr(slash + 1);
}

}  // namespace isp::feed
