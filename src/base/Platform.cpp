// What the platform interface says the same way on every system.
#include "base/Platform.h"

#include <filesystem>

namespace pump::platform {

namespace {

// UTF-8 texts and paths meet through char8_t, so that Windows takes them as
// UTF-8 and not in its ANSI code page.
std::filesystem::path toPath(const std::string& utf8)
{
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string fromPath(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace

std::string pathBesideFile(const std::string& file, const std::string& relative)
{
    const std::filesystem::path given = toPath(relative);
    if (given.is_absolute())
        return fromPath(given.lexically_normal());
    std::error_code error;
    std::filesystem::path folder = std::filesystem::absolute(toPath(file), error).parent_path();
    std::filesystem::path joined = (folder / given).lexically_normal();
    // "a/b/" names the same as "a/b"; messages show it without the slash.
    if (!joined.has_filename() && joined.has_parent_path() && joined != joined.root_path())
        joined = joined.parent_path();
    return fromPath(joined);
}

} // namespace pump::platform
