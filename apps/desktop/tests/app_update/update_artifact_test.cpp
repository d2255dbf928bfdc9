/*
 * Tests how a Linux update package is chosen and checked: signature decoding, streamed
 * verification, package manager detection and validation of the manifest's artifact entry. Keys
 * and signatures are made on the spot by `MinisignKey`, and a temporary directory plays the system
 * root, so the host's own package manager has no say. Most tests walk a table of inputs with the
 * exact sentence expected. Several inputs are wrong in two ways at once, which pins the order of
 * the checks as well as their wording.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <quenfold/common/crypto.hpp>

#include "update_artifact.hpp"
#include "update_fixtures.hpp"

namespace qa = quenfold::app_update;
namespace qt = quenfold::testing;
using qa::test::MinisignKey;

namespace {

// Verifies the whole file through the streaming check, fed in uneven chunks.
qa::Result<void> stream_verify(const std::string& public_key, const std::string& signature,
                               const std::string& content) {
    // The signature is the one field decoding is given here; the URL, hash and format stay at
    // their defaults.
    qa::UpdateArtifact artifact;
    artifact.signature = signature;
    auto decoded = qa::decode_update_signature(public_key, artifact);
    if (!decoded) {
        // The prefix records the stage that refused. "decode: " and "begin: " come before any
        // content is read, while a failure from `finish` is passed on bare, so the expected
        // strings below also fix when a signature is turned down.
        return tl::unexpected("decode: " + decoded.error());
    }
    auto verifier = qa::StreamVerifier::begin(*decoded);
    if (!verifier) {
        return tl::unexpected("begin: " + verifier.error());
    }
    // `substr` shortens the last piece: 200,000 bytes make 28,571 chunks of 7 and one of 3.
    for (std::size_t at = 0; at < content.size(); at += 7) {
        verifier->update(std::string_view(content).substr(at, 7));
    }
    return verifier->finish();
}

std::string with_trusted_comment(const std::string& signature_b64, const std::string& comment) {
    std::string text = *quenfold::common::base64_decode(signature_b64);
    // The search includes the newline before the line, so that the "untrusted comment: " line
    // cannot match; adding 1 then steps over that newline. Both signatures in the text stay as
    // they were, so the new comment no longer agrees with the one that covers it.
    const auto start = text.find("\ntrusted comment: ") + 1;
    const auto end = text.find('\n', start);
    text.replace(start, end - start, "trusted comment: " + comment);
    return quenfold::common::base64_encode(text);
}

} // namespace

TEST(UpdateSignature, MinisignSignaturesVerifyOnlyForTheRightKeyBytesAndComment) {
    const MinisignKey key;
    const MinisignKey other;
    const qt::TempDir dir;
    std::string content(200'000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        // Gives a pattern that repeats every 251 bytes, with values from 0 to 250, so neighbouring
        // 7-byte chunks differ and a lost or swapped chunk would change the result.
        content[i] = static_cast<char>(i * 31 % 251);
    }
    const auto file = dir.write_file("pkg.deb", content);
    const std::string good = key.sign(file);
    const std::string pub = key.public_key_base64();
    ASSERT_EQ(pub.size(), 152u);

    EXPECT_TRUE(stream_verify(pub, good, content));

    std::string changed = content;
    // Flips a single bit far into the content, so the refusal can come no earlier than `finish`.
    changed[123'456] ^= 0x01;
    EXPECT_EQ(stream_verify(pub, good, changed).error(), "The signature verification failed");
    // Content and key are the right ones here, so the changed comment alone has to cause the
    // failure.
    EXPECT_EQ(
        stream_verify(pub, with_trusted_comment(good, "timestamp:2 file:pkg"), content).error(),
        "The signature verification failed");
    // A foreign key is noticed from its id at `begin`, before any content is fed in.
    EXPECT_EQ(stream_verify(pub, other.sign(file), content).error(),
              "begin: The signature was created with a different key than the one provided");
    // The second argument of `sign` asks for the legacy form, which is refused even though the key
    // is right.
    EXPECT_EQ(stream_verify(pub, key.sign(file, true), content).error(),
              "begin: " + std::string(qa::k_legacy_mode));
    // The key id is tested before the legacy form.
    EXPECT_EQ(stream_verify(pub, other.sign(file, true), content).error(),
              "begin: The signature was created with a different key than the one provided");
}

TEST(UpdateSignature, Utf8Texts) {
    // An empty expectation means valid text. The byte count covers the part that was well formed
    // so far: E2 82 followed by "x" counts 2, while ED A0 counts 1, because ED may not be followed
    // by A0 (that would encode a surrogate). F0 9F 98 breaks no rule but ends one byte early, so
    // it is "incomplete" and has no count.
    const std::pair<std::string, std::string> utf8[] = {
        {"plain", ""},
        {"caf\xc3\xa9", ""},
        {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"a\xe2\x82"
         "x",
         "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ok\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 2"},
    };
    for (const auto& [input, expected] : utf8) {
        EXPECT_EQ(qa::utf8_error(input).value_or(""), expected) << input;
    }
}

TEST(UpdateSignature, DecodingSentencesInOrder) {
    const MinisignKey key;
    const qt::TempDir dir;
    const auto file = dir.write_file("pkg", "x");
    const std::string pub = key.public_key_base64();
    const std::string sig = key.sign(file);
    using quenfold::common::base64_encode;

    struct Case {
        std::string key;
        std::optional<std::string> signature;
        std::string expected;
    };
    // The first row has both a bad key and no signature, and the key's sentence wins, so the key
    // is decoded first. In each half the order is base64, then UTF-8, then the minisign layout.
    // The symbol numbers are character codes: '%' is 37 at offset 0, and the space in "not
    // base64!" is 32 at offset 3.
    const Case cases[] = {
        {"%%%%", std::nullopt,
         "Could not decode the update public key: Invalid symbol 37, offset 0."},
        {base64_encode("\xff"), sig,
         "The update public key is invalid: invalid utf-8 sequence of 1 bytes from index 0"},
        {base64_encode("untrusted comment: x\n"), sig,
         "The update public key is invalid: Invalid encoding in minisign data"},
        {pub, std::nullopt, "The Linux update signature is missing."},
        {pub, "not base64!", "Could not decode the update signature: Invalid symbol 32, offset 3."},
        {pub, base64_encode("\xc3"),
         "The update signature is invalid: incomplete utf-8 byte sequence from index 0"},
        {pub, base64_encode("untrusted comment: a\nb\nc\nd\n"),
         "The update signature is invalid: Invalid encoding in minisign data"},
    };
    for (const auto& c : cases) {
        qa::UpdateArtifact artifact;
        artifact.signature = c.signature;
        auto decoded = qa::decode_update_signature(c.key, artifact);
        ASSERT_FALSE(decoded) << c.expected;
        EXPECT_EQ(decoded.error(), c.expected);
    }

    // An unknown algorithm has its own kind.
    std::string text = key.signature_text(file);
    // The second line of a minisign signature is base64 whose first two bytes name the algorithm.
    // Overwriting one of them keeps the length and the other lines intact, so the text still
    // parses and the refusal comes from the algorithm check.
    const auto line = text.find('\n') + 1;
    const auto end = text.find('\n', line);
    std::string raw = *quenfold::common::base64_decode(text.substr(line, end - line));
    raw[0] = 'X';
    text.replace(line, end - line, base64_encode(raw));
    qa::UpdateArtifact artifact;
    artifact.signature = base64_encode(text);
    EXPECT_EQ(qa::decode_update_signature(pub, artifact).error(),
              "The update signature is invalid: This signature algorithm is not supported by this "
              "implementation");
}

TEST(UpdateArtifactChoice, PackageManagerProbeOrderAndFileKinds) {
    struct Case {
        std::vector<std::pair<std::string, std::string>>
            entries;          // path, kind: file|dir|link|dangling|noexec
        std::string expected; // relative path found, or "" for none
    };
    // Rows 1 and 2 show that the name and directory order decide: apt-get comes before dnf, and a
    // directory called apt-get is passed over for the file in bin. A link to a file counts and a
    // dangling one does not. The "noexec" row is found too, so the execute bit is not required.
    const Case cases[] = {
        {{{"usr/bin/apt-get", "file"}, {"usr/bin/dnf", "file"}}, "usr/bin/apt-get"},
        {{{"usr/bin/apt-get", "dir"}, {"bin/apt-get", "file"}}, "bin/apt-get"},
        {{{"usr/bin/zypper", "link"}}, "usr/bin/zypper"},
        {{{"usr/bin/apt-get", "dangling"}, {"bin/yum", "noexec"}}, "bin/yum"},
        {{{"usr/bin/dnf", "dir"}}, ""},
    };
    for (const auto& c : cases) {
        const qt::TempDir root;
        // Live links point at this file; "missing" is never created, which is what makes the other
        // links dangle.
        root.write_file("target", "x");
        for (const auto& [path, kind] : c.entries) {
            std::filesystem::create_directories((root.path() / path).parent_path());
            if (kind == "file") {
                root.write_file(path, "", 0755);
            } else if (kind == "noexec") {
                root.write_file(path, "", 0644);
            } else if (kind == "dir") {
                root.make_dir(path);
            } else if (kind == "link") {
                std::filesystem::create_symlink(root.path() / "target", root.path() / path);
            } else {
                std::filesystem::create_symlink(root.path() / "missing", root.path() / path);
            }
        }
        auto found = qa::detect_package_manager(root.path());
        if (c.expected.empty()) {
            EXPECT_EQ(found.error(),
                      "No supported dependency-aware Linux package manager was found.");
        } else {
            ASSERT_TRUE(found) << c.expected;
            // The path is compared as it was probed, so for a link it is the link itself and not
            // its target.
            EXPECT_EQ(found->path, root.path() / c.expected);
        }
    }
}

TEST(UpdateArtifactChoice, SelectionAndValidation) {
    const MinisignKey key;
    const qt::TempDir dir;
    const std::string pub = key.public_key_base64();
    const std::string sig = key.sign(dir.write_file("pkg", "x"));
    const std::string hex(64, 'a');
    const qa::UpdateArtifact deb{"https://example.test/q.deb", hex, "deb", sig};

    // dnf marks this root as an rpm system, so a manifest that offers just a deb has nothing for
    // it, and the sentence names the rpm key that was looked up.
    const qt::TempDir rpm_root;
    rpm_root.write_file("usr/bin/dnf", "");
    const qt::TempDir empty_root;
    const std::map<std::string, qa::UpdateArtifact> only_deb{{qa::test::artifact_key("deb"), deb}};
    EXPECT_EQ(qa::select_update_artifact(only_deb, rpm_root.path()).error(),
              "The update manifest has no package for " + qa::test::artifact_key("rpm") + ".");
    EXPECT_EQ(qa::select_update_artifact(only_deb, empty_root.path()).error(),
              "No supported dependency-aware Linux package manager was found.");
    const qt::TempDir deb_root;
    deb_root.write_file("usr/bin/apt-get", "");
    // The whole artifact is compared, so selection has to hand back the manifest entry unchanged.
    EXPECT_EQ(*qa::select_update_artifact(only_deb, deb_root.path()), deb);

    struct Case {
        qa::UpdateArtifact artifact;
        std::string expected; // "" for valid
    };
    // Each case starts from a copy of the valid artifact, so what `change` touches is the sole
    // reason for a refusal.
    auto with = [&](auto change) {
        qa::UpdateArtifact a = deb;
        change(a);
        return a;
    };
    const Case cases[] = {
        {deb, ""},
        {with([](auto& a) { a.sha256 = std::string(64, 'F'); }), ""},
        {with([](auto& a) { a.url = "not a url"; }), "The update package URL is invalid: "},
        {with([](auto& a) {
             // Two faults at once: the HTTPS sentence is expected, so the scheme is tested before
             // the hash. The capitals show that "HTTP" is still read as a scheme and not reported
             // as an invalid URL.
             a.url = "HTTP://example.test/q.deb";
             a.sha256 = "x";
         }),
         "Update packages must use HTTPS."},
        {with([](auto& a) { a.sha256 = std::string(63, 'a'); }),
         "The update package SHA-256 is invalid."},
        {with([](auto& a) { a.sha256 = std::string(65, 'a'); }),
         "The update package SHA-256 is invalid."},
        {with([](auto& a) { a.sha256 = std::string(63, 'a') + "g"; }),
         "The update package SHA-256 is invalid."},
        {with([](auto& a) { a.format = "DEB"; }), "Unsupported Linux update format: DEB."},
        {with([](auto& a) { a.signature.reset(); }), "The Linux update signature is missing."},
    };
    for (const auto& c : cases) {
        auto error = qa::validate_update_artifact(pub, c.artifact);
        if (c.expected.empty()) {
            // The validator returns an error or nothing, so an empty result means valid. `*error`
            // is evaluated just when the expectation fails, when there is a text to read.
            EXPECT_FALSE(error) << *error;
        } else {
            ASSERT_TRUE(error) << c.expected;
            // A prefix match, since the URL sentence goes on with the parser's own reason.
            EXPECT_TRUE(error->starts_with(c.expected)) << *error;
        }
    }
}
