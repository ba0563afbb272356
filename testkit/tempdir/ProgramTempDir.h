// One temporary folder per test program under $TMPDIR (or /tmp), made on first use and removed with
// everything in it when the program ends, so that runs leave no media behind.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace testkit {

class ProgramTempDir {
public:
    explicit ProgramTempDir(const std::string& prefix) : m_owner(getpid())
    {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
        if (mkdtemp(tmpl.data()))
            m_path = tmpl;
    }
    ~ProgramTempDir()
    {
        // A forked child that exits normally must not take its parent's files with it.
        if (!m_path.empty() && getpid() == m_owner) {
            std::error_code ec;
            std::filesystem::remove_all(m_path, ec);
        }
    }
    ProgramTempDir(const ProgramTempDir&) = delete;
    ProgramTempDir& operator=(const ProgramTempDir&) = delete;

    // Empty when the folder could not be made.
    const std::string& path() const { return m_path; }

    // A fresh folder inside this one (for tests that want one of their own).
    std::string fresh(const std::string& prefix) const
    {
        if (m_path.empty())
            return std::string();
        std::string tmpl = m_path + "/" + prefix + "XXXXXX";
        return mkdtemp(tmpl.data()) ? tmpl : std::string();
    }

private:
    std::string m_path;
    pid_t m_owner;
};

}  // namespace testkit
