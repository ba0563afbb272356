// What the host of a virtual machine took of its processors to run others (steal), as a share of
// all their time since a reading. A busy host slows every run, runs on many threads the most, so
// the cases of one run are not slowed alike: the figure says how far to trust their ratios.
#pragma once

#include <fstream>
#include <string>

struct ProcessorTicks {
    unsigned long long steal = 0, all = 0;
};

// The machine's totals: the first eight fields of /proc/stat's "cpu" line (guest time is
// already in user time), steal the eighth.
inline ProcessorTicks processorTicks()
{
    std::ifstream in("/proc/stat");
    std::string label;
    ProcessorTicks t;
    unsigned long long v;
    if (!(in >> label) || label != "cpu")
        return t;
    for (int i = 0; i < 8 && in >> v; ++i) {
        t.all += v;
        if (i == 7)
            t.steal = v;
    }
    return t;
}

// Percent of the machine's processor time since from; negative when /proc/stat cannot be read.
inline double stealPercentSince(const ProcessorTicks &from)
{
    const ProcessorTicks to = processorTicks();
    if (to.all <= from.all)
        return -1;
    return 100.0 * double(to.steal - from.steal) / double(to.all - from.all);
}
