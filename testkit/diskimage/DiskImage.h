// Sparse disk images for tests: a temporary folder that removes itself, images of a given size,
// partition tables written by the outside tool sfdisk, and running a command for its output.
#ifndef TESTKIT_DISKIMAGE_H
#define TESTKIT_DISKIMAGE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace diskimage {

class TempDir
{
public:
    TempDir()
    {
        char pattern[] = "/tmp/diskimage_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        m_path = made ? made : "";
    }
    ~TempDir()
    {
        if (!m_path.empty())
        {
            std::error_code ec;
            std::filesystem::remove_all(m_path, ec);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A sparse file of `bytes` bytes; false when it cannot be made.
inline bool makeSparseImage(const std::string& path, uint64_t bytes)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = ::ftruncate(fd, off_t(bytes)) == 0;
    ::close(fd);
    return ok;
}

struct CommandResult
{
    int status = -1;
    std::string output;
};

// Runs argv (no shell) with `input` on its standard input; standard output and error together.
inline CommandResult run(const std::vector<std::string>& argv, const std::string& input = std::string())
{
    CommandResult result;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return result;
    if (::pipe2(out, O_CLOEXEC) != 0)
    {
        ::close(in[0]);
        ::close(in[1]);
        return result;
    }
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0)
    {
        ::close(in[1]);
        ::close(out[0]);
        return result;
    }
    size_t written = 0;
    while (written < input.size())
    {
        const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
        if (n <= 0)
            break;
        written += size_t(n);
    }
    ::close(in[1]);
    char buf[4096];
    for (;;)
    {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        result.output.append(buf, size_t(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Writes a partition table with sfdisk from its script form ("label: dos\nstart=2048, size=...").
inline CommandResult sfdisk(const std::string& image, const std::string& script)
{
    const std::string tool = ::access("/usr/sbin/sfdisk", X_OK) == 0 ? "/usr/sbin/sfdisk" : "sfdisk";
    return run({tool, "-q", "--no-reread", "--no-tell-kernel", image}, script);
}

} // namespace diskimage

#endif
