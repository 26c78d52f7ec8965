// A test fixture with a scratch folder of its own under /tmp, made before
// each test and removed after it, with everything in it.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>

namespace tooltest {

// Base: testing::Test, or testing::TestWithParam<T> for a parameterised
// fixture. prefix names the folder (/tmp/PREFIX.XXXXXX).
template <class Base = testing::Test>
class WithScratchDir : public Base {
protected:
    explicit WithScratchDir(std::string prefix) : prefix_(std::move(prefix)) {}

    void SetUp() override
    {
        std::string tmpl = "/tmp/" + prefix_ + ".XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl.data())) << tmpl;
        dir_ = tmpl;
    }
    void TearDown() override
    {
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }
    std::string file(const std::string &name) const { return dir_ + "/" + name; }

    std::string dir_;

private:
    std::string prefix_;
};

} // namespace tooltest
