// Temporary folders and files for the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>

// A test that would wait forever without the behaviour it checks ends the
// test program instead, at the latest after this many seconds.
class hang_guard {
  public:
    explicit hang_guard(unsigned seconds) { alarm(seconds); }
    ~hang_guard() { alarm(0); }
};
#endif

class temporary_folder : public ::testing::Test {
  protected:
    void SetUp() override
    {
#ifdef _WIN32
        // A death test on Windows runs the test again in a new process, up
        // to its statement: that process works in the folder of the test
        // that started it, so that the paths it reports are the same.
        if (const char* started = std::getenv("CODETURN_TEST_FOLDER"))
            folder = started;
#endif
        std::random_device random;
        for (int attempt = 0; attempt < 100 && folder.empty(); ++attempt) {
            auto candidate = std::filesystem::temp_directory_path() /
                             ("codeturn-test-" + std::to_string(random()));
            if (std::filesystem::create_directory(candidate))
                folder = candidate;
        }
        ASSERT_FALSE(folder.empty());
#ifdef _WIN32
        _putenv_s("CODETURN_TEST_FOLDER", folder.string().c_str());
#endif
    }
    void TearDown() override
    {
#ifdef _WIN32
        _putenv_s("CODETURN_TEST_FOLDER", "");
#endif
        std::error_code ignored;
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(folder, ignored);
    }

    std::string path(const std::string& name) const
    {
        return (folder / name).string();
    }

    std::string write_file(const std::string& name, const std::vector<unsigned char>& bytes) const
    {
        std::ofstream out(path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return path(name);
    }

    std::vector<unsigned char> read_file(const std::string& name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::filesystem::path folder;
};
