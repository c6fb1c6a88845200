/*
 * These tests cover an identity store that keeps a rig id, fingerprint, session code, connection
 * mode and created_at in a sorvik_identity.json in two folders, a base folder and a per-user one.
 * The fixture builds both under a temporary tree but makes only the base folder, and builds a
 * fresh IdentityFiles for each call. Loading takes the first location whose file is accepted and
 * writes that identity back to both places, merging into objects already there. settle_identity
 * builds a session on top of the loaded identity and keeps its code in both files. Mode and code
 * saves change only the one key, and the atomic writer underneath is tested on its own at the end.
 */
#include "identity/identity_files.hpp"
#include "identity/startup.hpp"
#include "identity/tokens.hpp"
#include "identity_test_support.hpp"
#include "util/atomic_file.hpp"

#include <thread>

namespace bj = boost::json;
using namespace kelvora;
using namespace kelvora::identity;
using namespace identity_test;

namespace {

// RIG_A has 32 characters, the length of a newly made rig id. The two-letter fingerprints show
// that any non-blank fingerprint is accepted.
constexpr const char* RIG_A = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* FP_A = "fa";
constexpr const char* RIG_B = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr const char* FP_B = "fb";

class IdentityFilesTest : public ::testing::Test {
protected:
    fs::path base() const { return tmp.path() / "base"; }
    // The per-user folder is not created in SetUp, so tests can see whether the store makes it
    // itself.
    fs::path user() const { return tmp.path() / "home" / ".kelvora"; }
    fs::path base_file() const { return base() / "sorvik_identity.json"; }
    fs::path user_file() const { return user() / "sorvik_identity.json"; }
    void SetUp() override { fs::create_directories(base()); }
    // Each call builds a new IdentityFiles, so nothing carries over between calls except what is
    // on disk.
    IdentityFiles files() const { return IdentityFiles(DataFolders{base(), user()}); }

    TempDir tmp;
};

// Only lowercase hex of an exact length passes. Generated rig ids are checked at 32 characters and
// fingerprints at 64.
bool is_hex(const std::string& s, std::size_t n) {
    return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

// One row per situation the loader must handle; nullopt means "no file".
struct LoadCase {
    const char* name;
    std::optional<std::string> base, user;
    const char* rig;   // expected rig id; nullptr: a new one
    const char* slug;  // expected stored code
    // When true, the base file must keep its exact bytes; otherwise both files are checked as
    // rewritten.
    bool base_untouched;
};

// The rows show that the first accepted location wins, and that the rig id and code are trimmed
// with the code upper-cased. A 15-character rig id is refused while 16 non-ASCII characters pass,
// so length counts characters, not bytes. A blank fingerprint is refused. Non-object JSON is
// skipped but left on disk, while unparseable, non-UTF-8, truncated or empty files are
// overwritten. A numeric rig id reads as its decimal text.
TEST_F(IdentityFilesTest, LoadTable) {
    const std::string valid_a = R"({"rig_id": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "fingerprint": "fa"})";
    const std::string valid_b =
        R"({"rig_id": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "fingerprint": "fb", "session_slug": "AC-BBBBB"})";
    const LoadCase cases[] = {
        {"nothing anywhere", std::nullopt, std::nullopt, nullptr, "", false},
        {"first accepted wins", valid_a, valid_b, RIG_A, "", false},
        {"code trimmed and upper-cased",
         R"({"rig_id": " aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa ", "fingerprint": "fa", "session_slug": "  ac-x2y3z "})",
         std::nullopt, RIG_A, "AC-X2Y3Z", false},
        {"rig id of 15 characters", R"({"rig_id": "123456789012345", "fingerprint": "f", "connection_mode": "cloud"})",
         valid_b, RIG_B, "AC-BBBBB", false},
        {"rig id of 16 non-ASCII characters",
         R"({"rig_id": "\u011f\u011f\u011f\u011f\u011f\u011f\u011f\u011f\u011f\u011f\u011f\u011f\u011f\u011f\u011f\u011f", "fingerprint": "f"})",
         std::nullopt, "ğğğğğğğğğğğğğğğğ", "", false},
        {"blank fingerprint", R"({"rig_id": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "fingerprint": "  "})", valid_b, RIG_B,
         "AC-BBBBB", false},
        {"array is skipped and kept", R"([1, 2, 3])", valid_b, RIG_B, "AC-BBBBB", true},
        {"string value is skipped and kept", R"("text")", valid_b, RIG_B, "AC-BBBBB", true},
        {"not UTF-8", "{\"rig_id\": \"\xff\xfe\"}", valid_b, RIG_B, "AC-BBBBB", false},
        {"truncated", R"({"rig_id": "aaaaaaaaaaaaaaaa)", valid_b, RIG_B, "AC-BBBBB", false},
        {"empty file", "", valid_b, RIG_B, "AC-BBBBB", false},
        {"number rig id reads as its text", R"({"rig_id": 12345678901234567, "fingerprint": "f"})", std::nullopt,
         "12345678901234567", "", false},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from an empty tree with only the base folder, so earlier rows leave
        // nothing behind.
        fs::remove_all(tmp.path());
        fs::create_directories(base());
        if (c.base) write_text(base_file(), *c.base);
        if (c.user) write_text(user_file(), *c.user);

        // 1000.5 is the created_at stamped into a file that has none.
        StoredIdentity id = files().load_or_create_identity(1000.5);
        if (c.rig) {
            EXPECT_EQ(id.rig_id, c.rig);
        } else {
            EXPECT_TRUE(is_hex(id.rig_id, 32)) << id.rig_id;
            EXPECT_TRUE(is_hex(id.fingerprint, 64)) << id.fingerprint;
        }
        EXPECT_EQ(id.session_slug, c.slug);

        for (const fs::path& p : {base_file(), user_file()}) {
            if (c.base_untouched && p == base_file()) {
                EXPECT_EQ(read_text(p), c.base);
                continue;
            }
            bj::object o = read_json(p).as_object();
            EXPECT_EQ(o.at("rig_id"), id.rig_id.c_str()) << p;
            EXPECT_EQ(o.at("fingerprint"), id.fingerprint.c_str()) << p;
            // The code key is checked only when the expected code is non-empty; *c.slug is false
            // for "".
            if (*c.slug) {
                EXPECT_EQ(o.at("session_slug"), c.slug) << p;
            }
            EXPECT_TRUE(o.contains("created_at")) << p;
        }
    }
}

// The base file's 15-character rig id is refused, so B from the user file is accepted and written
// into the base object. The base object still keeps note, connection_mode, created_at 7 and its
// key order. The user file gets the load time, 1000.5.
TEST_F(IdentityFilesTest, WriteBackKeepsOtherKeysAndCreatedAt) {
    write_text(base_file(),
               R"({"note": "mine", "rig_id": "123456789012345", "connection_mode": "cloud", "created_at": 7})");
    write_text(user_file(), R"({"rig_id": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "fingerprint": "fb"})");
    files().load_or_create_identity(1000.5);

    bj::object b = read_json(base_file()).as_object();
    EXPECT_EQ(b.at("note"), "mine");
    EXPECT_EQ(b.at("connection_mode"), "cloud");
    EXPECT_EQ(b.at("rig_id"), RIG_B);
    EXPECT_EQ(b.at("created_at"), 7) << "an existing created_at is never changed";
    EXPECT_EQ(b.begin()->key(), "note") << "existing keys keep their place";
    EXPECT_EQ(read_json(user_file()).at("created_at"), 1000.5);
    // Written in the file form: indent 2, one member per line.
    EXPECT_EQ(read_text(user_file())->rfind("{\n  \"rig_id\": \"bbbb", 0), 0u) << *read_text(user_file());
}

// The code is derived from the first start's fingerprint, rig id and session id, and stored in
// both files. A second start gets a new session id but reuses the stored code, and created_at
// stays at 100.
TEST_F(IdentityFilesTest, SettleDerivesStoresAndKeepsAcrossStarts) {
    IdentityFiles f = files();
    SettledIdentity first = settle_identity(f, 100.0);
    EXPECT_EQ(first.identity.session_id.size(), 22u);
    EXPECT_EQ(first.identity.session_key.size(), 43u);
    EXPECT_EQ(first.session_slug,
              derive_session_slug(first.identity.rig_fingerprint, first.identity.rig_id, first.identity.session_id));
    for (const fs::path& p : {base_file(), user_file()}) {
        bj::object o = read_json(p).as_object();
        EXPECT_EQ(o.at("session_slug"), first.session_slug.c_str());
        EXPECT_EQ(o.at("created_at"), 100.0);
    }

    SettledIdentity second = settle_identity(f, 200.0);
    EXPECT_EQ(second.identity.rig_id, first.identity.rig_id);
    EXPECT_EQ(second.identity.rig_fingerprint, first.identity.rig_fingerprint);
    EXPECT_EQ(second.session_slug, first.session_slug);
    EXPECT_NE(second.identity.session_id, first.identity.session_id);
    EXPECT_EQ(read_json(base_file()).at("created_at"), 100.0);
}

// A wins because it comes first. It has no code, so a new one is derived rather than borrowing
// B's, and both files end up with A's identity and that code.
TEST_F(IdentityFilesTest, SettleReplacesTheOtherLocationsCodeWhenTheAcceptedHasNone) {
    write_text(base_file(), R"({"rig_id": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "fingerprint": "fa"})");
    write_text(user_file(),
               R"({"rig_id": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "fingerprint": "fb", "session_slug": "AC-BBBBB"})");
    IdentityFiles f = files();
    SettledIdentity s = settle_identity(f, 1.0);
    EXPECT_EQ(s.identity.rig_id, RIG_A);
    EXPECT_NE(s.session_slug, "AC-BBBBB");
    for (const fs::path& p : {base_file(), user_file()}) {
        EXPECT_EQ(read_json(p).at("session_slug"), s.session_slug.c_str());
        EXPECT_EQ(read_json(p).at("rig_id"), RIG_A);
        EXPECT_EQ(read_json(p).at("fingerprint"), FP_A);
    }
    (void)FP_B;
}

// With the base folder blocked, the identity and the connection mode still go through the per-user
// location. The blocking file keeps its text.
TEST_F(IdentityFilesTest, UnwritableLocationLeavesTheOtherWorking) {
    // BASE_DIR taken by a plain file: nothing can be created inside it.
    fs::remove_all(base());
    write_text(base(), "not a folder");
    IdentityFiles f(DataFolders{base(), user()});
    SettledIdentity s = settle_identity(f, 5.0);
    EXPECT_EQ(read_json(user_file()).at("rig_id"), s.identity.rig_id.c_str());
    EXPECT_EQ(read_text(base()), "not a folder");
    f.save_connection_mode("cloud");
    EXPECT_EQ(f.load_connection_mode(), "cloud");

    // The per-user folder cannot be made: it drops out of the list.
    fs::remove_all(tmp.path() / "home");
    write_text(tmp.path() / "home", "plain file");
    // Once the per-user folder cannot be made either, the list shrinks to one entry.
    EXPECT_TRUE(f.get_identity_file_paths().size() == 1u);
    // An empty base path together with an unmakeable user folder gives no locations at all.
    EXPECT_EQ(IdentityFiles(DataFolders{{}, user()}).get_identity_file_paths().size(), 0u);
}

// Locations are listed base first, then per-user, and listing them creates the per-user folder.
TEST_F(IdentityFilesTest, PathsCreateThePerUserFolder) {
    auto paths = files().get_identity_file_paths();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].path, base_file());
    EXPECT_EQ(paths[1].path, user_file());
    EXPECT_TRUE(fs::is_directory(user()));
}

struct ModeCase {
    std::optional<std::string> base, user;
    const char* mode;
};

// The value is trimmed and lowercased, and only "cloud" or "local" count, so the first location
// holding one wins ("LOCAL" beats cloud). Non-objects, broken JSON, non-string, null or missing
// values fall through to the next location and finally to "local".
TEST_F(IdentityFilesTest, ConnectionModeTable) {
    const ModeCase cases[] = {
        {std::nullopt, std::nullopt, "local"},
        {R"({"connection_mode": " Cloud "})", std::nullopt, "cloud"},
        {R"({"connection_mode": "remote"})", R"({"connection_mode": "cloud"})", "cloud"},
        {R"({"connection_mode": "remote"})", std::nullopt, "local"},
        {R"({"connection_mode": "LOCAL"})", R"({"connection_mode": "cloud"})", "local"},
        {R"([{"connection_mode": "cloud"}])", R"({"connection_mode": "cloud"})", "cloud"},
        {"{broken", R"({"connection_mode": "cloud"})", "cloud"},
        {R"({"connection_mode": 5})", R"({"connection_mode": "\tcloud\n"})", "cloud"},
        {R"({"rig_id": "x"})", R"({"connection_mode": "cloud"})", "cloud"},
        {R"({"connection_mode": null})", std::nullopt, "local"},
    };
    for (const ModeCase& c : cases) {
        fs::remove_all(tmp.path());
        fs::create_directories(base());
        if (c.base) write_text(base_file(), *c.base);
        if (c.user) write_text(user_file(), *c.user);
        EXPECT_EQ(files().load_connection_mode(), c.mode) << c.base.value_or("-") << " / " << c.user.value_or("-");
    }
}

TEST_F(IdentityFilesTest, SaveConnectionMode) {
    IdentityFiles f = files();
    // None of "Cloud", "" or "remote" is saved, so no file is created for them.
    f.save_connection_mode("Cloud");
    f.save_connection_mode("");
    f.save_connection_mode("remote");
    EXPECT_FALSE(fs::exists(base_file()));
    EXPECT_FALSE(fs::exists(user_file()));

    write_text(base_file(), R"({"rig_id": "r", "connection_mode": "local"})");
    // The mode is merged into the existing base object. A missing per-user file is created holding
    // only the mode.
    f.save_connection_mode("cloud");
    EXPECT_EQ(read_json(base_file()), bj::parse(R"({"rig_id": "r", "connection_mode": "cloud"})"));
    EXPECT_EQ(read_json(user_file()), bj::parse(R"({"connection_mode": "cloud"})")) << "a new file holds only the mode";
    EXPECT_EQ(f.load_connection_mode(), "cloud");

    write_text(base_file(), "[]");
    // A non-object base file is left alone, while the per-user file is still updated.
    f.save_connection_mode("local");
    EXPECT_EQ(read_text(base_file()), "[]") << "a non-object file stays as it was";
    EXPECT_EQ(read_json(user_file()).at("connection_mode"), "local");
}

// The code goes only into files that already parse as objects. A missing file is not created and
// an unparseable one keeps its text.
TEST_F(IdentityFilesTest, StoreSessionSlugOnlyIntoExistingObjects) {
    IdentityFiles f = files();
    write_text(base_file(), R"({"rig_id": "r", "session_slug": "AC-OLD00"})");
    f.store_session_slug("AC-NEW22");
    EXPECT_EQ(read_json(base_file()), bj::parse(R"({"rig_id": "r", "session_slug": "AC-NEW22"})"));
    EXPECT_FALSE(fs::exists(user_file())) << "a missing location is not created";

    write_text(user_file(), "{truncated");
    f.store_session_slug("AC-NEW33");
    EXPECT_EQ(read_text(user_file()), "{truncated");
    EXPECT_EQ(read_json(base_file()).at("session_slug"), "AC-NEW33");
}

// Sixty alternating mode saves end on i = 59, which is odd, so "cloud". Sixty code saves end on
// 10000 + 59, so "AC-10059". Both keys and rig_id must survive in both files, so neither thread's
// rewrite may drop the other's key. No temporary files may remain.
TEST_F(IdentityFilesTest, ConcurrentRewritesNeverLoseTheOthersKey) {
    IdentityFiles f = files();
    f.merge_write(bj::object{{"rig_id", RIG_A}});
    std::thread modes([&] {
        for (int i = 0; i < 60; ++i) f.save_connection_mode(i % 2 ? "cloud" : "local");
    });
    std::thread codes([&] {
        for (int i = 0; i < 60; ++i) f.store_session_slug("AC-" + std::to_string(10000 + i));
    });
    modes.join();
    codes.join();
    for (const fs::path& p : {base_file(), user_file()}) {
        bj::object o = read_json(p).as_object();
        EXPECT_EQ(o.at("rig_id"), RIG_A);
        EXPECT_EQ(o.at("connection_mode"), "cloud") << p;
        EXPECT_EQ(o.at("session_slug"), "AC-10059") << p;
    }
    EXPECT_TRUE(other_files(base(), {"sorvik_identity.json"}).empty());
}

TEST_F(IdentityFilesTest, LeftoverTemporaryFilesAreClearedAtLoad) {
    // Both folders are cleared, though the first location already gives the identity.
    write_text(base_file(), R"({"rig_id": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "fingerprint": "fa"})");
    for (const fs::path& folder : {base(), user()}) {
        // An 8-character suffix matches the writer's temporary names and is removed. The
        // 9-character one and keep.json do not match and are left in place.
        write_text(folder / ".sorvik_identity.json.tmp-0123abcd", "{half");
        write_text(folder / ".sorvik_identity.json.tmp-0123abcde", "{}");
        write_text(folder / "keep.json", "{}");
    }
    files().load_or_create_identity(1.0);
    for (const fs::path& folder : {base(), user()}) {
        EXPECT_FALSE(fs::exists(folder / ".sorvik_identity.json.tmp-0123abcd"));
        EXPECT_TRUE(fs::exists(folder / ".sorvik_identity.json.tmp-0123abcde")) << "not a name the writer makes";
        EXPECT_TRUE(fs::exists(folder / "keep.json"));
    }
}

// A longer second write replaces the content whole and leaves only the target. A folder in the way
// makes the write throw, and so does a missing parent folder.
TEST(AtomicFile, ReplacesWholeAndLeavesNothingBehind) {
    TempDir tmp;
    fs::path target = tmp.path() / "data.json";
    write_file_atomically(target, "first");
    write_file_atomically(target, "second, longer");
    EXPECT_EQ(read_text(target), "second, longer");
    EXPECT_TRUE(other_files(tmp.path(), {"data.json"}).empty());

    // A folder in the way: the write fails, the folder stays, no temporary file remains.
    fs::path blocked = tmp.path() / "blocked";
    fs::create_directories(blocked / "inner");
    EXPECT_ANY_THROW(write_file_atomically(blocked, "x"));
    EXPECT_TRUE(fs::is_directory(blocked / "inner"));
    EXPECT_TRUE(other_files(tmp.path(), {"data.json", "blocked"}).empty());

    EXPECT_ANY_THROW(write_file_atomically(tmp.path() / "missing" / "f.json", "x"));
}
