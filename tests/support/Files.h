#pragma once

// Temporary folders and files for tests, in standard C++: they work on every
// system the tests are built for.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace pump::test {

// The whole content of a file; empty if it cannot be read.
inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes `content` to `path`, replacing the file; throws if it cannot.
inline void writeFile(const std::string& path, std::string_view content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), std::streamsize(content.size()));
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

// A folder of its own under the system's temporary folder, removed with
// everything in it when the object goes away.
class TemporaryDir
{
public:
    TemporaryDir()
    {
        std::random_device random;
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::filesystem::path candidate = base / ("pump-test-" + std::to_string(random()));
            std::error_code error;
            if (std::filesystem::create_directory(candidate, error)) {
                m_path = candidate.string();
                return;
            }
        }
        throw std::runtime_error("no temporary folder for a test");
    }
    ~TemporaryDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TemporaryDir(const TemporaryDir&) = delete;
    TemporaryDir& operator=(const TemporaryDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string filePath(std::string_view name) const { return m_path + "/" + std::string(name); }

    // Writes `content` as the file `name` (folders on the way are made) and
    // gives its path.
    std::string write(std::string_view name, std::string_view content) const
    {
        const std::string file = filePath(name);
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        writeFile(file, content);
        return file;
    }

private:
    std::string m_path;
};

} // namespace pump::test
