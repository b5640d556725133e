// Latency of one API request, repeated on one kept-alive connection: prints the percentiles in ms.
//
//   api_latency PORT PATH [REQUESTS]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Sends GET requests one after another to a local server, times each and sorts the times to print
// the percentiles. The exit code is 2 for missing arguments, 1 when any request failed and 0
// otherwise.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: api_latency PORT PATH [REQUESTS]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string path = argv[2];
    const int n = argc > 3 ? std::atoi(argv[3]) : 1000;
    httplib::Client c("127.0.0.1", port);
    c.set_keep_alive(true);
    c.set_read_timeout(10, 0);
    std::vector<double> ms;
    size_t bytes = 0;
    int failed = 0;
    // With 1000 requests the loop runs 1100 times and skips the first 100 times; below 10 there is
    // no warm-up.
    for (int i = 0; i < n + n / 10; ++i) {  // the first tenth warms up and is not counted
        const auto t0 = std::chrono::steady_clock::now();
        auto r = c.Get(path);
        const auto t1 = std::chrono::steady_clock::now();
        if (!r || r->status != 200) {
            // Failures during the warm-up count too.
            ++failed;
            continue;
        }
        bytes = r->body.size();
        if (i >= n / 10)
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    if (ms.empty()) {
        std::fprintf(stderr, "api_latency: no request succeeded\n");
        return 1;
    }
    std::sort(ms.begin(), ms.end());
    // Needs sorted, non-empty times: for 1000 of them p50 is index 500, and the limit keeps the
    // index inside the vector.
    auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))]; };
    std::printf("%s: %zu requests, %zu bytes each, %d failed; ms p50 %.2f p90 %.2f p99 %.2f max %.2f\n",
                path.c_str(), ms.size(), bytes, failed, pct(0.50), pct(0.90), pct(0.99), ms.back());
    return failed ? 1 : 0;
}
