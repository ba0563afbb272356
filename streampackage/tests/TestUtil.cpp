/*
 * Lets packager tests run outside commands, keep scratch files and collect a writer's output in
 * memory. Commands go through run, whose text linesOf can cut into fields; removeTree uses run as
 * well. Input records come from frameRecord, while MemoryFile::proc takes the output pieces and
 * keeps the position between calls in the MemoryFile passed as its context.
 */
#include "TestUtil.h"

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace PackageTest {

using namespace Orvex::StreamPackage;

CommandResult run(const std::string& command)
{
    CommandResult r{-1, std::string()};
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return r;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int status = pclose(p);
    // A command ended by a signal has no exit code and gives -1, the same as a failed popen.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string makeTempDir()
{
    char templ[] = "/tmp/streampackage-XXXXXX";
    char* d = mkdtemp(templ);
    return d ? std::string(d) : std::string();
}

void removeTree(const std::string& dir)
{
    // The prefix matches the makeTempDir template, so the empty string of a failed mkdtemp deletes
    // nothing.
    if (dir.rfind("/tmp/streampackage-", 0) == 0)
        run("rm -rf '" + dir + "'");
}

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string checkerDir()
{
    const char* d = getenv("DAVCHECK_DIR");
    return d ? d : "testkit/davcheck";
}

PackageFrameInfo frameRecord(const std::vector<uint8_t>& data, int kind)
{
    PackageFrameInfo f;
    std::memset(&f, 0, sizeof f);
    f.size = kFrameInfoTag;
    // The record borrows these bytes, so the vector must outlive it and must not be resized
    // meanwhile.
    f.data = data.data();
    f.length = int(data.size());
    f.frameKind = kind;
    return f;
}

std::vector<std::vector<std::string>> linesOf(const std::string& out, const std::string& word)
{
    std::vector<std::vector<std::string>> result;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::vector<std::string> fields;
        std::string f;
        while (ls >> f)
            fields.push_back(f);
        // The whole first field has to match: for the word "video", "video 1 2" is kept and
        // "videos 1 2" is not.
        if (!fields.empty() && fields[0] == word)
            result.push_back(fields);
    }
    return result;
}

void MemoryFile::proc(PackageOutput* out, void* context)
{
    MemoryFile* f = static_cast<MemoryFile*>(context);
    // Type 0 counts from the start, 1 from the end of the previous piece, other values from the
    // end of the file. With 100 bytes, position 40 and offset -4, type 1 gives 36 and the last
    // case 96.
    int64_t at = out->offsetType == 0 ? out->offset : out->offsetType == 1 ? f->position + out->offset
                                                                           : int64_t(f->bytes.size()) + out->offset;
    if (f->bytes.size() < size_t(at) + out->length)
        f->bytes.resize(size_t(at) + out->length);
    if (out->length)
        std::memcpy(f->bytes.data() + at, out->data, out->length);
    f->position = at + out->length;
    f->pieces.emplace_back(at, out->length);
}

FrameInfoMap makeMap(std::initializer_list<std::pair<const char*, int64_t>> values)
{
    FrameInfoMap m;
    for (const auto& v : values)
        m[Orvex::Infra::flex_string<char>(v.first)] = v.second;
    return m;
}

} // namespace PackageTest
