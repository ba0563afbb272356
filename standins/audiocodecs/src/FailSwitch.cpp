/*
 * Tells whether a failure is requested for a library by looking for the exact, case-sensitive
 * entry in a comma-separated environment variable, which is read again on each call.
 */
#include "FailSwitch.h"

#include <cstdlib>
#include <string>

namespace audiocodecs {

bool failRequested(const char* library, const char* what)
{
    const char* list = std::getenv("VIDREL_STANDIN_FAIL");
    if (!list)
        return false;
    const std::string wanted = std::string(library) + ":" + what;
    const std::string all(list);
    size_t start = 0;
    while (start <= all.size())
    {
        size_t end = all.find(',', start);
        if (end == std::string::npos)
            end = all.size();
        if (all.compare(start, end - start, wanted) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace audiocodecs
