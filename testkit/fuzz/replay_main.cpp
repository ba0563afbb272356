// Replays a fuzz corpus through LLVMFuzzerTestOneInput so ordinary builds
// keep every seed and every crash found so far as a regression test.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static int runFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // The extra parentheses around the first iterator keep this line from being parsed as a
    // function declaration.
    std::vector<uint8_t> buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty file is replayed as a null pointer with size 0, a pair the target has to accept.
    LLVMFuzzerTestOneInput(buf.empty() ? nullptr : buf.data(), buf.size());
    return 1;
}

int main(int argc, char** argv) {
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        if (std::filesystem::is_directory(p)) {
            for (auto& e : std::filesystem::recursive_directory_iterator(p))
                if (e.is_regular_file()) count += runFile(e.path());
        } else if (std::filesystem::exists(p)) {
            count += runFile(p);
        } else {
            std::fprintf(stderr, "no such corpus: %s\n", argv[i]);
            // A path that does not exist ends the run with status 2, so a mistyped corpus folder
            // fails the test.
            return 2;
        }
    }
    // The empty input runs even when no path was given, and is left out of the count.
    LLVMFuzzerTestOneInput(nullptr, 0);
    std::printf("replayed %d inputs\n", count);
    return 0;
}
