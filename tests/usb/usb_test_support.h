// Shared helpers of the USB tests: log capture and small scanner set-ups.
// Every test case runs in its own process (one ctest entry per case): the
// simulator's units and the library's process-wide state live per process.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/byte_pattern.h"
#include "usb/tevi_usb.h"
#include "usbsim.h"

namespace usbtest {

// All three log levels into one temporary stream, read back as text.
class LogCapture {
public:
    LogCapture() : file_(std::tmpfile())
    {
        g_err_file = g_warn_file = g_info_file = file_;
    }
    ~LogCapture()
    {
        g_err_file = g_warn_file = g_info_file = nullptr;
        std::fclose(file_);
    }
    std::string text() const
    {
        std::fflush(file_);
        const long end = std::ftell(file_);
        std::string out(static_cast<std::size_t>(end > 0 ? end : 0), '\0');
        std::rewind(file_);
        if (!out.empty() && std::fread(out.data(), 1, out.size(), file_) != out.size())
            out.clear();
        std::fseek(file_, 0, SEEK_END);
        return out;
    }
    // Message parts of the lines logged (after the 36-character-plus prefix).
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        const std::string all = text();
        std::size_t pos = 0;
        while (pos < all.size()) {
            std::size_t end = all.find('\n', pos);
            if (end == std::string::npos)
                end = all.size() - 1;
            std::string line = all.substr(pos, end - pos + 1);
            const std::size_t colon = line.find("] : ");
            out.push_back(colon == std::string::npos ? line : line.substr(colon + 4));
            pos = end + 1;
        }
        return out;
    }
    bool has(const std::string &message) const
    {
        for (const auto &m : messages())
            if (m == message)
                return true;
        return false;
    }
    // Number of lines whose message is exactly message.
    int count(const std::string &message) const
    {
        int n = 0;
        for (const auto &m : messages())
            n += m == message ? 1 : 0;
        return n;
    }
    // Full line (with prefix) of the first message equal to message.
    std::string line_of(const std::string &message) const
    {
        const std::string all = text();
        std::size_t pos = 0;
        while (pos < all.size()) {
            std::size_t end = all.find('\n', pos);
            if (end == std::string::npos)
                end = all.size() - 1;
            std::string line = all.substr(pos, end - pos + 1);
            const std::size_t colon = line.find("] : ");
            if (colon != std::string::npos && line.substr(colon + 4) == message)
                return line;
            pos = end + 1;
        }
        return {};
    }

private:
    FILE *file_;
};

inline vk::usbsim::UnitConfig unit(std::uint8_t bus, std::uint8_t address, const char *serial,
                                   const char *device_id = "MFG:QM;CMD:ESC;MDL:QM F410TKJv;CLS:SCANNER;",
                                   std::uint16_t packet = 512)
{
    vk::usbsim::UnitConfig c;
    c.bus = bus;
    c.address = address;
    c.serial = serial == nullptr ? std::nullopt : std::optional<std::string>(serial);
    c.device_id = device_id == nullptr ? std::nullopt : std::optional<std::string>(device_id);
    c.packet_size = packet;
    return c;
}

inline void set_endpoints(const vk::usbsim::UnitConfig &c = vk::usbsim::UnitConfig())
{
    set_endpoint(IN, c.in_endpoint);
    set_endpoint(OUT, c.out_endpoint);
}

using vk::testing::byte_pattern;

} // namespace usbtest

namespace usbtest {

// Enumerates (after setting the endpoints) into a scratch list and returns
// the number found.
inline int enumerate()
{
    static Devices list;
    std::memset(&list, 0, sizeof list);
    set_endpoints();
    return Find_available_devices(&list);
}

// Closes without the drain's 2-second wait: a zero-length packet ends it.
inline int close_now(vk::usbsim::Unit &scanner, unsigned int interface_number = 0)
{
    scanner.queue_in({});
    return Close_device(scanner.config().address, interface_number);
}

// An enumerated and opened scanner.
inline vk::usbsim::Unit &open_scanner(const vk::usbsim::UnitConfig &config)
{
    auto &scanner = vk::usbsim::Simulator::get().add(config);
    EXPECT_EQ(enumerate(), 1);
    EXPECT_EQ(Open_device(config.address, 0), OPEN_SUCCESS);
    return scanner;
}

inline double seconds_since(unsigned long start) { return static_cast<double>(GetTickCount() - start) / 1000.0; }

} // namespace usbtest
