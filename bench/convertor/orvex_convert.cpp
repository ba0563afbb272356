// Whole-process export driver, as the station exports a recording: a "StreamToFile" component
// ("UNKNOW", TARGET) fed with the source's bytes in blocks, then closed.
//   orvex_convert [--block BYTES] TARGET SOURCE OUTPUT      (TARGET e.g. MP4, DAV, AVI)
#include "StreamConvertor/Components.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace Orvex::StreamConvertor;
using Orvex::Component::createComponentObject;
using Orvex::Component::localClassID;
using Orvex::Component::localServerInfo;
typedef Orvex::Infra::flex_string<char> Name;

int main(int argc, char** argv)
{
    size_t block = 1 << 16;
    int a = 1;
    if (a + 1 < argc && std::strcmp(argv[a], "--block") == 0) {
        block = std::strtoul(argv[a + 1], nullptr, 10);
        a += 2;
    }
    if (argc - a != 3 || block == 0 || block > (1u << 30)) {
        std::fprintf(stderr, "usage: %s [--block BYTES] TARGET SOURCE OUTPUT\n", argv[0]);
        return 2;
    }
    registerFactories();
    auto conv = createComponentObject<IStreamToFile>(Name("UNKNOW"), Name(argv[a]), localClassID, localServerInfo);
    std::FILE* in = std::fopen(argv[a + 1], "rb");
    if (!conv || !in || !conv->open(argv[a + 2])) {
        std::fprintf(stderr, "%s: cannot convert %s to %s\n", argv[0], argv[a + 1], argv[a]);
        return 1;
    }
    std::vector<char> buf(block);
    size_t n;
    bool ok = true;
    while (ok && (n = std::fread(buf.data(), 1, buf.size(), in)) > 0)
        ok = conv->inputData(buf.data(), static_cast<int>(n));
    std::fclose(in);
    ok = conv->close() && ok;
    return ok ? 0 : 1;
}
