// A test process's own SANE configuration: SANE_CONFIG_DIR names a scratch
// folder whose dll.conf lists only vkref, and SANE_DEFAULT_DEVICE is unset,
// so that nothing the process starts or loads can read the machine's SANE
// folders or run their back-ends (which broadcast on the real network).
// A test that names another folder for one run still does so in that
// run's environment. Register it once per test program:
//     const auto *sane_env = testing::AddGlobalTestEnvironment(new vk::test::OwnSaneConfig);
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace vk::test {

class OwnSaneConfig : public testing::Environment {
public:
    void SetUp() override
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vk-sane-config.XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern.data())) << "cannot make the test's SANE config folder";
        dir_ = pattern;
        std::ofstream(dir_ + "/dll.conf") << "vkref\n";
        ASSERT_EQ(0, ::setenv("SANE_CONFIG_DIR", dir_.c_str(), 1));
        ASSERT_EQ(0, ::unsetenv("SANE_DEFAULT_DEVICE"));
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }

private:
    std::string dir_;
};

} // namespace vk::test
