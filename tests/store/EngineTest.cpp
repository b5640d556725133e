// What each engine does on its own: SQLite refuses a file it cannot write and copies itself online;
// PostgreSQL refuses a password in the URI and fails a call on a vanished server instead of hanging, then
// carries on when the server is back.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "PgTestServer.h"
#include "host/store/Store.h"

namespace {

using namespace store;
namespace fs = std::filesystem;

MessageIn Msg(int n) {
    MessageIn m;
    m.received = {1'780'000'000'000 + n * 1000LL, 480};
    m.sender = "300001";
    const std::string body = "message " + std::to_string(n);
    m.bytes.assign(body.begin(), body.end());
    m.uid = "u" + std::to_string(n);
    return m;
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/vrx-engine-XXXXXX";
        m_path = mkdtemp(tmpl);
        fs::permissions(m_path, fs::perms::all);  // reachable by the unprivileged opener
    }
    ~TempDir() { fs::remove_all(m_path); }
    fs::path operator/(const char* name) const { return m_path / name; }

private:
    fs::path m_path;
};

// Opens the store in a child process as `nobody` (root ignores permission bits); returns its error text.
std::string OpenAsNobody(const fs::path& db) {
    const passwd* pw = getpwnam("nobody");
    if (!pw)
        return "no user nobody";
    int pipeFd[2];
    if (pipe(pipeFd) != 0)
        return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFd[0]);
        std::string out = "opened";
        if (getuid() == 0 && (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0))
            out = "cannot become nobody";
        else
            try {
                OpenStore("sqlite:" + db.string())->PutMessage(Msg(99), {});
            } catch (const Error& e) {
                out = e.what();
            }
        (void)!write(pipeFd[1], out.data(), out.size());
        _exit(0);
    }
    close(pipeFd[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(pipeFd[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    close(pipeFd[0]);
    waitpid(pid, nullptr, 0);
    return out;
}

TEST(SqliteEngine, AFileThatCannotBeWrittenIsRefusedAtOpen) {
    TempDir dir;
    const auto db = dir / "beidou.db";
    OpenStore("sqlite:" + db.string())->PutMessage(Msg(1), {});
    // Readable by everyone, writable by its owner only.
    chmod(db.c_str(), 0644);
    const std::string why = OpenAsNobody(db);
    EXPECT_NE(why.find("read-only"), std::string::npos) << why;

    // A writable file whose write-ahead log, still open elsewhere, is not.
    auto holder = OpenStore("sqlite:" + db.string());
    holder->PutMessage(Msg(2), {});
    ASSERT_TRUE(fs::exists(dir / "beidou.db-wal"));
    chmod(db.c_str(), 0666);
    chmod((dir / "beidou.db-wal").c_str(), 0644);
    chmod((dir / "beidou.db-shm").c_str(), 0666);
    const std::string walWhy = OpenAsNobody(db);
    EXPECT_NE(walWhy, "opened");
    EXPECT_NE(walWhy.find("beidou.db"), std::string::npos) << walWhy;

    // Writable throughout: the same opener succeeds, so the refusals above are the permission bits.
    chmod((dir / "beidou.db-wal").c_str(), 0666);
    EXPECT_EQ(OpenAsNobody(db), "opened");
}

TEST(SqliteEngine, NamesAndRefusals) {
    TempDir dir;
    EXPECT_THROW(OpenStore(""), Error);
    EXPECT_THROW(OpenStore("sqlite:"), Error);
    EXPECT_THROW(OpenStore((dir / "no-such-folder/beidou.db").string()), Error);
    // A bare path is an SQLite file too.
    auto s = OpenStore((dir / "bare.db").string());
    EXPECT_EQ(s->Describe(), "sqlite:" + (dir / "bare.db").string());
    EXPECT_EQ(s->LocalPath(), (dir / "bare.db").string());
}

TEST(SqliteEngine, AFileFromANewerProgramIsRefused) {
    TempDir dir;
    const auto db = dir / "beidou.db";
    OpenStore("sqlite:" + db.string())->PutMessage(Msg(1), {});
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "UPDATE schema_version SET version = 99", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    try {
        OpenStore("sqlite:" + db.string());
        ADD_FAILURE() << "opened a schema from a newer program";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("newer"), std::string::npos) << e.what();
    }
}

TEST(SqliteEngine, AnOnlineBackupIsACompleteStore) {
    TempDir dir;
    auto s = OpenStore("sqlite:" + (dir / "beidou.db").string());
    for (int i = 0; i < 50; ++i) s->PutMessage(Msg(i), {});
    s->Backup((dir / "copy.db").string());
    s->PutMessage(Msg(50), {});  // after the copy: not in it
    Filter f;
    f.limit = 100;
    EXPECT_EQ(OpenStore("sqlite:" + (dir / "copy.db").string())->Messages(f).size(), 50u);
    EXPECT_THROW(s->Backup((dir / "no-such-folder/copy.db").string()), Error);
}

TEST(PostgresEngine, APasswordInTheUriIsRefusedAndNeverShown) {
    const std::string dir = pgtest::FixtureDir();
    try {
        OpenStore("postgresql://postgres:secret@/postgres?host=" + dir);
        ADD_FAILURE() << "a URI with a password was taken";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
    EXPECT_THROW(OpenStore("postgresql:///postgres?host=" + dir + "&password=secret"), Error);

    // A password file is read (the test server trusts its socket, so any password does).
    TempDir tmp;
    const auto file = tmp / "pw";
    FILE* f = fopen(file.c_str(), "w");
    fputs("s3cret-from-file\n", f);
    fclose(f);
    auto s = OpenStore(pgtest::FreshUri(dir), file.string());
    EXPECT_EQ(s->Describe().find("s3cret"), std::string::npos);
    EXPECT_EQ(s->Describe().rfind("postgresql://postgres@/postgres?host=", 0), 0u) << s->Describe();
    EXPECT_THROW(OpenStore(pgtest::FreshUri(dir), (tmp / "missing").string()), Error);
    EXPECT_THROW(s->Backup((tmp / "copy").string()), Error);
}

TEST(PostgresEngine, AnUnreachableServerFailsTheOpen) {
    TempDir tmp;
    EXPECT_THROW(OpenStore("postgresql:///postgres?host=" + (tmp / "nothing-here").string()), Error);
}

// A server that goes away mid-stream fails each call promptly; once back, the same store carries on and
// everything committed is there exactly once.
TEST(PostgresEngine, AServerStoppedMidStreamFailsCallsAndIsResumed) {
    pgtest::PrivateServer server;
    auto s = OpenStore(pgtest::FreshUri(server.Dir()));
    int committed = 0;
    for (; committed < 20; ++committed) s->PutMessage(Msg(committed), {});
    server.Halt();
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_THROW(s->PutMessage(Msg(100 + i), {}), Error);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    server.Start();
    for (; committed < 40; ++committed) s->PutMessage(Msg(committed), {});
    s->PutMessage(Msg(5), {});  // a replay of a committed message
    Filter f;
    f.limit = 1000;
    auto rows = s->Messages(f);
    ASSERT_EQ(rows.size(), 40u);
    for (const auto& r : rows) EXPECT_EQ(r.receptions, 1);
}

}  // namespace
