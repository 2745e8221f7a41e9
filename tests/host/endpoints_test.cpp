#include "host/core/endpoints.h"

#include <cstdlib>

#include <gtest/gtest.h>

using namespace tovra::host;

TEST(Endpoints, EnvironmentReplacesCheckUrlsAndResolvers)
{
    ::unsetenv("TOVRA_CHECK_URLS");
    ::unsetenv("TOVRA_DNS");
    const auto builtIn = endpointsFromEnvironment();
    EXPECT_EQ(builtIn.checkUrls.size(), 2u);
    EXPECT_EQ(builtIn.dnsServers, (std::vector<std::string>{"1.1.1.1:53", "8.8.8.8:53"}));

    ::setenv("TOVRA_CHECK_URLS", " https://127.0.0.1:1/generate_204 ,,https://localhost:2/generate_204", 1);
    ::setenv("TOVRA_DNS", "127.0.0.1,127.0.0.2:5353,::1,[::1]:54,[::2]", 1);
    const auto replaced = endpointsFromEnvironment();
    EXPECT_EQ(replaced.checkUrls, (std::vector<std::string>{"https://127.0.0.1:1/generate_204",
                                                            "https://localhost:2/generate_204"}));
    EXPECT_EQ(replaced.dnsServers, (std::vector<std::string>{"127.0.0.1:53", "127.0.0.2:5353", "[::1]:53",
                                                             "[::1]:54", "[::2]:53"}));
    ::unsetenv("TOVRA_CHECK_URLS");
    ::unsetenv("TOVRA_DNS");
}
