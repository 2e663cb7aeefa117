// A fresh directory under /tmp (or another base), removed with everything below it at the end of a test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace TestSupport {

class TempDir {
public:
    explicit TempDir(const std::string& base = "/tmp") {
        // mkdtemp writes the chosen name over the six X, so it needs a modifiable string.
        std::string pattern = base + "/kelvor-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + base);
        // Resolves symbolic links in the base, so path() is the directory's real location.
        path_ = std::filesystem::canonical(pattern).string();
    }
    ~TempDir() {
        std::error_code ignored;
        // The error code overload keeps a failed removal, such as of a file still marked
        // immutable, from throwing out of the destructor.
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the same directory a second time, while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    std::string mkdir(const std::string& name) const {
        std::filesystem::create_directories(*this / name);
        return *this / name;
    }
    std::string file(const std::string& name, const std::string& content = "x") const {
        // The name may contain directories: "a/b" creates "a" first.
        std::filesystem::create_directories(std::filesystem::path(*this / name).parent_path());
        // The temporary stream closes at the end of the statement, before the path is returned.
        std::ofstream(*this / name, std::ios::binary) << content;
        return *this / name;
    }

private:
    std::string path_;
};

} // namespace TestSupport
