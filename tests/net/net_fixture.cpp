/*
 * Sets up and tears down the link, log capture and simulated scanner around a test, and counts the
 * process's open descriptors for leak checks. The scanner runs in this same process, so
 * open_fd_count() leaves out whatever belongs_to_scanner() recognises. The start helpers fill sim
 * and close_quickly() empties it, so a test must not use sim after that call.
 */
#include "tests/net/net_fixture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vk::testing::net {

namespace {

// Descriptors of the simulated scanner, which lives in this process too:
// its sockets on port 53550 and its stop event.
bool belongs_to_scanner(int fd)
{
    char target[128] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strcmp(target, "anon_inode:[eventfd]") == 0)
        return true;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Files and pipes fail with ENOTSOCK, so they count as the host's.
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0)
        return errno == EBADF; // closed by a scanner thread meanwhile
    return local.sin_family == AF_INET && ntohs(local.sin_port) == 53550;
}

} // namespace

int open_fd_count()
{
    int n = 0;
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    // The directory stream has a descriptor of its own, which is listed too.
    const int own = ::dirfd(dir);
    while (const dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const int fd = std::atoi(e->d_name);
        if (fd != own && !belongs_to_scanner(fd))
            ++n;
    }
    ::closedir(dir);
    return n;
}

void NetTest::SetUp()
{
    ASSERT_TRUE(topo.add_default_link()) << topo.error();
    log = std::make_unique<LogCapture>();
}

void NetTest::TearDown()
{
    sim.reset();
    log.reset();
}

void NetTest::start(ScannerConfig config)
{
    // The old scanner must be gone before the new one is built; assigning alone would build the
    // new one while the old still holds its addresses.
    sim.reset();
    sim = std::make_unique<SimScanner>(std::move(config));
    ASSERT_TRUE(sim->ok()) << sim->error();
}

void NetTest::start_tcp(TcpHandler handler)
{
    ScannerConfig config;
    config.tcp_addresses = {scanner_ip};
    config.on_connection = std::move(handler);
    start(std::move(config));
}

void NetTest::close_quickly(std::uint32_t ip)
{
    sim.reset();
    EXPECT_EQ(Close_device(ip, 0), CLOSE_SUCCESS);
}

} // namespace vk::testing::net
