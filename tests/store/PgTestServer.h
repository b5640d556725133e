// The PostgreSQL test server for tests: a fresh schema of their own on the server that the CTest fixture
// started, or on a private server that a test starts, halts and resumes itself.
#pragma once

#include <string>

namespace pgtest {

// The server folder the fixture runs (VRX_PG_DIR); fails the test when there is none.
std::string FixtureDir();
// A URI whose tables go into a new empty schema on the server in dir.
std::string FreshUri(const std::string& dir = FixtureDir());

// A server of one test's own, for stopping mid-stream: started on construction, removed on destruction.
class PrivateServer {
public:
    PrivateServer();
    ~PrivateServer();
    void Halt();
    void Start();
    const std::string& Dir() const { return m_dir; }

private:
    std::string m_dir;
};

}  // namespace pgtest
