// A plain driver for a fuzz target: runs every file of the folders (or the files) named on the command line
// through the target once. The first argument is the corpus, which must hold at least one input.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> Inputs(const fs::path& where) {
    std::vector<fs::path> files;
    std::error_code ec;
    if (fs::is_regular_file(where, ec)) {
        files.push_back(where);
    } else if (fs::is_directory(where, ec)) {
        for (const auto& e : fs::directory_iterator(where, ec))
            if (e.is_regular_file() && e.path().filename().string()[0] != '.')
                files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS [MORE...]\n", argv[0]);
        return 2;
    }
    size_t total = 0;
    for (int a = 1; a < argc; ++a) {
        const std::vector<fs::path> files = Inputs(argv[a]);
        if (a == 1 && files.empty()) {
            std::fprintf(stderr, "no inputs in %s\n", argv[a]);
            return 1;
        }
        for (const fs::path& f : files) {
            std::ifstream in(f, std::ios::binary);
            const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        }
        std::printf("%s: %zu inputs\n", argv[a], files.size());
        total += files.size();
    }
    std::printf("replayed %zu inputs\n", total);
    return 0;
}
