// Helpers of the packager tests: outside commands, temporary folders, files, collected output.
#ifndef STREAMPACKAGE_TESTS_TESTUTIL_H
#define STREAMPACKAGE_TESTS_TESTUTIL_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "StreamPackage/Package.h"
#include "StreamPackage/StreamPackage.h"

namespace PackageTest {

struct CommandResult
{
    int status;
    std::string out;
};

// Runs a shell command line and returns its exit status and standard output.
CommandResult run(const std::string& command);
// A fresh folder under /tmp, removed by the caller with removeTree.
std::string makeTempDir();
void removeTree(const std::string& dir);
std::vector<uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
// Folder of the python checkers.
std::string checkerDir();
// Lines of the output that start with the given word.
std::vector<std::vector<std::string>> linesOf(const std::string& out, const std::string& word);

// An in-memory file built from a writer's output pieces at their offsets.
struct MemoryFile
{
    std::vector<uint8_t> bytes;
    int64_t position = 0;
    std::vector<std::pair<int64_t, uint32_t>> pieces; // offset, length of each piece
    static void proc(Orvex::StreamPackage::PackageOutput* out, void* context);
};

// A frame record over data with the tag, length and kind set and every other field zero.
Orvex::StreamPackage::PackageFrameInfo frameRecord(const std::vector<uint8_t>& data, int kind);

// Frame-information map from a list of keys and values.
Orvex::StreamPackage::FrameInfoMap makeMap(std::initializer_list<std::pair<const char*, int64_t>> values);

// Reads a big-endian value.
inline uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

} // namespace PackageTest

#endif
