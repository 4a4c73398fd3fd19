#pragma once

// A temporary app home for one test: a fresh folder set up as the container's home (with a
// resource folder of its own holding app-groups.txt), removed again afterwards.

#include "platform/files/Container.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace test_support {

class TempHome {
public:
    TempHome()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "nuvarel-home-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_root = pattern;
        std::filesystem::create_directories(m_root / "resources");
        std::ofstream(m_root / "resources" / "app-groups.txt") << "group.com.nuvarelmobile\n";
        auto status = platform::files::Container::setUp((m_root / "home").string(), (m_root / "resources").string());
        if (!status)
            throw std::runtime_error("container set-up failed: " + status.error().description);
    }
    ~TempHome()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    std::filesystem::path root() const { return m_root; }
    std::filesystem::path home() const { return m_root / "home"; }
    std::filesystem::path resources() const { return m_root / "resources"; }

private:
    std::filesystem::path m_root;
};

}
