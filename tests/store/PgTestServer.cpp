// Fresh schemas and private servers on the PostgreSQL test server script.
#include "PgTestServer.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace pgtest {
namespace {

// Waits for the script to end, so the server is in its new state on return; a nonzero exit becomes
// an exception. The single quotes let dir contain spaces, but not a quote.
void Script(const std::string& cmd, const std::string& dir) {
    const std::string line = std::string("bash '") + VRX_PG_SCRIPT + "' " + cmd + " '" + dir + "' >/dev/null";
    if (std::system(line.c_str()) != 0)
        throw std::runtime_error("pg-test-server.sh " + cmd + " " + dir + " failed");
}

}  // namespace

std::string FixtureDir() {
    const char* dir = std::getenv("VRX_PG_DIR");
    if (!dir || !*dir)
        throw std::runtime_error(
            "VRX_PG_DIR is not set: run the tests through ctest, which starts the server");
    return dir;
}

std::string FreshUri(const std::string& dir) {
    static std::atomic<int> n{0};
    const std::string base = "postgresql:///postgres?host=" + dir + "&user=postgres";
    // The process id separates test programs running at once and the counter separates calls
    // within one. Lower case matters, as PostgreSQL folds unquoted names.
    const std::string schema = "t" + std::to_string(getpid()) + "_" + std::to_string(n++) + "_" +
                               std::to_string(std::rand() % 100000);
    PGconn* pg = PQconnectdb(base.c_str());
    const bool ok = PQstatus(pg) == CONNECTION_OK;
    // Copied into a string because the text belongs to the connection, which PQfinish frees before
    // it is used.
    std::string why = PQerrorMessage(pg);
    if (ok) {
        PGresult* r = PQexec(pg, ("CREATE SCHEMA " + schema).c_str());
        if (PQresultStatus(r) != PGRES_COMMAND_OK)
            why = PQresultErrorMessage(r);
        PQclear(r);
    }
    PQfinish(pg);
    if (!ok)
        throw std::runtime_error("cannot reach the test server in " + dir + ": " + why);
    // %3D is an encoded equals sign, so each connection made with this URI starts with search_path
    // set to the new schema.
    return base + "&options=-csearch_path%3D" + schema;
}

PrivateServer::PrivateServer() {
    char tmpl[] = "/tmp/vrx-pgp-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    m_dir = tmpl;
    Start();
}

PrivateServer::~PrivateServer() {
    // An exception leaving a destructor would end the whole test program, so a failed stop is
    // swallowed.
    try {
        Script("stop", m_dir);
    } catch (const std::exception&) {
    }
}

void PrivateServer::Halt() {
    Script("halt", m_dir);
}

void PrivateServer::Start() {
    Script("start", m_dir);
}

}  // namespace pgtest
