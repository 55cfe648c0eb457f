// SPDX-License-Identifier: MIT
// Runs a fuzzer's inputs once each without libFuzzer: the stored seeds and regression cases,
// then the large seeds that are made at run time. A test in every build, under valgrind too.
//   replay PATH...                    files, or folders of files
//   replay --write-large-seeds FOLDER  writes the large seeds there for a fuzzing run
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_sandbox.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

void Run(const std::string& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--write-large-seeds") == 0) {
        int n = 0;
        for (const std::string& seed : vornfuzz::LargeSeeds()) {
            std::ofstream(fs::path(argv[2]) / ("large-" + std::to_string(++n)), std::ios::binary) << seed;
        }
        return 0;
    }
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        if (fs::is_directory(argv[i], ec)) {
            for (const auto& entry : fs::directory_iterator(argv[i])) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
        } else {
            files.emplace_back(argv[i]);
        }
    }
    std::sort(files.begin(), files.end());
    // The sandbox's mount namespace needs root; without it a fuzzer of the fixed paths is skipped,
    // not failed, and one that touches no file runs as it is.
    if (geteuid() == 0) {
        LLVMFuzzerInitialize(&argc, &argv);
    } else if (vornfuzz::kTouchesFixedPaths) {
        std::fprintf(stderr, "replay: skipped: the fuzzers' sandbox is a private mount namespace, which needs root\n");
        return VORNFUZZ_SKIP_CODE;
    }
    size_t inputs = 0;
    for (const fs::path& file : files) {
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) {
            std::fprintf(stderr, "replay: no input %s\n", file.c_str());
            return 1;
        }
        Run(Read(file));
        ++inputs;
    }
    for (const std::string& seed : vornfuzz::LargeSeeds()) {
        Run(seed);
        ++inputs;
    }
    // A finding aborts in the input's call; reaching here means every input passed.
    std::printf("replay: %zu inputs, no finding\n", inputs);
    return files.empty() ? 1 : 0;
}
